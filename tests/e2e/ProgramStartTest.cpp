// pvprint as a program, started the way a host or a person starts it: --help, and a start
// without a graphical session, which must end with one line and an exit status instead of
// Qt's abort() and its core dump.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Version.h"
#include "app/GraphicalSession.h"
#include "support/TempDir.h"

namespace {

struct ProgramRun {
    bool exited = false;  // ended by exit(), not by a signal
    int status = -1;
    int signal = 0;
    std::string out;
    std::string err;
};

// The environment of every run: no display and no Qt platform unless a case sets one.
std::vector<std::string> BaseEnvironment(const CTempDir& dir) {
    const char* path = std::getenv("PATH");
    return {"PATH=" + std::string(path ? path : "/usr/bin:/bin"), "HOME=" + dir.path(),
            "XDG_CONFIG_HOME=" + (dir / "config"), "XDG_RUNTIME_DIR=" + dir.path(),
            "LSAN_OPTIONS=detect_leaks=0"};
}

// Starts pvprint with `args` and `env`. `until` is polled while it runs; once it returns
// true the program is sent SIGTERM. A program still running after 30 s is killed.
ProgramRun RunPvprint(const CTempDir& dir, const std::vector<std::string>& args,
                      const std::vector<std::string>& env,
                      const std::function<bool()>& until = nullptr) {
    const std::string outFile = dir / "stdout";
    const std::string errFile = dir / "stderr";
    std::vector<std::string> argStrings{PVPRINT_PROGRAM};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = env;
    std::vector<char*> envp;
    for (std::string& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid == 0) {
        if (!std::freopen(outFile.c_str(), "w", stdout) ||
            !std::freopen(errFile.c_str(), "w", stderr))
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ProgramRun run;
    if (pid < 0) return run;
    int status = 0;
    bool terminated = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
        } else if (!terminated && until && until()) {
            ::kill(pid, SIGTERM);
            terminated = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.exited = WIFEXITED(status);
    run.status = run.exited ? WEXITSTATUS(status) : -1;
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    run.out = ReadFile(outFile);
    run.err = ReadFile(errFile);
    return run;
}

constexpr const char* kNeedsSession =
    "pvprint: cannot open a window: it needs a graphical session (";

TEST(PvprintProgram, HelpIsOnlyTheOneArgumentHelp) {
    CTempDir dir;
    ProgramRun help = RunPvprint(dir, {"--help"}, BaseEnvironment(dir));
    EXPECT_TRUE(help.exited);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: pvprint CONTROL-FILE\n       pvprint --help\n"
                             "       pvprint --version\n",
                             0),
              0u)
        << help.out;
    EXPECT_NE(help.out.find("pvhost order PICTURE..."), std::string::npos);
    EXPECT_EQ(help.err, "");

    // Anything else is a control file's path, as the host passes it: here it goes on to
    // need a window like any order.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help", "me"}, {"-h"}, {"help"}, {"\"--help\""}}) {
        ProgramRun path = RunPvprint(dir, args, BaseEnvironment(dir));
        EXPECT_EQ(path.status, kExitNoGraphicalSession) << args[0];
        EXPECT_EQ(path.out, "") << args[0];
        EXPECT_EQ(path.err.rfind(kNeedsSession, 0), 0u) << args[0] << path.err;
    }
}

// --version needs no graphical session; like --help it counts only as the one argument.
TEST(PvprintProgram, VersionIsOnlyTheOneArgumentVersion) {
    CTempDir dir;
    ProgramRun version = RunPvprint(dir, {"--version"}, BaseEnvironment(dir));
    EXPECT_TRUE(version.exited);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "pvprint " PV_VERSION "\n");
    EXPECT_EQ(version.err, "");

    ProgramRun path = RunPvprint(dir, {"--version", "me"}, BaseEnvironment(dir));
    EXPECT_EQ(path.status, kExitNoGraphicalSession);
    EXPECT_EQ(path.out, "");
}

TEST(PvprintProgram, NoGraphicalSessionIsOneLineAndAnExitStatusNotACore) {
    struct Case {
        const char* name;
        std::vector<std::string> env;
        std::string reason;
    } cases[] = {
        {"nothing set", {}, "neither DISPLAY nor WAYLAND_DISPLAY is set)\n"},
        {"empty display", {"DISPLAY="}, "neither DISPLAY nor WAYLAND_DISPLAY is set)\n"},
        {"xcb without display",
         {"QT_QPA_PLATFORM=xcb", "WAYLAND_DISPLAY=wayland-9"},
         "QT_QPA_PLATFORM is xcb and DISPLAY is not set)\n"},
        // Set, but nobody answers there: Qt's own failure, caught.
        {"display nobody serves", {"DISPLAY=:4711"}, "Qt: could not connect to display :4711)\n"},
        {"platform that does not exist",
         {"QT_QPA_PLATFORM=nosuchplatform"},
         "Qt: Could not find the Qt platform plugin \"nosuchplatform\" in \"\")\n"},
    };
    for (const auto& c : cases) {
        CTempDir dir;
        std::vector<std::string> env = BaseEnvironment(dir);
        env.insert(env.end(), c.env.begin(), c.env.end());
        ProgramRun run = RunPvprint(dir, {dir / "order.ctl"}, env);
        EXPECT_TRUE(run.exited) << c.name << ": ended by signal " << run.signal;
        EXPECT_EQ(run.status, kExitNoGraphicalSession) << c.name;
        EXPECT_EQ(run.err, kNeedsSession + c.reason) << c.name;
        EXPECT_EQ(run.out, "") << c.name;
    }
}

TEST(PvprintProgram, OffscreenPlatformStillStarts) {
    // The tests' platform needs no display: the program gets as far as its first box
    // (no host installed), which the trace shows; then it is stopped.
    CTempDir dir;
    const std::string trace = dir / "trace";
    std::vector<std::string> env = BaseEnvironment(dir);
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back("PVPRINT_TRACE=" + trace);
    auto boxShown = [&trace] {
        return Exists(trace) &&
               ReadFile(trace).find("box 16 Unable to find relax.ini file.\n") != std::string::npos;
    };
    ProgramRun run = RunPvprint(dir, {dir / "order.ctl"}, env, boxShown);
    EXPECT_TRUE(boxShown()) << run.err;
    EXPECT_EQ(run.err.find("pvprint: cannot open a window"), std::string::npos) << run.err;
}

TEST(PvprintProgram, WhichEnvironmentsAreJudged) {
    struct Case {
        std::map<std::string, std::string> env;
        bool missing;
    } cases[] = {
        {{}, true},
        {{{"DISPLAY", ":0"}}, false},
        {{{"WAYLAND_DISPLAY", "wayland-0"}}, false},
        {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, true},
        {{{"QT_QPA_PLATFORM", "xcb"}}, true},
        {{{"QT_QPA_PLATFORM", "xcb:no_shm"}}, true},
        {{{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":1"}}, false},
        // Other platforms are Qt's to judge; a failure there is caught when Qt reports it.
        {{{"QT_QPA_PLATFORM", "offscreen"}}, false},
        {{{"QT_QPA_PLATFORM", "wayland"}}, false},
        {{{"QT_QPA_PLATFORM", "wayland;xcb"}}, false},
        {{{"QT_QPA_PLATFORM", ""}, {"DISPLAY", ":2"}}, false},
    };
    for (const auto& c : cases) {
        auto lookup = [&c](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        std::string shown;
        for (const auto& [k, v] : c.env) shown += k + "=" + v + " ";
        EXPECT_EQ(!MissingGraphicalSession(lookup).empty(), c.missing) << shown;
    }
}

}  // namespace
