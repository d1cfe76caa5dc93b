/*
 * Tests the mail path end to end: address checks, RFC 5322 dates, composing the orders-link mail,
 * running a sendmail program, and the Mailer that queues work on its own thread. StandIn writes a
 * shell script named sendmail into a temporary folder, and the test's program path points at it.
 * The script records what it was given into files under $OUT, and the tests read those files back
 * after RunSendmail returns or after Mailer::Drain. Lines gathers the log lines a Mailer reports,
 * so tests can assert on failures or on silence. Several tests change the process's signal state
 * or descriptors and put them back before asserting.
 */
#include "Mailer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "Harness.h"

namespace {

using namespace glimmer;
using namespace std::chrono_literals;
using gptest::ReadFile;
using gptest::TempDir;
namespace fs = std::filesystem;
using Outcome = MailResult::Outcome;

// 13 December 2026, 03:21:46 UTC.
const auto kSunday = std::chrono::system_clock::from_time_t(1797132106);

// A stand-in for sendmail: a shell script in `dir` running `body`, in which $OUT names the
// folder of the script.
fs::path StandIn(const fs::path& dir, const std::string& body) {
    // The ofstream is a temporary, so it closes at the end of the statement and the script is
    // complete on disk before its permissions change.
    const fs::path script = dir / "sendmail";
    std::ofstream(script) << "#!/bin/sh\nOUT='" << dir.string() << "'\n" << body << "\n";
    // owner_all replaces every other permission bit with read, write and execute for the owner
    // only, which is enough for RunSendmail to run the script.
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

// Records its arguments and the message it was given.
const char* const kRecorder = R"(printf '%s\n' "$@" > "$OUT/args"
cat > "$OUT/message.tmp" && mv "$OUT/message.tmp" "$OUT/message")";

// Log lines of a Mailer, collected for the test.
struct Lines {
    // The sink is called from the Mailer's worker thread while the test reads through All, so both
    // sides lock this mutex.
    std::mutex mutex;
    std::vector<std::string> lines;
    // The callback captures this, so the Lines must outlive every Mailer given its sink; the tests
    // declare it before the Mailer so it is destroyed after the Mailer.
    Mailer::Log Sink() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
    }
    // Each line gets a trailing newline; an empty result means nothing was logged, and the tests
    // use that to assert that no failure happened.
    std::string All() {
        std::lock_guard lock(mutex);
        std::string all;
        for (const std::string& line : lines) all += line + "\n";
        return all;
    }
};

TEST(MailAddress, OnlyAddressesThatCannotChangeTheHeader) {
    // 64 + 1 + 184 + 5 = 254 characters. This length must pass, while too_long, at 255 characters,
    // must fail.
    const std::string longest = std::string(64, 'a') + "@" + std::string(184, 'b') + ".test";
    ASSERT_EQ(longest.size(), 254u);
    for (const std::string& good :
         {std::string("ann@example.com"), std::string("a+tag.x-y_z@sub.example.co.uk"),
          std::string("\xC3\xA4nn@example.de"), std::string("a@b"), longest}) {
        EXPECT_TRUE(IsMailableAddress(good)) << good;
    }
    const std::string too_long = "a" + longest;
    // The cases cover line breaks, tab, NUL (kept by the explicit length 17, since the char*
    // constructor would stop at it), DEL, a space, excess length, missing or extra @, empty
    // halves, and header-list syntax.
    for (const std::string& bad : {
             std::string("ann@example.com\r\nBcc: all@example.com"),
             std::string("ann@example.com\nBcc: all@example.com"),
             std::string("ann@example.com\r"),
             std::string("ann@exa\tmple.com"),
             std::string("ann@example.com\0x", 17),
             std::string("ann@example.com\x7f"),
             std::string("ann @example.com"),
             too_long,
             std::string("annexample.com"),
             std::string("ann@ex@ample.com"),
             std::string("@example.com"),
             std::string("ann@"),
             std::string(""),
             // A To: header is a list: these would name more recipients or change its meaning.
             std::string("ann@example.com,root"),
             std::string("ann@example.com;root"),
             std::string("Ann <ann@example.com>"),
             std::string("<ann@example.com>"),
             std::string("ann@example.com(x)"),
             std::string("\"ann\"@example.com"),
             std::string("ann\\@example.com"),
             std::string("ann@[127.0.0.1]"),
             std::string("root:ann@example.com"),
         }) {
        // PrintToString shows CR, LF and NUL as escapes in the failure message, where streaming
        // the raw string would hide them.
        EXPECT_FALSE(IsMailableAddress(bad)) << ::testing::PrintToString(bad);
    }
}

