#include "platform/Shell.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/WaitHook.h"

namespace {

constexpr int kStarted = 42;
constexpr int kFileNotFound = 2;  // what the shell call returns when nothing could start

// xdg-open hands the address to the desktop's browser and usually ends at once; without a
// browser it ends with an error, and on some desktops it runs as long as the browser does.
// So it is given this long: an error exit in that time is a failure, still running is not.
constexpr auto kOpenerGrace = std::chrono::seconds(3);
constexpr auto kOpenerPoll = std::chrono::milliseconds(20);

constexpr auto kParentPoll = std::chrono::milliseconds(5);

// Exit codes of the intermediate child.
constexpr int kChildStarted = 0;
constexpr int kChildForkFailed = 1;
constexpr int kChildOpenerFailed = 2;

// In the intermediate child: waits up to kOpenerGrace for the opener; its error exit is a
// failure. The child then ends, so an opener still running belongs to init, not to us.
int AwaitOpener(pid_t opener) {
    const auto deadline = std::chrono::steady_clock::now() + kOpenerGrace;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(opener, &status, WNOHANG);
        if (done == opener)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? kChildStarted
                                                                 : kChildOpenerFailed;
        if (done < 0 && errno != EINTR) return kChildStarted;
        if (std::chrono::steady_clock::now() >= deadline) return kChildStarted;
        std::this_thread::sleep_for(kOpenerPoll);
    }
}

// Reads from `fd` until it is closed; true when the grandchild reported a failed exec.
bool ExecFailed(int fd) {
    int error = 0;
    ssize_t n;
    do {
        n = ::read(fd, &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

}  // namespace

int ShellExecuteA(const char* file, const char* parameters) {
    if (!file || !*file) return kFileNotFound;
    const bool open = !parameters;
    char xdgOpen[] = "xdg-open";
    char* argv[3] = {};
    if (open) {
        argv[0] = xdgOpen;
        argv[1] = const_cast<char*>(file);
    } else {
        argv[0] = const_cast<char*>(file);
        argv[1] = const_cast<char*>(parameters);
    }

    // The exec happens in a grandchild so the browser is never our zombie; a close-on-exec
    // pipe tells whether the exec worked, the intermediate child's exit whether xdg-open
    // failed in its first seconds.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return kFileNotFound;
    pid_t child = ::fork();
    if (child < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return kFileNotFound;
    }
    if (child == 0) {
        ::close(pipeFds[0]);
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild == 0) {
            if (open)
                ::execvp(argv[0], argv);
            else
                ::execv(argv[0], argv);
            int error = errno;
            (void)!::write(pipeFds[1], &error, sizeof error);
            ::_exit(127);
        }
        if (grandchild < 0) ::_exit(kChildForkFailed);
        ::close(pipeFds[1]);
        ::_exit(open ? AwaitOpener(grandchild) : kChildStarted);
    }
    ::close(pipeFds[1]);
    // xdg-open may take its seconds: the caller's window keeps answering meanwhile.
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0 && errno != EINTR) {
            status = W_EXITCODE(kChildForkFailed, 0);
            break;
        }
        RunWaitHook();
        std::this_thread::sleep_for(kParentPoll);
    }
    bool failed =
        !WIFEXITED(status) || WEXITSTATUS(status) != kChildStarted || ExecFailed(pipeFds[0]);
    ::close(pipeFds[0]);
    return failed ? kFileNotFound : kStarted;
}
