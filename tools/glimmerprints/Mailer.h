#pragma once
// Mail through the system's mail interface: `sendmail -t -i` with the message on stdin, as
// every mail transfer agent on Linux offers it (Postfix, Exim, msmtp, nullmailer). The
// recipients come from the message's To: header, never from the command line, so no address
// can turn into an option. Messages are composed here too, and only from addresses that
// cannot add a header line or another recipient.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace glimmer {

// Whether `address` can stand alone in a To: or From: header: 3 to 254 bytes, exactly one
// '@' with something on both sides, no control character, blank or DEL, and none of
// , ; < > ( ) [ ] " \ : which would make the header name other recipients, a display name or
// a comment. Bytes from 0x80 (UTF-8) are allowed.
bool IsMailableAddress(std::string_view address);

// An RFC 5322 date in UTC: "Sun, 13 Dec 2026 03:21:46 +0000".
std::string MailDate(std::chrono::system_clock::time_point time);

// The mail with the one-time link to every order of `to`, from `from`, as sendmail takes it
// (lines end in LF; the mail transfer agent turns them into CR LF). nullopt, and nothing
// composed, when either address fails IsMailableAddress or `link` is not printable ASCII
// without blanks.
std::optional<std::string> ComposeOrdersLinkMail(
    std::string_view to, std::string_view from, std::string_view link,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

struct MailResult {
    enum class Outcome {
        kSent,       // sendmail took the message and exited with 0
        kCannotRun,  // the program could not be started
        kFailed,     // it exited with another status or was ended by a signal
        kTimedOut,   // it did not end in time and was killed with its process group
    };
    Outcome outcome = Outcome::kFailed;
    std::string detail;  // why it was not sent, naming the program; empty when sent
};

// Runs `sendmail -t -i` once on the calling thread with `message` on its stdin, its stdout on
// /dev/null and its stderr on ours, and waits for it at most `timeout` in all (writing the
// message included). The child gets no other descriptor of ours, default signal handling and
// a process group of its own, which is killed when time runs out. The child is always
// reaped.
MailResult RunSendmail(const std::filesystem::path& sendmail, std::string_view message,
                       std::chrono::milliseconds timeout);

// Sends messages off the caller's thread, so that an answer's timing does not depend on
// whether a mail goes out: Send() only queues. At most `max_in_flight` mails are queued or
// being sent at once, each by one of as many worker threads; one beyond that is dropped
// with a log line, so a flood of requests cannot pile up mail or processes. Every failure
// is logged; nothing is retried. Safe to use from several threads.
class Mailer {
public:
    using Log = std::function<void(const std::string& line)>;

    // `log` takes one line without its newline; by default it goes to stderr.
    explicit Mailer(std::filesystem::path sendmail,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30),
                    std::size_t max_in_flight = 4, Log log = {});
    // Sends what is queued (each message still bounded by the time-out), then returns.
    ~Mailer();
    Mailer(const Mailer&) = delete;
    Mailer& operator=(const Mailer&) = delete;

    // Makes the message on a worker thread, then sends it; nullopt sends nothing. What the
    // message needs (looking up the address, storing a link) then costs the caller no
    // time either, whatever the outcome. An exception from `compose` is logged.
    using Compose = std::function<std::optional<std::string>()>;

    // Queues `message`, or `compose`; false when it was dropped because too many mails are
    // in flight.
    bool Send(std::string message);
    bool Send(Compose compose);

    // Waits until nothing is queued or being sent.
    void Drain();

private:
    void Work();

    const std::filesystem::path sendmail_;
    const std::chrono::milliseconds timeout_;
    const std::size_t max_in_flight_;
    const Log log_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Compose> queue_;
    std::size_t sending_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace glimmer