// The cases are the epoch, a leap day, kSunday, and the last second of a year. Each expects the
// day of month without a leading zero and the zone written as +0000.
TEST(MailDate, Rfc5322InUtc) {
    struct Case {
        std::time_t time;
        const char* date;
    } const kCases[] = {
        {0, "Thu, 1 Jan 1970 00:00:00 +0000"},
        {1709164800, "Thu, 29 Feb 2024 00:00:00 +0000"},
        {1797132106, "Sun, 13 Dec 2026 03:21:46 +0000"},
        {1767225599, "Wed, 31 Dec 2025 23:59:59 +0000"},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(MailDate(std::chrono::system_clock::from_time_t(c.time)), c.date) << c.time;
    }
}

TEST(OrdersLinkMail, ExactMessage) {
    const auto mail = ComposeOrdersLinkMail("ann@example.com", "prints@shop.example",
                                            "https://prints.example/orders?token=0123", kSunday);
    ASSERT_TRUE(mail);
    // The Message-ID is random: checked on its own, then left out of the comparison.
    const std::size_t id_at = mail->find("Message-ID: <");
    ASSERT_NE(id_at, std::string::npos);
    const std::size_t id_end = mail->find('\n', id_at);
    const std::string id = mail->substr(id_at, id_end + 1 - id_at);
    ASSERT_EQ(id.size(), std::string("Message-ID: <@shop.example>\n").size() + 32) << id;
    // "Message-ID: <" is 13 characters, so 32 hex digits fill indexes 13 to 44, and the first
    // non-hex character falls at 13 + 32 = 45.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 13), 45u) << id;
    EXPECT_EQ(id.substr(45), "@shop.example>\n");
    std::string rest = *mail;
    // The erase removes the whole header line, including its newline, so the remaining text can be
    // compared with a fixed literal.
    rest.erase(id_at, id.size());
    EXPECT_EQ(rest,
              "To: ann@example.com\n"
              "From: prints@shop.example\n"
              "Subject: Your link to all your Glimmerprints orders\n"
              "Date: Sun, 13 Dec 2026 03:21:46 +0000\n"
              "Auto-Submitted: auto-generated\n"
              "MIME-Version: 1.0\n"
              "Content-Type: text/plain; charset=utf-8\n"
              "Content-Transfer-Encoding: 8bit\n"
              "\n"
              "Hello,\n"
              "\n"
              "someone, probably you, asked Glimmerprints for a link to all print orders\n"
              "of this e-mail address. This link shows all of them:\n"
              "\n"
              "https://prints.example/orders?token=0123\n"
              "\n"
              "The link works once, and for 30 minutes after this mail was sent. To see the\n"
              "orders again later, ask for a new link on the sign-in page.\n"
              "\n"
              "If you did not ask for this link, please ignore this mail: without the\n"
              "link nobody sees your orders.\n"
              "\n"
              "Glimmerprints\n");
    // Lines end in LF alone; the message carries no CR anywhere.
    EXPECT_EQ(mail->find('\r'), std::string::npos);
    // The inputs and time are identical to the first call, so the Message-ID is the only thing
    // that can make the two messages differ.
    EXPECT_NE(*mail, *ComposeOrdersLinkMail("ann@example.com", "prints@shop.example",
                                            "https://prints.example/orders?token=0123", kSunday))
        << "every mail has its own Message-ID";
}

