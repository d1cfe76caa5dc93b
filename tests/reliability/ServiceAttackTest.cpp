// The print service under attack by many connections and by requests at the protocol's
// edges, over raw sockets against the glimmerprints program: a flood of bodies that announce
// 100 MB and trickle is cut off by the minimum body rate while a bystander and a real order
// are served at once and the service gets back to its idle file descriptors; the connection
// caps answer 503 with Retry-After without reading; a slow customer is never cut; transfer
// codings other than chunked alone get 501, folded header lines 400; names with
// bidirectional controls or invalid UTF-8 show visibly on the page and stay stored as sent.
// Each case adds a row to $PV_RELIABILITY_TABLE when set. The service runs with a 4 s rate
// window so that the whole suite takes tens of seconds.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "ServiceSupport.h"
#include "Table.h"

namespace {

using namespace svctest;
using gptest::Answer;
using gptest::Picture;

constexpr int kWindowSeconds = 4;  // --body-rate-window in these tests

// Up to the hard limit: a thousand attacking sockets do not fit in the usual 1024. The limit
// after.
rlim_t RaiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

// The service's open file descriptors.
long OpenDescriptors(pid_t pid) {
    std::error_code error;
    long count = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error)) {
        ++count;
    }
    return count;
}

long Millis(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Whatever has arrived on `fd`, without waiting.
void TakeWaiting(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0) return;
        into.append(buffer, static_cast<std::size_t>(got));
    }
}

// One attacking connection: the order's head announcing 100 MB, then a byte now and then.
struct Attacker {
    int fd = -1;
    std::string received;
    bool closed = false;  // by the service
};

std::optional<Answer> TimedGet(int port, const std::string& target, long& took_ms,
                               const std::string& source = {}) {
    const auto start = Clock::now();
    Client client(port, std::chrono::seconds(5), source);
    std::optional<Answer> answer;
    if (client.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
        answer = gptest::ParseAnswer(client.ReadToClose());
    }
    took_ms = Millis(start);
    return answer;
}

