/*
 * Builds the link mail and hands messages to a sendmail program through a pipe, bounded by one
 * deadline. RunSendmail spawns the program with its own signal state and process group, writes the
 * message without blocking, then polls for its exit and kills the group once the deadline passes.
 * Mailer runs max_in_flight worker threads that take Compose callbacks from a queue; queued and
 * sending mails together count against that limit, so Send refuses beyond it. Drain waits until
 * the queue is empty and no mail is being sent. The destructor lets the workers finish the queue
 * before joining them.
 */
#include "Mailer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>

#include "LinkTokens.h"
#include "Random.h"

// The service's environment, passed unchanged to the sendmail child.
extern char** environ;

namespace glimmer {
namespace {

using Clock = std::chrono::steady_clock;

// Holds the link to one line of printable ASCII without spaces, so it cannot spill into further
// lines of the mail.
bool PrintableWithoutBlanks(std::string_view text) {
    for (char c : text) {
        if (c <= ' ' || c == '\x7f') return false;  // also every byte from 0x80 (char is signed)
    }
    return true;
}

std::string Seconds(std::chrono::milliseconds duration) {
    // 5000 ms gives "5 s"; 2500 ms gives "2500 ms".
    if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
    return std::to_string(duration.count()) + " ms";
}

// Closes a descriptor when it goes out of scope.
struct Fd {
    // -1 means no descriptor; Close can be called again and closes nothing twice.
    int fd = -1;
    ~Fd() { Close(); }
    void Close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Writes all of `data` to the non-blocking `fd` until `deadline`. False when time ran out;
// a reader that went away (EPIPE) ends the writing early and counts as written: the exit
// status says whether the message was taken.
bool WriteAll(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        // A partial write shortens data and loops. The descriptor is non-blocking, so a full pipe
        // gives EAGAIN instead of waiting.
        const ssize_t wrote = ::write(fd, data.data(), data.size());
        if (wrote >= 0) {
            data.remove_prefix(static_cast<std::size_t>(wrote));
            continue;
        }
        if (errno == EINTR) continue;
        // Any error other than EINTR and EAGAIN, not only EPIPE, ends the loop as written.
        if (errno != EAGAIN) return true;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        // left is rounded down to whole milliseconds; the +1 keeps poll from getting a zero
        // timeout and spinning, and the 1000 ms cap makes it recheck at least once a second. With
        // 3 ms left, poll waits at most 4 ms.
        pollfd ready{fd, POLLOUT, 0};
        ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
    }
    return true;
}

// Writes to a pipe whose reader has gone raise SIGPIPE, which would end a process that does
// not ignore it. Blocked on this thread while the message is written; one raised meanwhile
// is taken before the old mask returns.
class NoSigpipe {
public:
    NoSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        // Only the calling thread's mask changes. A SIGPIPE from its own write goes to this
        // thread, so it stays pending instead of being delivered.
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~NoSigpipe() {
        const timespec none{0, 0};
        // A zero timeout takes any pending SIGPIPE without waiting; without this, restoring the
        // old mask would deliver it.
        while (sigtimedwait(&pipe_, nullptr, &none) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    NoSigpipe(const NoSigpipe&) = delete;
    NoSigpipe& operator=(const NoSigpipe&) = delete;

private:
    sigset_t pipe_;
    sigset_t old_;
};

}  // namespace

// Needs 3 to 254 bytes and exactly one '@' with text on both sides: "a@b" passes, "a@b@c" and "@b"
// fail. Bytes up to space and DEL are refused, so CR and LF cannot start another header line;
// bytes from 0x80 pass, since each byte is compared as unsigned.
bool IsMailableAddress(std::string_view address) {
    if (address.size() < 3 || address.size() > 254) return false;
    const std::size_t at = address.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == address.size() ||
        address.find('@', at + 1) != std::string_view::npos)
        return false;
    for (char c : address) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte == 0x7f) return false;
        if (std::string_view(",;<>()[]\"\\:").find(c) != std::string_view::npos) return false;
    }
    return true;
}

std::string MailDate(std::chrono::system_clock::time_point time) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    // Day and month names from the tables: strftime's would follow the locale.
    char text[64];
    // The date as mail headers write it, always in UTC with +0000.
    std::snprintf(text, sizeof text, "%s, %d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return text;
}