// A bad To or From address, or an empty link, or a link with a line break, a space or a non-ASCII
// byte, yields an empty optional instead of a message.
TEST(OrdersLinkMail, NothingComposedFromABadAddressOrLink) {
    const char* const kLink = "https://prints.example/orders?token=0123";
    EXPECT_FALSE(ComposeOrdersLinkMail("ann@example.com\nBcc: x@y.z", "a@b.c", kLink));
    EXPECT_FALSE(ComposeOrdersLinkMail("ann@example.com", "a@b.c\r\nBcc: x@y.z", kLink));
    EXPECT_FALSE(ComposeOrdersLinkMail("ann@example.com, eve@example.com", "a@b.c", kLink));
    EXPECT_FALSE(ComposeOrdersLinkMail("ann@example.com", "a@b.c", ""));
    EXPECT_FALSE(ComposeOrdersLinkMail("ann@example.com", "a@b.c", "https://x/\nBcc: x@y.z"));
    EXPECT_FALSE(ComposeOrdersLinkMail("ann@example.com", "a@b.c", "https://x/a b"));
    EXPECT_FALSE(ComposeOrdersLinkMail("ann@example.com", "a@b.c", "https://x/\xC3\xA4"));
    // The same inputs with a valid link compose, so each failure above comes from the one part
    // that was changed.
    EXPECT_TRUE(ComposeOrdersLinkMail("ann@example.com", "a@b.c", kLink));
}

TEST(RunSendmail, GivesTheMessageOnStdinWithDashT) {
    TempDir dir;
    const fs::path program = StandIn(dir.path(), kRecorder);
    const std::string message = *ComposeOrdersLinkMail("ann@example.com", "a@b.c", "http://x/y");
    const MailResult result = RunSendmail(program, message, 10s);
    EXPECT_EQ(result.outcome, Outcome::kSent) << result.detail;
    EXPECT_EQ(result.detail, "");
    // The recorder prints each argument on its own line, so this asserts exactly two arguments, -t
    // then -i. These are the sendmail flags that take recipients from the headers and keep a lone
    // dot from ending the input.
    EXPECT_EQ(ReadFile(dir.path() / "args"), "-t\n-i\n");
    // The recorder moves message.tmp into place only after cat has finished, so this file, once
    // present, holds the whole message.
    EXPECT_EQ(ReadFile(dir.path() / "message"), message);
}

TEST(RunSendmail, AMessageLargerThanThePipeArrivesWhole) {
    TempDir dir;
    const fs::path program = StandIn(dir.path(), kRecorder);
    // 1 MiB is well above a Linux pipe's default 64 KiB buffer, so the writer has to keep writing
    // while the child reads. A newline every 77 bytes, at 0, 77, 154 and so on, gives the message
    // lines.
    std::string message(1 << 20, 'x');
    for (std::size_t i = 0; i < message.size(); i += 77) message[i] = '\n';
    EXPECT_EQ(RunSendmail(program, message, 10s).outcome, Outcome::kSent);
    EXPECT_EQ(ReadFile(dir.path() / "message"), message);
}

