/*
 * Finds, starts and waits for the tool. FindDefaultTool tries places derived from pvhost's own
 * path, then PATH through FindOnPath, recording each place for DescribeMissingTool. StartTool
 * forks and execs without a shell and learns through a close-on-exec pipe whether the exec
 * succeeded, so a missing or non-executable tool is an error of the call rather than an exit
 * status. WaitTool collects the exit status or signal, which ExitCodeOf and DescribeEnd turn into
 * pvhost's exit code and message.
 */
#include "pvhost/Launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace pvhost {

namespace {

// Matched as the end of pvhost's folder: /b/tools/pvhost/ keeps "/b/" and gives
// /b/src/app/pvprint.
constexpr std::string_view kBuildTreeFolder = "/tools/pvhost/";
constexpr std::string_view kBuildTreeTool = "src/app/";

}  // namespace

bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::string FindOnPath(const std::string& name) {
    const char* pathVariable = std::getenv("PATH");
    std::string_view dirs = pathVariable ? pathVariable : "";
    // Empty and relative entries are skipped: PATH "/usr/bin::bin" tries only /usr/bin/NAME.
    while (!dirs.empty()) {
        size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        if (dir.empty() || dir[0] != '/') continue;  // only absolute folders give a lasting path
        std::string candidate = dir + "/" + name;
        if (IsExecutableFile(candidate)) return candidate;
    }
    return {};
}

ToolSearch FindDefaultTool(const std::string& selfExecutable) {
    ToolSearch search;
    std::vector<std::string> places;
    size_t slash = selfExecutable.rfind('/');
    // A path without '/' gives no nearby places, so only PATH is searched.
    if (slash != std::string::npos) {
        const std::string folder = selfExecutable.substr(0, slash + 1);
        places.push_back(folder + kToolName);
        if (folder.ends_with(kBuildTreeFolder)) {
            const std::string build = folder.substr(0, folder.size() - kBuildTreeFolder.size() + 1);
            places.push_back(build + std::string(kBuildTreeTool) + kToolName);
        }
    }
    for (const std::string& place : places) {
        search.places.push_back(place);
        if (IsExecutableFile(place)) {
            search.found = place;
            return search;
        }
    }
    const char* path = std::getenv("PATH");
    // PATH is recorded as one place with its value, for the message, whether or not the tool is
    // found there.
    search.places.push_back(std::string("PATH (") + (path && *path ? path : "not set") + ")");
    search.found = FindOnPath(kToolName);
    return search;
}

std::string DescribeMissingTool(const ToolSearch& search) {
    std::string text = std::string("cannot find ") + kToolName + ": looked ";
    for (size_t i = 0; i < search.places.size(); ++i) {
        // Places are joined with ", " and " and " before the last; a single place has no
        // separator.
        if (i > 0) text += i + 1 == search.places.size() ? " and " : ", ";
        const std::string& place = search.places[i];
        text += (place.starts_with("PATH (") ? "on " : "at ") + place;
    }
    return text;
}

StartResult StartTool(const std::string& tool, const std::string& argument) {
    StartResult result;
    // The child reports a failed exec through this pipe; a successful exec closes it.
    int report[2];
    // Close-on-exec makes a successful exec close the child's write end, so the parent's read sees
    // end-of-file.
    if (::pipe2(report, O_CLOEXEC) != 0) {
        result.error = errno;
        return result;
    }
    // Everything the child needs is prepared before the fork.
    std::string program = tool;
    std::string arg = argument;
    char* argv[] = {program.data(), arg.data(), nullptr};

    pid_t pid = ::fork();
    if (pid < 0) {
        result.error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return result;
    }
    if (pid == 0) {
        ::close(report[0]);
        ::execvp(argv[0], argv);
        int error = errno;
        ssize_t ignored = ::write(report[1], &error, sizeof error);
        (void)ignored;
        ::_exit(127);
    }
    ::close(report[1]);
    int error = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    // Any bytes mean the child reported its errno; ENOEXEC stands in when the reported value is 0.
    if (n > 0) {
        // The exec failed: collect the child, which ends at once.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        result.error = error != 0 ? error : ENOEXEC;
        return result;
    }
    result.pid = pid;
    return result;
}

ToolEnd WaitTool(pid_t pid) {
    ToolEnd end;
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(pid, &status, 0);
        if (done == pid) break;
        // An interrupted wait is retried; any other error ends the wait.
        if (done < 0 && errno != EINTR) {
            // Nothing left to wait for (collected elsewhere): report it as a failure.
            end.exited = true;
            end.status = 1;
            return end;
        }
    }
    if (WIFEXITED(status)) {
        end.exited = true;
        end.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        end.signal = WTERMSIG(status);
    }
    return end;
}

int ExitCodeOf(const ToolEnd& end) {
    // For example exit status 3 gives 3, and signal 15 gives 143.
    return end.exited ? end.status : 128 + end.signal;
}

std::string DescribeEnd(const std::string& tool, const ToolEnd& end) {
    if (end.exited) return tool + " ended with exit status " + std::to_string(end.status);
    // strsignal may return null, and the name is then left out.
    const char* name = ::strsignal(end.signal);
    return tool + " was ended by signal " + std::to_string(end.signal) +
           (name ? std::string(" (") + name + ")" : "");
}

}  // namespace pvhost