TEST(ServiceAttack, SlowBodyFloodIsCutWhileOthersAreServed) {
    if (RaiseOpenFileLimit() < 1200) GTEST_SKIP() << "the open-file limit is below 1200";
    gptest::TempDir temp;
    const fs::path data = temp.path() / "data";
    // Ten attacking addresses, a hundred connections each: 32 of each are let in (320 in
    // all, under the total of 400), the rest get 503. The bystanders come from 127.0.0.1.
    constexpr int kAttackers = 1000;
    constexpr int kAddresses = 10;
    constexpr int kPerClient = 32;
    ServiceProcess service(
        data, {"--body-rate-window", std::to_string(kWindowSeconds), "--max-connections", "400",
               "--max-client-connections", std::to_string(kPerClient)});
    const pid_t pid = service.program().pid();
    // Idle: after a first order and page, so that the database's files are open.
    auto first =
        Deliver(service.port(),
                gptest::BuildBody(gptest::OrderParts("first@example.com", gptest::TwoPictures())));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200);
    ASSERT_TRUE(
        gptest::Get(service.port(), gptest::AccountTarget("first@example.com", first->body)));
    const long idle = OpenDescriptors(pid);
    ASSERT_GT(idle, 0);

    const std::string head = gptest::OrderRequestHead(service.port(), "104857600");
    std::vector<Attacker> attackers(kAttackers);
    const auto attack_start = Clock::now();
    for (int i = 0; i < kAttackers; ++i) {
        Attacker& a = attackers[static_cast<std::size_t>(i)];
        a.fd = gptest::OpenConnection(service.port(), std::chrono::seconds(5),
                                      "127.0.1." + std::to_string(1 + i % kAddresses));
        ASSERT_GE(a.fd, 0) << "connection " << i;
        // A refused connection may be closed before this arrives; that is its answer.
        ::send(a.fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::send(a.fd, "-", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    const long connect_ms = Millis(attack_start);
    // A byte a second on every connection the service keeps open.
    std::atomic<bool> stop{false};
    std::jthread trickle([&] {
        while (!stop) {
            for (Attacker& a : attackers) {
                if (a.closed) continue;
                TakeWaiting(a.fd, a.received);
                if (!a.received.empty() || ::send(a.fd, "-", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
                    a.closed = true;
            }
            for (int n = 0; n < 10 && !stop; ++n)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long peak = OpenDescriptors(pid);

    // While the attack goes on: a bystander's page and a real 10 MB order.
    long page_ms = 0;
    auto page = TimedGet(service.port(), "/", page_ms);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_LT(page_ms, 1000);
    const SentOrder order{"bystander@example.com",
                          {{"big.jpg", "4x6", "1", gptest::JpegBytes(10u << 20, 91)}}};
    const std::string body = gptest::BuildBody(gptest::OrderParts(order.email, order.pictures));
    const auto order_start = Clock::now();
    auto stored = Deliver(service.port(), body);
    const long order_ms = Millis(order_start);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, 200) << stored->body;
    EXPECT_LT(order_ms, 1000);

    // The kept attackers are cut by the rate once their window has passed; the service
    // gets back to its idle descriptors. Deadline: the window, a second of checks, a
    // second of lingering, and some slack.
    const auto deadline = attack_start + std::chrono::milliseconds(connect_ms) +
                          std::chrono::seconds(kWindowSeconds + 5);
    long now_open = OpenDescriptors(pid);
    while (now_open > idle && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        now_open = OpenDescriptors(pid);
    }
    const long back_ms = Millis(attack_start);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the last answers arrive
    stop = true;
    trickle.join();

    int busy = 0;
    int too_slow = 0;
    int other = 0;
    for (Attacker& a : attackers) {
        TakeWaiting(a.fd, a.received);
        auto answer = gptest::ParseAnswer(a.received);
        if (answer && answer->status == 503 && answer->headers["retry-after"] == "5") {
            ++busy;
        } else if (answer && answer->status == 408) {
            ++too_slow;
        } else {
            ++other;
        }
        ::close(a.fd);
    }
    EXPECT_LE(now_open, idle) << "descriptors: " << idle << " idle, " << peak << " at the peak";
    EXPECT_EQ(other, 0) << "neither 503 nor 408";
    EXPECT_GE(too_slow, kAddresses * kPerClient);
    EXPECT_GE(busy, kAttackers - 2 * kAddresses * kPerClient);
    EXPECT_EQ(TimesStored(StoredOrders(data), order), 1);
    const std::vector<std::string> problems = FolderProblems(data);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    reliability::AddTableRow(
        "attack", "slow_body_flood", kAttackers,
        std::to_string(kAttackers) + " trickling 100 MB bodies from " + std::to_string(kAddresses) +
            " addresses: " + std::to_string(busy) + " got 503, " + std::to_string(too_slow) +
            " got 408; page in " + std::to_string(page_ms) + " ms, 10 MB order in " +
            std::to_string(order_ms) + " ms; descriptors " + std::to_string(idle) + " idle, " +
            std::to_string(peak) + " peak, back to " + std::to_string(now_open) + " after " +
            std::to_string(back_ms) + " ms",
        HasFailure());
}

// The caps: connections past --max-client-connections from one address, or past
// --max-connections in all, get 503 at once without sending anything; freed slots serve.
TEST(ServiceAttack, ConnectionCapsAnswer503AtOnce) {
    gptest::TempDir temp;
    ServiceProcess service(temp.path() / "data",
                           {"--max-connections", "8", "--max-client-connections", "3"});
    const int port = service.port();
    std::vector<std::unique_ptr<Client>> held;
    auto hold = [&](const std::string& source) {
        held.push_back(std::make_unique<Client>(port, std::chrono::seconds(5), source));
        return held.back()->connected();
    };
    // What a new connection from `source` gets, sending nothing: the status, or 0 for none
    // within a second.
    auto fresh = [&](const std::string& source, long& took_ms) {
        const auto start = Clock::now();
        Client client(port, std::chrono::seconds(1), source);
        auto answer = gptest::ParseAnswer(client.ReadToClose());
        took_ms = Millis(start);
        if (answer && answer->status == 503) {
            EXPECT_EQ(answer->headers["retry-after"], "5");
            EXPECT_EQ(answer->headers["connection"], "close");
        }
        return answer ? answer->status : 0;
    };
    struct Step {
        const char* what;
        std::function<void()> before;
        std::string source;
        int expected;  // 0: no answer, the connection waits for its request
    };
    const std::vector<Step> kSteps = {
        {"three from one address are taken",
         [&] {
             for (int i = 0; i < 3; ++i) ASSERT_TRUE(hold("127.0.3.1"));
         },
         "127.0.3.2", 0},
        {"a fourth from that address", [] {}, "127.0.3.1", 503},
        {"eight in all",
         [&] {
             for (int i = 2; i <= 6; ++i) ASSERT_TRUE(hold("127.0.3." + std::to_string(i)));
         },
         "127.0.3.9", 503},
        {"all closed: served again", [&] { held.clear(); }, "127.0.3.1", 0},
    };
    int tried = 0;
    int right = 0;
    std::string figures;
    for (const Step& step : kSteps) {
        ++tried;
        step.before();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the service sees it
        long took_ms = 0;
        const int status = fresh(step.source, took_ms);
        EXPECT_EQ(status, step.expected) << step.what;
        if (step.expected == 503) {
            EXPECT_LT(took_ms, 500) << step.what;
        }
        right += status == step.expected;
        figures += std::string(step.what) + ": " + (status ? std::to_string(status) : "waits") +
                   (status ? " in " + std::to_string(took_ms) + " ms" : "") + "; ";
    }
    // And a real request after them.
    auto page = gptest::GetFrom("127.0.3.1", port, "/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    reliability::AddTableRow("attack", "connection_caps", tried,
                             std::to_string(right) + " of " + std::to_string(tried) +
                                 " right (8 in all, 3 per address): " + figures,
                             HasFailure());
}

// The service out of file descriptors (its limit lowered to 64 from outside): accepting
// fails, the service waits 100 ms between tries instead of spinning, says so at most once a
// second, and serves again once descriptors are free.
TEST(ServiceAttack, OutOfDescriptorsDoesNotSpin) {
    // The sanitizers' runtime needs descriptors of its own to check memory (a pipe per
    // check): out of them, it reports sound objects as broken.
    if (kSanitized) GTEST_SKIP() << "the sanitizers cannot run without free descriptors";
    RaiseOpenFileLimit();
    gptest::TempDir temp;
    ServiceProcess service(temp.path() / "data",
                           {"--max-connections", "1000", "--max-client-connections", "1000"});
    const pid_t pid = service.program().pid();
    const rlimit low{64, 64};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);
    // CPU time of the service (user and system) in clock ticks.
    auto cpu_ticks = [pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i >= 14) ticks += std::stol(field);
        }
        return ticks;
    };
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 100; ++i) {
        held.push_back(std::make_unique<Client>(service.port(), std::chrono::seconds(5)));
        ASSERT_TRUE(held.back()->connected());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long cpu_before = cpu_ticks();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long cpu_ms = (cpu_ticks() - cpu_before) * 1000 / ::sysconf(_SC_CLK_TCK);
    const long starved_ms = Millis(start) + 500;
    held.clear();
    // Served again once the held connections are gone.
    std::optional<Answer> page;
    const auto retry_start = Clock::now();
    while (Millis(retry_start) < 5000) {
        page = gptest::Get(service.port(), "/");
        if (page && page->status == 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const long recovered_ms = Millis(retry_start);
    ASSERT_EQ(service.Stop(), 0) << service.program().Stderr();
    const std::string log = service.program().Stderr();
    const std::size_t lines = gptest::CountOf(log, "cannot accept a connection: ");
    EXPECT_TRUE(page && page->status == 200);
    EXPECT_LT(cpu_ms, 500) << "the service spun while out of descriptors";
    EXPECT_GE(lines, 1u) << log;
    // One a second at most, over the time it was starved (and the recovery).
    EXPECT_LE(static_cast<long>(lines), (starved_ms + recovered_ms) / 1000 + 2) << log;
    EXPECT_NE(log.find("Too many open files"), std::string::npos) << log;
    reliability::AddTableRow(
        "attack", "out_of_descriptors", 100,
        "limit lowered to 64, 100 connections held: " + std::to_string(cpu_ms) +
            " ms CPU in 3 s, " + std::to_string(lines) + " log lines in " +
            std::to_string((starved_ms + recovered_ms) / 1000) + " s, served again after " +
            std::to_string(recovered_ms) + " ms",
        HasFailure());
}

// Clients sending the same order at different paces: the minimum rate (16 KiB/s over 4 s)
// cuts the trickles with 408 and nothing stored, never the slow customer.
TEST(ServiceAttack, MinimumBodyRateCutsTricklesNotSlowCustomers) {
    gptest::TempDir temp;
    const fs::path data = temp.path() / "data";
    ServiceProcess service(data, {"--body-rate-window", std::to_string(kWindowSeconds)});
    struct Pace {
        const char* what;
        std::size_t burst;  // sent at once first
        std::size_t piece;
        std::chrono::milliseconds pause;
        int expected;
        long min_ms;  // the answer comes no sooner
        long max_ms;  // and no later
    };
    const std::vector<Pace> kPaces = {
        {"slow customer, 100 KiB/s", 0, 10240, std::chrono::milliseconds(100), 200, 5000, 20000},
        {"trickle, 4 KiB/s", 0, 4096, std::chrono::milliseconds(1000), 408, 4000, 7000},
        {"a byte a second", 0, 1, std::chrono::milliseconds(1000), 408, 4000, 7000},
        {"300 KB at once, then a byte a second", 300000, 1, std::chrono::milliseconds(1000), 408,
         4000, 8000},
    };
    std::vector<SentOrder> orders;
    std::vector<std::string> bodies;
    for (std::size_t i = 0; i < kPaces.size(); ++i) {
        // About 700 KB: seven seconds at the slow customer's pace.
        orders.push_back(
            {"pace" + std::to_string(i) + "@example.com",
             {{"p.jpg", "4x6", "1", gptest::JpegBytes(700000, 60u + static_cast<unsigned>(i))}}});
        bodies.push_back(
            gptest::BuildBody(gptest::OrderParts(orders[i].email, orders[i].pictures)));
    }
    std::vector<std::optional<Answer>> answers(kPaces.size());
    std::vector<long> took(kPaces.size());
    {
        std::vector<std::jthread> senders;
        for (std::size_t i = 0; i < kPaces.size(); ++i) {
            senders.emplace_back([&, i] {
                const Pace& pace = kPaces[i];
                const int fd = gptest::OpenConnection(service.port(), std::chrono::seconds(30),
                                                      "127.0.4." + std::to_string(i + 1));
                if (fd < 0) return;
                const auto start = Clock::now();
                const std::string& body = bodies[i];
                const std::string first =
                    gptest::OrderRequestHead(service.port(), std::to_string(body.size())) +
                    body.substr(0, pace.burst);
                bool sending = ::send(fd, first.data(), first.size(), MSG_NOSIGNAL) > 0;
                // Piece by piece until the body is sent or an answer arrives; the time is
                // taken when it arrives.
                pollfd answer{fd, POLLIN, 0};
                for (std::size_t at = pace.burst; sending && at < body.size(); at += pace.piece) {
                    const std::size_t size = std::min(pace.piece, body.size() - at);
                    sending = ::send(fd, body.data() + at, size, MSG_NOSIGNAL) ==
                                  static_cast<ssize_t>(size) &&
                              ::poll(&answer, 1, static_cast<int>(pace.pause.count())) == 0;
                }
                ::poll(&answer, 1, 30000);
                took[i] = Millis(start);
                std::string raw;
                char buffer[4096];
                for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
                    raw.append(buffer, static_cast<std::size_t>(got));
                }
                ::close(fd);
                answers[i] = gptest::ParseAnswer(raw);
            });
        }
    }
    int right = 0;
    std::string figures;
    const std::vector<StoredOrder> stored = StoredOrders(data);
    for (std::size_t i = 0; i < kPaces.size(); ++i) {
        const Pace& pace = kPaces[i];
        ASSERT_TRUE(answers[i]) << pace.what;
        EXPECT_EQ(answers[i]->status, pace.expected) << pace.what << ": " << answers[i]->body;
        // The slow customer's time is its own sending; a cut comes after the window.
        EXPECT_GE(took[i], pace.min_ms) << pace.what;
        EXPECT_LE(took[i], pace.max_ms) << pace.what;
        EXPECT_EQ(TimesStored(stored, orders[i]), pace.expected == 200 ? 1 : 0) << pace.what;
        right +=
            answers[i]->status == pace.expected && took[i] >= pace.min_ms && took[i] <= pace.max_ms;
        figures += std::string(pace.what) + ": " + std::to_string(answers[i]->status) + " after " +
                   std::to_string(took[i]) + " ms; ";
    }
    const std::vector<std::string> problems = FolderProblems(data);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    reliability::AddTableRow(
        "attack", "minimum_body_rate", static_cast<long>(kPaces.size()),
        std::to_string(right) + " of " + std::to_string(kPaces.size()) + " right: " + figures,
        !problems.empty() || HasFailure());
}

// Transfer codings other than chunked alone get 501; a folded header line gets 400; none is
// stored. Plain chunked, in any letter case, is taken.
TEST(ServiceAttack, StrictProtocolEdges) {
    gptest::TempDir temp;
    const fs::path data = temp.path() / "data";
    ServiceProcess service(data);
    const int port = service.port();
    const std::vector<Picture> pictures = gptest::TwoPictures();
    const std::string body = gptest::BuildBody(gptest::OrderParts("edge@example.com", pictures));
    auto chunked = [&](const std::string& text) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", text.size());
        return size + text + "\r\n0\r\n\r\n";
    };
    const std::string post = "POST /pvp.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
                             std::string(gptest::kFormType) + "\r\n";
    struct Case {
        const char* what;
        std::string request;
        int expected;
        bool reason = true;  // a refusal says why (a head the parser rejects gets a bare 400)
    };
    const std::vector<Case> kCases = {
        {"gzip, chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked(body), 501},
        {"chunked, gzip", post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + chunked(body), 501},
        {"identity",
         post + "Transfer-Encoding: identity\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body,
         501},
        {"identity, chunked", post + "Transfer-Encoding: identity, chunked\r\n\r\n" + chunked(body),
         501},
        {"gzip then chunked on two lines",
         post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body),
         501},
        {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n" + chunked(body),
         501},
        {"empty coding", post + "Transfer-Encoding: \r\n\r\n" + chunked(body), 501},
        {"gzip on a GET", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n",
         501},
        {"folded header line, space",
         "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Note: one\r\n two\r\n\r\n", 400},
        {"folded header line, tab",
         "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Note: one\r\n\ttwo\r\n\r\n", 400},
        {"folded Content-Type on an order",
         "POST /pvp.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data;\r\n "
         "boundary=" +
             gptest::kDelimiter.substr(2) + "\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body,
         400},
        {"folded Transfer-Encoding",
         post + "Transfer-Encoding: gzip,\r\n chunked\r\n\r\n" + chunked(body), 400},
        {"bare LF line endings, answered at once", "GET / HTTP/1.1\nHost: 127.0.0.1\n\n", 400,
         false},
        {"chunked alone is taken", post + "Transfer-Encoding: chunked\r\n\r\n" + chunked(body),
         200},
        {"CHUNKED is taken", post + "Transfer-Encoding: CHUNKED\r\n\r\n" + chunked(body), 200},
    };
    int tried = 0;
    int right = 0;
    int taken = 0;
    for (const Case& c : kCases) {
        ++tried;
        // The client keeps its side open: each answer must come from the head alone, not
        // from the end of the stream or a time-out.
        const auto start = Clock::now();
        Client client(port, std::chrono::seconds(10));
        client.Send(c.request);
        auto answer = gptest::ParseAnswer(client.ReadToClose());
        const long took_ms = Millis(start);
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(answer->status, c.expected) << c.what << ": " << answer->body;
        EXPECT_LT(took_ms, 3000) << c.what;
        if (c.expected >= 400 && c.reason) {
            EXPECT_FALSE(answer->body.empty()) << c.what << ": no reason";
        }
        right += answer->status == c.expected && took_ms < 3000;
        taken += c.expected == 200;
    }
    EXPECT_EQ(TimesStored(StoredOrders(data), SentOrder{"edge@example.com", pictures}), taken);
    reliability::AddTableRow("attack", "strict_edges", tried,
                             std::to_string(right) + " of " + std::to_string(tried) +
                                 " right: other transfer codings 501, folded lines 400, "
                                 "chunked alone taken; only those stored",
                             HasFailure());
}

// Names with bidirectional controls or invalid UTF-8 are stored as sent and shown visibly.
TEST(ServiceAttack, PagesShowBidiControlsAndBadBytesVisibly) {
    gptest::TempDir temp;
    const fs::path data = temp.path() / "data";
    ServiceProcess service(data);
    struct Name {
        std::string sent;
        std::string shown;
    };
    const std::vector<Name> kNames = {
        {"holiday\xE2\x80\xAEgpj.exe", "holiday[U+202E]gpj.exe"},
        {"\xE2\x81\xA6left\xE2\x81\xA9\xE2\x80\x8F.jpg", "[U+2066]left[U+2069][U+200F].jpg"},
        {"caf\xE9.jpg", "caf\xEF\xBF\xBD.jpg"},
        {"cut\xE2\x80.jpg", "cut\xEF\xBF\xBD.jpg"},
    };
    std::vector<Picture> pictures;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        pictures.push_back({kNames[i].sent, "4x6\xE2\x80\xAE", "1",
                            gptest::JpegBytes(2000, 80u + static_cast<unsigned>(i))});
    }
    const SentOrder order{"bidi@example.com", pictures};
    auto answer =
        Deliver(service.port(), gptest::BuildBody(gptest::OrderParts(order.email, pictures)));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(TimesStored(StoredOrders(data), order), 1);  // the bytes as sent
    auto page = gptest::Get(service.port(), gptest::AccountTarget(order.email, answer->body));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    int shown = 0;
    for (const Name& name : kNames) {
        const bool visible = page->body.find(name.shown) != std::string::npos;
        EXPECT_TRUE(visible) << name.shown;
        shown += visible;
    }
    for (const char* hidden : {"\xE2\x80\xAE", "\xE2\x81\xA6", "\xE2\x80\x8F", "\xE9."}) {
        EXPECT_EQ(page->body.find(hidden), std::string::npos);
    }
    EXPECT_NE(page->body.find("4x6[U+202E]"), std::string::npos);
    reliability::AddTableRow("attack", "bidi_and_bad_utf8", static_cast<long>(kNames.size()),
                             std::to_string(shown) + " of " + std::to_string(kNames.size()) +
                                 " names shown with controls as [U+XXXX] and bad bytes as "
                                 "U+FFFD, stored as sent",
                             HasFailure());
}

}  // namespace