TEST(RunSendmail, ChildStartsCleanOfTheServicesStateAndDescriptors) {
    TempDir dir;
    // The service blocks SIGTERM in every thread and ignores SIGPIPE; a descriptor of its own
    // without close-on-exec stands for a library's.
    const int leaked = ::open("/dev/null", O_RDONLY);
    // Descriptors 0 to 2 are the standard streams; a higher number shows this is an extra
    // descriptor that a spawned child must not inherit.
    ASSERT_GE(leaked, 3);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &term, &old_mask);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_pipe {};
    sigaction(SIGPIPE, &ignore, &old_pipe);

    // The shell blocks every signal while it waits for a child, so the program that reads the
    // mask takes its place.
    const fs::path program = StandIn(
        dir.path(), "if [ -e /proc/$$/fd/" + std::to_string(leaked) +
                        " ]; then echo open; else echo closed; fi > \"$OUT/fd\"\n"
                        "echo to-stdout\ncat > /dev/null\n"
                        "exec grep -E '^Sig(Blk|Ign)' /proc/self/status > \"$OUT/signals\"");
    const MailResult result = RunSendmail(program, "x\n", 10s);

    // The signal state and the descriptor are restored before any assertion, so a failed ASSERT
    // cannot leave later tests with SIGTERM blocked or SIGPIPE ignored.
    sigaction(SIGPIPE, &old_pipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::close(leaked);
    EXPECT_EQ(result.outcome, Outcome::kSent) << result.detail;
    // Signals 1 to 31 neither blocked nor ignored (glibc's posix_spawn itself ignores its two
    // internal real-time signals in every child).
    const std::string signals = ReadFile(dir.path() / "signals");
    // Each line is "SigBlk:\t" or "SigIgn:\t" (8 characters), 16 hex digits and a newline: 25 + 25
    // = 50. The second mask therefore starts at 25 + 8 = 33.
    ASSERT_EQ(signals.size(), 50u) << signals;
    EXPECT_EQ(signals.substr(0, 8), "SigBlk:\t");
    EXPECT_EQ(std::stoull(signals.substr(8, 16), nullptr, 16), 0u) << signals;
    EXPECT_EQ(signals.substr(25, 8), "SigIgn:\t");
    // Bit n-1 holds signal n, so 0x7fffffff covers signals 1 to 31 and masks out the real-time
    // signals above them.
    EXPECT_EQ(std::stoull(signals.substr(33, 16), nullptr, 16) & 0x7fffffffu, 0u) << signals;
    // The script checked its own /proc fd entry, so "closed" means the inherited descriptor did
    // not survive into the child.
    EXPECT_EQ(ReadFile(dir.path() / "fd"), "closed\n");
}

TEST(RunSendmail, FailuresSayWhy) {
    TempDir dir;
    const fs::path not_executable = dir.path() / "plain";
    // The file is written without a permissions change, so it lacks the execute bit and running it
    // fails with Permission denied.
    std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
    struct Case {
        fs::path program;
        std::string body;  // of a stand-in, when set
        Outcome outcome;
        std::string detail;
    } const kCases[] = {
        {dir.path() / "missing", "", Outcome::kCannotRun,
         "cannot run " + (dir.path() / "missing").string() + ": No such file or directory"},
        {not_executable, "", Outcome::kCannotRun,
         "cannot run " + not_executable.string() + ": Permission denied"},
        {dir.path() / "sendmail", "cat > /dev/null; exit 75", Outcome::kFailed,
         (dir.path() / "sendmail").string() + " exited with status 75"},
        {dir.path() / "sendmail", "kill -9 $$", Outcome::kFailed,
         (dir.path() / "sendmail").string() + " was ended by signal 9"},
    };
    for (const Case& c : kCases) {
        // Cases with a body rewrite the same sendmail script before running it. The two cases
        // without a body run the missing or non-executable path as it is.
        if (!c.body.empty()) StandIn(dir.path(), c.body);
        const MailResult result = RunSendmail(c.program, "To: a@b.c\n\nhi\n", 10s);
        EXPECT_EQ(result.outcome, c.outcome) << c.detail;
        // The detail names the program and then the errno text, the exit status, or the signal,
        // depending on how it failed.
        EXPECT_EQ(result.detail, c.detail);
    }
}

TEST(RunSendmail, AChildThatLeavesWithoutReadingIsNoCrash) {
    TempDir dir;
    // SIGPIPE has its default action here, so a write to the closed pipe would end the test.
    const fs::path program = StandIn(dir.path(), "exec 0<&-; exit 0");
    // The 4 MiB message cannot all fit in the pipe. The outcome is still kSent because the child
    // exits with status 0, even though it read nothing.
    const MailResult result = RunSendmail(program, std::string(4 << 20, 'x'), 10s);
    EXPECT_EQ(result.outcome, Outcome::kSent) << result.detail;
}