std::optional<std::string> ComposeOrdersLinkMail(std::string_view to, std::string_view from,
                                                 std::string_view link,
                                                 std::chrono::system_clock::time_point now) {
    // Any rejected input gives nullopt, and the caller then sends nothing.
    if (!IsMailableAddress(to) || !IsMailableAddress(from) || link.empty() || link.size() > 900 ||
        !PrintableWithoutBlanks(link))
        return std::nullopt;
    // Taken from the same constant as the expiry, so the text and the database agree.
    const std::string minutes = std::to_string(kLinkTokenLifetime.count());
    std::string mail;
    mail += "To: " + std::string(to) + "\n";
    mail += "From: " + std::string(from) + "\n";
    mail += "Subject: Your link to all your Glimmerprints orders\n";
    mail += "Date: " + MailDate(now) + "\n";
    // Both addresses passed IsMailableAddress, so from holds an '@', and the domain part from it
    // onward follows the random hex.
    mail += "Message-ID: <" + RandomHex(16) + std::string(from.substr(from.find('@'))) + ">\n";
    // Asks vacation responders and the like not to answer it.
    mail += "Auto-Submitted: auto-generated\n";
    mail += "MIME-Version: 1.0\n";
    mail += "Content-Type: text/plain; charset=utf-8\n";
    mail += "Content-Transfer-Encoding: 8bit\n";
    mail += "\n";
    mail +=
        "Hello,\n"
        "\n"
        "someone, probably you, asked Glimmerprints for a link to all print orders\n"
        "of this e-mail address. This link shows all of them:\n"
        "\n";
    mail += std::string(link) + "\n";
    mail +=
        "\n"
        "The link works once, and for " +
        minutes +
        " minutes after this mail was sent. To see the\n"
        "orders again later, ask for a new link on the sign-in page.\n"
        "\n"
        "If you did not ask for this link, please ignore this mail: without the\n"
        "link nobody sees your orders.\n"
        "\n"
        "Glimmerprints\n";
    return mail;
}

MailResult RunSendmail(const std::filesystem::path& sendmail, std::string_view message,
                       std::chrono::milliseconds timeout) {
    // One deadline covers both writing the message and waiting for the exit.
    const Clock::time_point deadline = Clock::now() + timeout;
    MailResult result;
    int pipe_fds[2];
    // O_CLOEXEC keeps both pipe ends out of any other process spawned meanwhile; the child still
    // gets the read end, because dup2 onto 0 makes a copy without that flag.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        result.outcome = MailResult::Outcome::kCannotRun;
        result.detail = "cannot run " + sendmail.string() + ": pipe: " + std::strerror(errno);
        return result;
    }
    Fd read_end{pipe_fds[0]};
    Fd write_end{pipe_fds[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The message arrives on the child's standard input; its standard output goes to /dev/null and
    // its standard error stays the service's.
    posix_spawn_file_actions_adddup2(&actions, read_end.fd, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The service's sockets and database stay the service's, even where a library opened
    // one without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // The service blocks SIGINT and SIGTERM in every thread and ignores SIGPIPE; the child
    // starts with an empty mask and default handling instead.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    // The mask and default actions take effect only because POSIX_SPAWN_SETSIGMASK and
    // POSIX_SPAWN_SETSIGDEF are set below.
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP})
        sigaddset(&defaults, signal_number);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // A process group of its own, so that a time-out also ends what it started.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::string program = sendmail.string();
    std::string t = "-t";
    std::string i = "-i";
    // -t takes the recipients from the To header; -i keeps a line holding only a dot from ending
    // the message early.
    char* argv[] = {program.data(), t.data(), i.data(), nullptr};
    pid_t pid = -1;
    // posix_spawn, not posix_spawnp: the path is used as given, with no PATH search.
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // With the parent's read end closed, a child that exits makes writes fail with EPIPE at once
    // instead of blocking until the deadline.
    read_end.Close();
    // posix_spawn returns the error number rather than setting errno.
    if (spawned != 0) {
        result.outcome = MailResult::Outcome::kCannotRun;
        result.detail = "cannot run " + program + ": " + std::strerror(spawned);
        return result;
    }

    bool written = false;
    {
        // The guard ends after the write end is closed, so a SIGPIPE from the last write is still
        // taken before the mask is restored.
        NoSigpipe no_sigpipe;
        ::fcntl(write_end.fd, F_SETFL, ::fcntl(write_end.fd, F_GETFL) | O_NONBLOCK);
        written = WriteAll(write_end.fd, message, deadline);
        // Closing the write end gives the child end of file, which it needs before it can finish
        // reading the message.
        write_end.Close();
    }

    int status = 0;
    // Polls with pauses of 1, 2, 4, 8, 16, then 20 ms at most, so a fast exit is seen within a few
    // milliseconds without spinning.
    for (auto pause = std::chrono::milliseconds(1);;
         pause = std::min(pause * 2, std::chrono::milliseconds(20))) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        // A waitpid error returns with only the detail set.
        if (done < 0 && errno != EINTR) {
            result.detail = "cannot wait for " + program + ": " + std::strerror(errno);
            return result;
        }
        // A write that ran out of time kills at once. SIGKILL goes to the child's group, which has
        // the child's pid as its id, and to the child; the blocking waitpid then reaps it so no
        // zombie stays behind.
        if (!written || Clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            result.outcome = MailResult::Outcome::kTimedOut;
            result.detail = program + " took longer than " + Seconds(timeout) + " and was killed";
            return result;
        }
        // The sleep never ends more than a millisecond past the deadline, so a hung child is
        // killed promptly.
        std::this_thread::sleep_for(std::min(
            pause, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()) +
                       std::chrono::milliseconds(1)));
    }
    // Only an exit with status 0 counts as sent; another status or a signal is reported in detail.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        result.outcome = MailResult::Outcome::kSent;
    } else if (WIFEXITED(status)) {
        result.detail = program + " exited with status " + std::to_string(WEXITSTATUS(status));
    } else {
        result.detail = program + " was ended by signal " + std::to_string(WTERMSIG(status));
    }
    return result;
}

