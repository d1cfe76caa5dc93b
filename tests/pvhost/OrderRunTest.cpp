/*
 * Tests of pvhost's order command, run end to end through RunPvhost with shell stub tools that the
 * tests write, and direct tests of the launch helpers: the default-tool search, starting and
 * waiting for a tool, and describing how it ended. The PvhostOrder fixture gives each test its own
 * TMPDIR and a work folder holding two pictures. Stub builds a tool script that records its
 * argument count, its first argument and a copy of the control file before it runs the case's own
 * shell lines. Each test then checks pvhost's exit code, its stdout and stderr text, and which
 * export folders remain in TMPDIR.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "PvhostTestSupport.h"
#include "order/ControlFile.h"
#include "pvhost/Launch.h"
#include "support/TempDir.h"

namespace {

// Orders run through pvhost's Main with stub tools written by the test. Exports go into
// a private TMPDIR, so "nothing left" can be checked by listing it.
class PvhostOrder : public ::testing::Test {
protected:
    CTempDir tmp;
    CTempDir work;
    // Members are built in declaration order, so tmp already exists when its path is put into
    // TMPDIR here.
    CScopedEnv tmpdir{"TMPDIR", tmp.path().c_str()};

    void SetUp() override {
        WriteFile(work / "Beach.jpg", "beach bytes");
        WriteFile(work / "Forest.png", "forest bytes");
    }

    // Beach comes before Forest, and the tests that index the control file's records rely on that
    // order.
    std::vector<std::string> Pictures() const { return {work / "Beach.jpg", work / "Forest.png"}; }

    // A tool that records its arguments and a copy of the control file, then runs `rest`.
    std::string Stub(const std::string& rest) {
        std::string path = work / "stub-tool";
        // "$#" and "$1" go on separate lines, so a tool started with one argument leaves
        // "1\n<control path>\n". The control file is copied before `rest` runs, so seen.ctl shows
        // the file as it was at the start even when `rest` deletes it.
        WriteScript(path, "printf '%s\\n' \"$#\" \"$1\" > '" + (work / "args") +
                              "'\n"
                              "cp \"$1\" '" +
                              (work / "seen.ctl") + "'\n" + rest);
        return path;
    }

    // The export folder the order made (the one folder in TMPDIR).
    std::string ExportFolder() const {
        std::vector<std::string> names = ListFolder(tmp.path());
        // With zero or several folders this returns a text like "<0 folders>" rather than a path.
        // Any comparison that uses it then fails and shows the count, instead of indexing past the
        // list.
        return names.size() == 1 ? tmp / names[0]
                                 : std::string("<" + std::to_string(names.size()) + " folders>");
    }

    MainResult Order(const std::string& tool, std::vector<std::string> extra = {}) {
        // The argument list is "order --tool <tool>", then any extra options, then the two
        // pictures, so the options always come before the files.
        std::vector<std::string> args{"order", "--tool", tool};
        args.insert(args.end(), extra.begin(), extra.end());
        for (const std::string& p : Pictures()) args.push_back(p);
        return RunPvhost(args);
    }
};

// Removes the pictures named in the control file and the control file, as a completed
// upload does.
constexpr const char* kConsumeOrder =
    "while IFS='|' read -r file rest; do rm -f -- \"$file\"; done < \"$1\"\n"
    "rm -f -- \"$1\"\n";

TEST_F(PvhostOrder, StartsTheToolWithTheControlFileAsItsOneArgument) {
    // The stub exits with 7 and removes nothing, so pvhost passes the 7 on and keeps the order.
    // The quantity of 2 applies to every picture.
    MainResult r = Order(Stub("exit 7\n"), {"--format", "8.00x10.00", "--quantity", "2"});
    EXPECT_EQ(r.code, 7) << r.err;
    std::string folder = ExportFolder();
    std::string control = folder + "/order.ctl";
    // The tool gets exactly one argument: the order.ctl file inside the single export folder.
    EXPECT_EQ(ReadFile(work / "args"), "1\n" + control + "\n");

    // The control file was complete when the tool started, and the tool's reader accepts it.
    std::string seen = ReadFile(work / "seen.ctl");
    // The copy the stub took at its start matches the file that is left, so the control file was
    // complete before the tool ran and the tool did not change it.
    EXPECT_EQ(seen, ReadFile(control));
    const std::vector<OrderRecord> records =
        ReadControlFile((work / "seen.ctl").c_str(), CMessages(LANG_ENGLISH)).records;
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].strTempFile, (folder + "/images/Beach.jpg").c_str());
    EXPECT_EQ(records[0].strImageName, "Beach");
    EXPECT_EQ(records[1].strTempFile, (folder + "/images/Forest.png").c_str());
    EXPECT_EQ(records[1].strImageName, "Forest");
    for (const OrderRecord& rec : records) {
        EXPECT_EQ(rec.nQuantity, 2);
        EXPECT_EQ(rec.strFormat, "8.00x10.00");
        // Each exported copy must equal its source. The extension is chosen by the image name:
        // Beach maps to .jpg, anything else to .png.
        EXPECT_EQ(ReadFile(rec.strTempFile.str()),
                  ReadFile(work / (rec.strImageName.str() +
                                   (rec.strImageName == "Beach" ? ".jpg" : ".png"))));
    }

    // The tool kept everything: reported, and left for another try.
    EXPECT_NE(r.out.find("stub-tool ended with exit status 7\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("order kept: control file and 2 pictures still in " + folder + "\n"),
              std::string::npos)
        << r.out;
    // A kept order still holds its pictures under images/, so the same order can be tried again.
    EXPECT_TRUE(Exists(folder + "/images/Beach.jpg"));
}

// For each case: the tool script, pvhost's expected exit code, the expected end line, the expected
// order-state line, and whether the export folder must still exist. A kill by SIGTERM is expected
// as 128+15 = 143.
TEST_F(PvhostOrder, ReportsHowTheToolEnded) {
    struct Case {
        std::string script;
        int code;
        std::string ended;
        std::string state;
        bool folderLeft;
    } cases[] = {
        // The tool ended well but sent nothing: not placed, so not a success.
        {"exit 0\n", 1, "ended with exit status 0",
         "order kept: control file and 2 pictures still in ", true},
        {"exit 255\n", 255, "ended with exit status 255", "order kept: control file and 2 pictures",
         true},
        {std::string(kConsumeOrder) + "exit 0\n", 0, "ended with exit status 0",
         "order sent: files removed", false},
        {std::string(kConsumeOrder) + "exit 4\n", 4, "ended with exit status 4",
         "order sent: files removed", false},
        // The control file goes last, after a completed upload: the order was placed.
        {"rm -f -- \"$1\"\nexit 0\n", 0, "ended with exit status 0",
         "order incomplete: control file removed, 2 pictures still in ", true},
        {"kill -TERM $$\n", 128 + SIGTERM, "was ended by signal 15",
         "order kept: control file and 2 pictures", true},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh TMPDIR that covers the fixture's own, so the folder count below
        // only sees this case's export.
        CTempDir caseTmp;
        CScopedEnv caseTmpdir("TMPDIR", caseTmp.path().c_str());
        MainResult r = Order(Stub(c.script));
        EXPECT_EQ(r.code, c.code) << c.script << r.err;
        EXPECT_NE(r.out.find(c.ended), std::string::npos) << c.script << r.out;
        EXPECT_NE(r.out.find(c.state), std::string::npos) << c.script << r.out;
        EXPECT_EQ(ListFolder(caseTmp.path()).size(), c.folderLeft ? 1u : 0u) << c.script;
        // An order counts as placed once the tool has removed the control file, whether or not it
        // also removed the pictures.
        bool placed = c.state.starts_with("order sent") || c.state.starts_with("order incomplete");
        // If the order was not placed, stderr must begin with this note (position 0). If it was
        // placed, the note must not appear anywhere (npos).
        EXPECT_EQ(r.err.find("pvhost: the order was not placed; its files are kept in "),
                  placed ? std::string::npos : 0u)
            << c.script << r.err;
        if (!c.folderLeft) {
            EXPECT_NE(r.out.find("export folder removed"), std::string::npos) << r.out;
        }
    }
}

TEST_F(PvhostOrder, ToolThatCannotStartLeavesNoExport) {
    WriteFile(work / "not-executable", "#!/bin/sh\nexit 0\n");
    // With mode 0644 the script exists but cannot be executed, so starting it fails with EACCES
    // ("Permission denied").
    ASSERT_EQ(::chmod((work / "not-executable").c_str(), 0644), 0);
    // PATH holds only the work folder, so the bare name "no-such-tool-on-path" is looked up there
    // and is not found.
    CScopedEnv path("PATH", (work.path()).c_str());
    struct Case {
        std::string tool;
        std::string reason;
    } cases[] = {
        {work / "no-such-tool", "No such file or directory"},
        {"no-such-tool-on-path", "No such file or directory"},
        {work / "not-executable", "Permission denied"},
    };
    for (const auto& c : cases) {
        MainResult r = Order(c.tool);
        EXPECT_EQ(r.code, 1) << c.tool;
        EXPECT_NE(r.err.find("cannot start " + c.tool + ": " + c.reason), std::string::npos)
            << r.err;
        // A tool that cannot start must leave no export folder behind in TMPDIR.
        EXPECT_TRUE(ListFolder(tmp.path()).empty()) << c.tool;
    }
}

TEST_F(PvhostOrder, BadPictureStartsNothing) {
    // The tests use '|' as the control file's field separator (kConsumeOrder splits on it), so a
    // picture name holding '|' must be refused.
    WriteFile(work / "Sun|set.jpg", "bar in the name");
    std::string stub = Stub("exit 0\n");
    struct Case {
        std::string picture;
        std::string error;
    } cases[] = {
        {work / "Missing.jpg", "cannot read picture " + (work / "Missing.jpg")},
        {work / "Sun|set.jpg", "holds '|'"},
        {work.path(), "not a picture file"},
    };
    for (const auto& c : cases) {
        // A good picture comes first, so the check must reject the bad second one even after a
        // good one has been accepted.
        MainResult r = RunPvhost({"order", "--tool", stub, work / "Beach.jpg", c.picture});
        EXPECT_EQ(r.code, 1) << c.picture;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("the tool was not started"), std::string::npos) << r.err;
        // The stub writes its args file first thing, so a missing file proves the tool never ran.
        EXPECT_FALSE(Exists(work / "args")) << c.picture;
        EXPECT_TRUE(ListFolder(tmp.path()).empty()) << c.picture;
    }
    // The same with a given export folder: it is created and removed again.
    MainResult r =
        RunPvhost({"order", "--tool", stub, "--export-dir", work / "exp", work / "Missing.jpg"});
    EXPECT_EQ(r.code, 1);
    EXPECT_FALSE(Exists(work / "exp"));
    EXPECT_FALSE(Exists(work / "args"));
}

TEST_F(PvhostOrder, ExportDirOptionIsUsed) {
    // The path contains a space and must still reach the tool as a single argument.
    MainResult r = Order(Stub("exit 0\n"), {"--export-dir", work / "My Export"});
    // The stub exits 0 but removes nothing, which counts as not placed, so the exit code is 1.
    EXPECT_EQ(r.code, 1) << r.err;  // the stub placed nothing
    EXPECT_EQ(ReadFile(work / "args"), "1\n" + (work / "My Export/order.ctl") + "\n");
    EXPECT_TRUE(ListFolder(tmp.path()).empty());
}

TEST_F(PvhostOrder, NoWaitReturnsWhileTheToolRuns) {
    // The tool waits until the test lets it go, so pvhost can only have returned without it.
    std::string gate = work / "go";
    // The stub polls every 50 ms until the gate file exists, so pvhost can only have returned 0 if
    // it did not wait for the tool.
    MainResult r = Order(Stub("while [ ! -e '" + gate +
                              "' ]; do sleep 0.05; done\n"
                              "touch '" +
                              (work / "done") + "'\nexit 3\n"),
                         {"--no-wait"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("not waiting"), std::string::npos) << r.out;
    EXPECT_FALSE(Exists(work / "done"));
    WriteFile(gate, "");
    // Collect the tool, which is this process's child.
    int status = 0;
    pid_t pid = -1;
    // This polls for up to 200 × 50 ms = 10 s. waitpid(-1) reaps any child, so the only child left
    // over must be the tool.
    for (int i = 0; i < 200 && pid <= 0; ++i) {
        pid = ::waitpid(-1, &status, WNOHANG);
        if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GT(pid, 0);
    // The 3 is the stub's own exit, seen here because this process reaps the tool.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    EXPECT_TRUE(Exists(work / "done"));
    // The order stays for the tool: pvhost removes nothing it did not wait for.
    EXPECT_TRUE(Exists(ExportFolder() + "/order.ctl"));
}

TEST_F(PvhostOrder, DefaultToolIsPvprintNextToPvhost) {
    MakeDirs(work / "bin");
    WriteScript(work / "bin/pvprint",
                "printf '%s\\n' \"$0\" \"$1\" > '" + (work / "args") + "'\n" + kConsumeOrder);
    // The second argument is the path pvhost sees for itself, and the default pvprint is searched
    // for next to it.
    MainResult r = RunPvhost({"order", work / "Beach.jpg"}, work / "bin/pvhost");
    EXPECT_EQ(r.code, 0) << r.err;
    std::string args = ReadFile(work / "args");
    // rfind(..., 0) == 0 is a prefix check: $0 is the tool's path, and $1 must start with TMPDIR
    // followed by "/pvexport-".
    EXPECT_EQ(args.rfind((work / "bin/pvprint") + "\n" + tmp.path() + "/pvexport-", 0), 0u) << args;
    EXPECT_NE(r.out.find("order sent: files removed"), std::string::npos) << r.out;
    EXPECT_TRUE(ListFolder(tmp.path()).empty());
}

TEST_F(PvhostOrder, DefaultToolInTheBuildTreeAndOnPath) {
    // <build>/tools/pvhost/pvhost finds <build>/src/app/pvprint; an installed pvhost
    // finds it on PATH.
    const std::string record = "printf '%s\\n' \"$0\" > '" + (work / "started") + "'\n";
    MakeDirs(work / "build/tools/pvhost");
    MakeDirs(work / "build/src/app");
    WriteScript(work / "build/src/app/pvprint", record + kConsumeOrder);
    MakeDirs(work / "path");
    WriteScript(work / "path/pvprint", record + kConsumeOrder);
    const char* systemPath = std::getenv("PATH");
    // work/path comes first on PATH. If PATH is not set, a common default follows it.
    CScopedEnv path("PATH",
                    (work / "path" + ":" + (systemPath ? systemPath : "/usr/bin:/bin")).c_str());
    struct Case {
        std::string pvhost;
        std::string tool;
    } cases[] = {
        {work / "build/tools/pvhost/pvhost", work / "build/src/app/pvprint"},
        {work / "usr/bin/pvhost", work / "path/pvprint"},
    };
    for (const auto& c : cases) {
        MainResult r = RunPvhost({"order", work / "Beach.jpg"}, c.pvhost);
        EXPECT_EQ(r.code, 0) << c.pvhost << r.err;
        EXPECT_EQ(ReadFile(work / "started"), c.tool + "\n") << c.pvhost;
        EXPECT_NE(r.out.find("starting " + c.tool + " "), std::string::npos) << r.out;
    }
}

TEST_F(PvhostOrder, MissingDefaultToolNamesWhereItLookedAndExportsNothing) {
    CScopedEnv path("PATH", (work / "empty").c_str());
    MainResult r = RunPvhost({"order", work / "Beach.jpg"}, work / "b/tools/pvhost/pvhost");
    EXPECT_EQ(r.code, 1);
    // The places are listed in search order: next to pvhost, then the build tree's src/app, then
    // PATH with its value.
    EXPECT_EQ(r.err, "pvhost: cannot find pvprint: looked at " + (work / "b/tools/pvhost/pvprint") +
                         ", at " + (work / "b/src/app/pvprint") + " and on PATH (" +
                         (work / "empty") +
                         ")\npvhost: nothing exported; give the tool's path with --tool\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(ListFolder(tmp.path()).empty());
}

TEST(PvhostLaunch, FindDefaultTool) {
    CTempDir dir;
    // PATH's relative folders are skipped even when they hold the tool.
    const std::filesystem::path oldCwd = std::filesystem::current_path();
    // The working directory is switched to dir so that relative/bin would resolve to a real tool
    // if relative PATH entries were not skipped.
    std::filesystem::current_path(dir.path());
    // The PATH has a relative entry and an empty entry ("::"). The places text quotes PATH as
    // given.
    CScopedEnv path("PATH", ("relative/bin::" + (dir / "path")).c_str());
    const std::string pvhost = dir / "b/tools/pvhost/pvhost";
    const std::string nextTo = dir / "b/tools/pvhost/pvprint";
    const std::string inTree = dir / "b/src/app/pvprint";
    const std::string onPath = dir / "path/pvprint";
    MakeDirs(dir / "b/tools/pvhost");
    MakeDirs(dir / "b/src/app");
    MakeDirs(dir / "path");
    const std::vector<std::string> allPlaces{nextTo, inTree,
                                             "PATH (relative/bin::" + (dir / "path") + ")"};

    // Nothing exists yet, so nothing is found and every place is reported.
    pvhost::ToolSearch none = pvhost::FindDefaultTool(pvhost);
    EXPECT_EQ(none.found, "");
    EXPECT_EQ(none.places, allPlaces);

    // Only an executable regular file counts, wherever it is looked for.
    WriteFile(nextTo, "not executable");
    // inTree is made a directory, so at this point none of the three places holds an executable
    // regular file.
    MakeDirs(inTree);
    MakeDirs(dir / "relative/bin");
    WriteScript(dir / "relative/bin/pvprint", "exit 0\n");
    EXPECT_EQ(pvhost::FindDefaultTool(pvhost).found, "");
    std::filesystem::current_path(oldCwd);

    WriteScript(onPath, "exit 0\n");
    EXPECT_EQ(pvhost::FindDefaultTool(pvhost).found, onPath);
    // The directory is removed before a script is written at the same path. After that, the
    // build-tree tool is preferred over the one on PATH.
    std::filesystem::remove(inTree);
    WriteScript(inTree, "exit 0\n");
    EXPECT_EQ(pvhost::FindDefaultTool(pvhost).found, inTree);
    ASSERT_EQ(::chmod(nextTo.c_str(), 0755), 0);
    pvhost::ToolSearch first = pvhost::FindDefaultTool(pvhost);
    EXPECT_EQ(first.found, nextTo);
    // The search stops at the first hit, so places lists only the place that held the tool.
    EXPECT_EQ(first.places, std::vector<std::string>{nextTo});

    // Outside a build tree there is no build-tree place; a bare name has no folder.
    EXPECT_EQ(pvhost::FindDefaultTool(dir / "bin/pvhost").places,
              (std::vector<std::string>{dir / "bin/pvprint", allPlaces[2]}));
    // A bare name has no folder, so PATH is the only place searched.
    EXPECT_EQ(pvhost::FindDefaultTool("pvhost").found, onPath);
    EXPECT_EQ(pvhost::FindDefaultTool("pvhost").places, std::vector<std::string>{allPlaces[2]});

    // With PATH unset, the description shows "(not set)".
    CScopedEnv noPath("PATH", nullptr);
    EXPECT_EQ(pvhost::DescribeMissingTool(pvhost::FindDefaultTool(dir / "bin/pvhost")),
              "cannot find pvprint: looked at " + (dir / "bin/pvprint") + " and on PATH (not set)");
}

TEST(PvhostLaunch, ArgumentIsPassedAsOneWordWithoutAShell) {
    CTempDir dir;
    std::string tool = dir / "tool";
    WriteScript(tool, "printf '%s\\n' \"$#\" \"$1\" > '" + (dir / "args") + "'\n");
    // The argument holds spaces, a $(...) command, a ';', quotes and a glob. The tool must get it
    // as one word, and no shell may expand it.
    const std::string argument = "/tmp/my order/$(touch " + (dir / "pwned") + ") ; 'x\" *.ctl";
    pvhost::StartResult started = pvhost::StartTool(tool, argument);
    ASSERT_GT(started.pid, 0) << started.error;
    pvhost::ToolEnd end = pvhost::WaitTool(started.pid);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(ReadFile(dir / "args"), "1\n" + argument + "\n");
    // Had a shell expanded the argument, the touch would have created this file.
    EXPECT_FALSE(Exists(dir / "pwned"));
}

TEST(PvhostLaunch, ExitCodeAndDescription) {
    pvhost::ToolEnd exited{true, 5, 0};
    pvhost::ToolEnd killed{false, 0, SIGKILL};
    EXPECT_EQ(pvhost::ExitCodeOf(exited), 5);
    // A tool ended by a signal maps to 128 + signal, here 128 + 9 = 137.
    EXPECT_EQ(pvhost::ExitCodeOf(killed), 137);
    EXPECT_EQ(pvhost::DescribeEnd("pvprint", exited), "pvprint ended with exit status 5");
    // Only the prefix is checked, so any text after the signal number is allowed.
    EXPECT_EQ(pvhost::DescribeEnd("pvprint", killed).rfind("pvprint was ended by signal 9", 0), 0u);
}

}  // namespace