bool Gone(pid_t pid) {
    // Killed, it is reaped by whoever adopted it; a zombie until then.
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name in stat is in parentheses and may itself contain ')', so the last one is
    // used. The state letter follows it after one space, at paren + 2.
    const std::size_t paren = stat.rfind(')');
    // An empty read is treated as the process being gone, as is a state of Z, a zombie not yet
    // reaped.
    return stat.empty() || (paren != std::string::npos && stat.substr(paren + 2, 1) == "Z");
}

TEST(RunSendmail, KilledWithWhatItStartedWhenTimeRunsOut) {
    TempDir dir;
    struct Case {
        const char* what;
        std::size_t message_size;
        std::string body;
    } const kCases[] = {
        // Reads the message, then waits on a child of its own.
        {"hangs after reading", 100, "cat > /dev/null\nsleep 30 &\necho $! > \"$OUT/pid\"\nwait"},
        // Never reads: the write of a message larger than the pipe does not end.
        {"never reads", 1 << 20, "sleep 30 &\necho $! > \"$OUT/pid\"\nwait"},
    };
    for (const Case& c : kCases) {
        // Removing the pid file first keeps a later case from reading the pid written by an
        // earlier one.
        fs::remove(dir.path() / "pid");
        const fs::path program = StandIn(dir.path(), c.body);
        const auto start = std::chrono::steady_clock::now();
        const MailResult result = RunSendmail(program, std::string(c.message_size, 'x'), 400ms);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(result.outcome, Outcome::kTimedOut) << c.what;
        // The detail quotes the timeout in milliseconds, as given: 400ms becomes "400 ms".
        EXPECT_EQ(result.detail, program.string() + " took longer than 400 ms and was killed");
        EXPECT_GE(took, 400ms) << c.what;
        EXPECT_LT(took, 3s) << c.what;
        const std::string pid = ReadFile(dir.path() / "pid");
        ASSERT_FALSE(pid.empty()) << c.what;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // The backgrounded sleep must disappear within 5 seconds, polled every 10 ms. That shows
        // the timeout killed the script's own child as well as the script.
        while (!Gone(std::stoi(pid)) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(Gone(std::stoi(pid))) << c.what << ": the stand-in's sleep still runs";
    }
}

TEST(Mailer, SendsOffTheCallersThread) {
    TempDir dir;
    const fs::path program = StandIn(dir.path(), std::string("sleep 0.5\n") + kRecorder);
    Lines log;
    Mailer mailer(program, 10s, 4, log.Sink());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(mailer.Send("To: a@b.c\n\nfirst\n"));
    // The script sleeps 0.5 seconds before recording, so returning within 200 ms shows Send only
    // queued the work.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_FALSE(fs::exists(dir.path() / "message"));
    // Drain blocks until the queued mail has finished, after which the recorded message exists.
    mailer.Drain();
    EXPECT_EQ(ReadFile(dir.path() / "message"), "To: a@b.c\n\nfirst\n");
    EXPECT_EQ(log.All(), "");
}

TEST(Mailer, DropsWhatPassesTheLimitAndSaysSo) {
    TempDir dir;
    const fs::path program = StandIn(
        dir.path(), "cat > \"$OUT/message.$$\"\nwhile [ ! -e \"$OUT/go\" ]; do sleep 0.05; done");
    Lines log;
    Mailer mailer(program, 10s, 2, log.Sink());
    EXPECT_TRUE(mailer.Send("one\n"));
    EXPECT_TRUE(mailer.Send("two\n"));
    // With a limit of 2 and both runs blocked, the third Send is refused at once and the refusal
    // is logged.
    EXPECT_FALSE(mailer.Send("three\n"));
    EXPECT_EQ(log.All(), "glimmerprints: mail not sent: 2 mails are on their way already\n");
    std::ofstream(dir.path() / "go") << "";
    mailer.Drain();
    std::vector<std::string> sent;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        if (entry.path().filename().string().rfind("message.", 0) == 0) {
            sent.push_back(ReadFile(entry.path()));
        }
    }
    // The order in which the runs finish is not fixed, so the contents are sorted before being
    // compared.
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"one\n", "two\n"}));
    // Room again once they are sent.
    EXPECT_TRUE(mailer.Send("four\n"));
    mailer.Drain();
}