// A limit of 0 becomes 1, and a missing log writes lines to stderr. Each allowed mail gets its own
// worker, so every accepted mail can run at once.
Mailer::Mailer(std::filesystem::path sendmail, std::chrono::milliseconds timeout,
               std::size_t max_in_flight, Log log)
    : sendmail_(std::move(sendmail)),
      timeout_(timeout),
      max_in_flight_(max_in_flight == 0 ? 1 : max_in_flight),
      log_(log ? std::move(log)
               : Log([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); })) {
    workers_.reserve(max_in_flight_);
    for (std::size_t n = 0; n < max_in_flight_; ++n) workers_.emplace_back([this] { Work(); });
}

Mailer::~Mailer() {
    {
        std::lock_guard lock(mutex_);
        // Workers return only once stopping_ is set and the queue is empty, so mails queued before
        // destruction are still sent.
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

bool Mailer::Send(std::string message) {
    // Wraps a finished message in a Compose that always yields it.
    return Send(Compose(
        [message = std::move(message)]() -> std::optional<std::string> { return message; }));
}

bool Mailer::Send(Compose compose) {
    {
        std::lock_guard lock(mutex_);
        // Queued and sending mails count together: with a limit of 2, one sending and one queued,
        // a third Send is logged and refused.
        if (queue_.size() + sending_ >= max_in_flight_) {
            log_("glimmerprints: mail not sent: " + std::to_string(max_in_flight_) +
                 " mails are on their way already");
            return false;
        }
        queue_.push_back(std::move(compose));
    }
    // Notified after the lock is released, so the woken worker does not block on it at once.
    wake_.notify_one();
    return true;
}

void Mailer::Drain() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && sending_ == 0; });
}

void Mailer::Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // Reached with an empty queue only when stopping, so the worker exits.
        if (queue_.empty()) return;
        Compose compose = std::move(queue_.front());
        queue_.pop_front();
        ++sending_;
        // The lock is released while composing and sending, so Send and the other workers are not
        // held up for the whole timeout.
        lock.unlock();
        try {
            // A Compose that yields nullopt sends nothing and logs nothing.
            if (const std::optional<std::string> message = compose()) {
                const MailResult result = RunSendmail(sendmail_, *message, timeout_);
                if (result.outcome != MailResult::Outcome::kSent) {
                    log_("glimmerprints: mail not sent: " + result.detail);
                }
            }
        } catch (const std::exception& e) {
            log_(std::string("glimmerprints: mail not sent: ") + e.what());
        }
        // Dropping the callback before relocking destroys what it captured outside the lock.
        compose = nullptr;
        lock.lock();
        --sending_;
        // Wakes Drain only when nothing is queued or being sent.
        if (queue_.empty() && sending_ == 0) idle_.notify_all();
    }
}

}  // namespace glimmer