TEST(Mailer, LogsEveryFailure) {
    TempDir dir;
    Lines log;
    {
        // Each Mailer lives in its own scope, so its failure is logged before the next one starts.
        // That makes the order of the two log lines fixed.
        Mailer missing(dir.path() / "nowhere", 10s, 4, log.Sink());
        EXPECT_TRUE(missing.Send("To: a@b.c\n\nx\n"));
        missing.Drain();
    }
    const fs::path program = StandIn(dir.path(), "sleep 30");
    {
        Mailer slow(program, 300ms, 4, log.Sink());
        EXPECT_TRUE(slow.Send("To: a@b.c\n\nx\n"));
        slow.Drain();
    }
    EXPECT_EQ(log.All(), "glimmerprints: mail not sent: cannot run " +
                             (dir.path() / "nowhere").string() +
                             ": No such file or directory\n"
                             "glimmerprints: mail not sent: " +
                             program.string() + " took longer than 300 ms and was killed\n");
}

TEST(Mailer, ComposesOnItsOwnThread) {
    TempDir dir;
    const fs::path program = StandIn(dir.path(), "cat >> \"$OUT/sent\"");
    Lines log;
    Mailer mailer(program, 10s, 4, log.Sink());
    const std::thread::id caller = std::this_thread::get_id();
    std::mutex mutex;
    std::vector<std::thread::id> composers;
    // The inner callable copies message but refers to mutex and composers. Drain at the end
    // ensures every callable has run before composers is read.
    auto compose = [&](std::optional<std::string> message) {
        return [&, message]() -> std::optional<std::string> {
            std::this_thread::sleep_for(100ms);
            std::lock_guard lock(mutex);
            composers.push_back(std::this_thread::get_id());
            return message;
        };
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(mailer.Send(compose("made\n")));
    EXPECT_TRUE(mailer.Send(compose(std::nullopt)));
    EXPECT_TRUE(mailer.Send(Mailer::Compose(
        []() -> std::optional<std::string> { throw std::runtime_error("database is locked"); })));
    // The three callables sleep 100 ms each, yet all three Sends return within 50 ms, so composing
    // happens later, on the worker.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
    mailer.Drain();
    // The throwing callable never reaches push_back, so only the other two record their thread.
    EXPECT_EQ(composers.size(), 2u);
    for (const std::thread::id& composer : composers) EXPECT_NE(composer, caller);
    // Nothing is run for a message that was not made.
    EXPECT_EQ(ReadFile(dir.path() / "sent"), "made\n");
    // A composer returning nullopt logs nothing, while an exception's what() text is logged as the
    // reason the mail was not sent.
    EXPECT_EQ(log.All(), "glimmerprints: mail not sent: database is locked\n");
}

TEST(Mailer, SendsWhatIsQueuedBeforeItGoes) {
    TempDir dir;
    const fs::path program = StandIn(dir.path(), std::string("sleep 0.3\n") + kRecorder);
    {
        // No log sink is passed here, so the three-argument constructor is used.
        Mailer mailer(program, 10s, 4);
        EXPECT_TRUE(mailer.Send("last words\n"));
    }
    // The script sleeps 0.3 seconds, yet the message is already there right after the scope ends.
    // So destroying the Mailer finished the queued send before returning.
    EXPECT_EQ(ReadFile(dir.path() / "message"), "last words\n");
}

}  // namespace
