// The link that breaks: bytes intact both ways, its rate and delay, breaks at the right byte
// counts over several connections, stalls, and its end with connections open. The tests hold
// both ends themselves: a listening socket as the server and plain sockets as clients.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/BreakingLink.h"
#include "support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Owns one descriptor, with -1 meaning none, and closes it when destroyed. The user-declared move
// members leave it move-only. Move assignment swaps, so the descriptor the target held passes to
// the source and is closed when the source goes.
class CFd {
public:
    explicit CFd(int fd = -1) : m_fd(fd) {}
    ~CFd() { Close(); }
    CFd(CFd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    CFd& operator=(CFd&& other) noexcept {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    int get() const { return m_fd; }
    // Can be called again: after the first call the descriptor is -1, and nothing is closed twice.
    void Close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// The server's side: a socket listening on 127.0.0.1, port 0.
class CServer {
public:
    CServer() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // `length` goes in to bind and then in and out to getsockname, which writes the bound
        // address back into `address`.
        if (::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_fd.get(), 16) != 0 ||
            ::getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("the test server cannot listen");
        }
        m_port = ntohs(address.sin_port);
    }
    uint16_t Port() const { return m_port; }
    // The next connection the link makes; fails the test after 5 s without one.
    CFd Accept() {
        // poll first, so a connection that never comes fails the test after 5 s instead of
        // blocking accept for ever.
        pollfd wait{m_fd.get(), POLLIN, 0};
        if (::poll(&wait, 1, 5000) != 1) {
            ADD_FAILURE() << "the link made no connection";
            return CFd();
        }
        return CFd(::accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    CFd m_fd;
    uint16_t m_port = 0;
};

// Returns an empty CFd (-1) when the connection is refused. The destructor test uses that to show
// nothing is listening on the port any more.
CFd Connect(uint16_t port) {
    CFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return CFd();
    }
    return fd;
}

// Options that forward to this server. All other options are left at their defaults.
CLinkOptions To(const CServer& server) {
    CLinkOptions options;
    options.port = server.Port();
    return options;
}

// Seeded pseudo-random bytes. The same seed gives the same bytes, and each direction and
// connection uses its own seed, so a byte that is lost, repeated or moved fails the comparison.
std::string Bytes(std::size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// Sends everything; the errno of a failure, or 0.
int SendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a send on a reset connection return an error (EPIPE) instead of
        // raising SIGPIPE, which would end the test process. EINTR is retried.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        sent += static_cast<std::size_t>(n);
    }
    return 0;
}

struct CReceived {
    std::string bytes;
    int error = 0;  // 0 for an orderly end (FIN), the errno of a failure otherwise
    // Stays false when the time limit passed or poll failed while the connection was still open.
    bool ended = false;
};

// Reads until the peer ends the connection, or until `limit` passes.
CReceived Receive(int fd, std::chrono::milliseconds limit = 10s) {
    CReceived received;
    const Clock::time_point until = Clock::now() + limit;
    char buffer[64 * 1024];
    for (;;) {
        // The time left is worked out again on each turn, so `limit` bounds the whole reading, not
        // each wait.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd wait{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&wait, 1, static_cast<int>(left)) != 1) return received;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            received.bytes.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        // recv returning 0 is the peer's FIN, recorded as error 0. A negative return records
        // errno, e.g. ECONNRESET when the link resets the connection.
        received.error = n < 0 ? errno : 0;
        received.ended = true;
        return received;
    }
}

// Blocks with no time limit until at least `count` bytes arrive or the connection ends or fails.
// Because each recv takes up to 64 KiB, the result can exceed `count` when more was already
// waiting.
std::size_t ReceiveCount(int fd, std::size_t count) {
    std::string bytes;
    char buffer[64 * 1024];
    while (bytes.size() < count) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes.size();
}

// Converts a duration to fractional seconds for the timing checks.
double Seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// --- bytes intact --------------------------------------------------------------------------

struct IntactCase {
    // Bytes sent from client to server (up) and from server to client (down).
    std::size_t upSize;
    std::size_t downSize;
    // Bytes per second, as the rate test's expected time of size / rate shows.
    uint64_t rate;
    // Added in each direction: the round-trip test expects twice this per exchange.
    std::chrono::milliseconds delay;
};

// gtest prints parameters with this in failure messages.
void PrintTo(const IntactCase& c, std::ostream* out) {
    *out << c.upSize << " up, " << c.downSize << " down, rate " << c.rate << ", delay "
         << c.delay.count() << " ms";
}

class BreakingLinkIntact : public testing::TestWithParam<IntactCase> {};

// The client and the test server talk through the link at the same time in both directions, and
// each end must receive exactly what the other sent, ended by an orderly FIN.
TEST_P(BreakingLinkIntact, EveryByteArrivesInOrderBothWaysAndTheLogSaysSo) {
    const IntactCase& c = GetParam();
    CTempDir dir;
    const std::string up = Bytes(c.upSize, 1);
    const std::string down = Bytes(c.downSize, 2);
    CServer server;
    {
        CLinkOptions options = To(server);
        options.rate = c.rate;
        options.delay = c.delay;
        // The log is read only after the link is destroyed at the closing brace, and by then the
        // connection's summary line must be in it.
        options.strLogPath = dir / "link.log";
        CBreakingLink link(options);
        CFd client = Connect(link.Port());
        CFd served = server.Accept();
        // Both directions are sent on their own threads while both ends read. With megabytes each
        // way, sending one side at a time could fill the socket buffers and leave both sides
        // waiting.
        auto sendUp = std::async(std::launch::async, [&] {
            const int error = SendAll(client.get(), up);
            ::shutdown(client.get(), SHUT_WR);
            return error;
        });
        auto sendDown = std::async(std::launch::async, [&] {
            const int error = SendAll(served.get(), down);
            ::shutdown(served.get(), SHUT_WR);
            return error;
        });
        // The client side is read on its own thread, while this thread reads the server side.
        auto atClient = std::async(std::launch::async, [&] { return Receive(client.get()); });
        const CReceived atServer = Receive(served.get());
        const CReceived atClientEnd = atClient.get();
        EXPECT_EQ(sendUp.get(), 0);
        EXPECT_EQ(sendDown.get(), 0);
        ASSERT_TRUE(atServer.ended);
        EXPECT_EQ(atServer.error, 0);
        EXPECT_TRUE(atServer.bytes == up) << "the server got " << atServer.bytes.size();
        ASSERT_TRUE(atClientEnd.ended);
        EXPECT_EQ(atClientEnd.error, 0);
        EXPECT_TRUE(atClientEnd.bytes == down) << "the client got " << atClientEnd.bytes.size();
        // What the link counted as forwarded must equal what was sent, with no breaks.
        EXPECT_EQ(link.BytesUp(), c.upSize);
        EXPECT_EQ(link.BytesDown(), c.downSize);
        EXPECT_EQ(link.Breaks(), 0u);
    }
    const std::string log = ReadFile(dir / "link.log");
    EXPECT_NE(log.find("connection 1 from 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find(": up " + std::to_string(c.upSize) + " bytes, down " +
                       std::to_string(c.downSize) + " bytes, closed\n"),
              std::string::npos)
        << log;
}

// Cases: nothing either way, one byte each way, just over 64 KiB up, several MiB each way, and a
// case limited by both rate and delay (2 MiB up at 20,000,000 B/s is about 0.1 s).
INSTANTIATE_TEST_SUITE_P(Sizes, BreakingLinkIntact,
                         testing::Values(IntactCase{0, 0, 0, 0ms}, IntactCase{1, 1, 0, 0ms},
                                         IntactCase{65537, 1000, 0, 0ms},
                                         IntactCase{3 << 20, 5 << 20, 0, 0ms},
                                         IntactCase{2 << 20, 300000, 20000000, 20ms}));

// --- rate and delay ------------------------------------------------------------------------

struct RateCase {
    // `rate` is in bytes per second, `size` is the bytes uploaded.
    uint64_t rate;
    std::size_t size;
};

void PrintTo(const RateCase& c, std::ostream* out) {
    *out << c.size << " bytes at " << c.rate << " B/s";
}

class BreakingLinkRate : public testing::TestWithParam<RateCase> {};

TEST_P(BreakingLinkRate, TheUploadTakesItsSizeOverTheRate) {
    const RateCase& c = GetParam();
    CServer server;
    CLinkOptions options = To(server);
    options.rate = c.rate;
    CBreakingLink link(options);
    CFd client = Connect(link.Port());
    CFd served = server.Accept();
    const std::string up = Bytes(c.size, 3);
    const Clock::time_point start = Clock::now();
    auto sendUp = std::async(std::launch::async, [&] { return SendAll(client.get(), up); });
    // Timed at the server's end, because the client's send can finish while bytes are still queued
    // in the link.
    EXPECT_EQ(ReceiveCount(served.get(), c.size), c.size);
    const double took = Seconds(Clock::now() - start);
    EXPECT_EQ(sendUp.get(), 0);
    const double expected = static_cast<double>(c.size) / static_cast<double>(c.rate);
    EXPECT_GT(took, expected * 0.9);
    EXPECT_LT(took, expected * 1.1);
}

INSTANTIATE_TEST_SUITE_P(Rates, BreakingLinkRate,
                         testing::Values(RateCase{2000000, 1000000}, RateCase{5000000, 2000000},
                                         RateCase{20000000, 4000000}));

// One byte up and one back per round. With the delay added each way, each round must take at least
// twice the delay and less than 25 ms more. For 100 ms that means 0.200 to 0.225 s.
TEST(BreakingLink, TheDelayAddsTwiceItselfToARoundTrip) {
    for (const auto delay : {0ms, 30ms, 100ms}) {
        SCOPED_TRACE(delay.count());
        CServer server;
        CLinkOptions options = To(server);
        options.delay = delay;
        CBreakingLink link(options);
        CFd client = Connect(link.Port());
        CFd served = server.Accept();
        // Three rounds on the same connection, so the delay must apply to every exchange, not only
        // the first.
        for (int round = 0; round < 3; ++round) {
            const Clock::time_point start = Clock::now();
            ASSERT_EQ(SendAll(client.get(), "p"), 0);
            ASSERT_EQ(ReceiveCount(served.get(), 1), 1u);
            ASSERT_EQ(SendAll(served.get(), "q"), 0);
            ASSERT_EQ(ReceiveCount(client.get(), 1), 1u);
            const double took = Seconds(Clock::now() - start);
            const double twice = 2 * std::chrono::duration<double>(delay).count();
            EXPECT_GE(took, twice);
            EXPECT_LT(took, twice + 0.025);
        }
    }
}

// --- breaks --------------------------------------------------------------------------------

struct BreakCase {
    // Used only to name the instance.
    const char* name;
    // breakEvery, breakAfter and breaksAt each set one kind of break, and only one may be set at a
    // time. Their counts are up bytes across all connections, as the cases show.
    uint64_t breakEvery;
    uint64_t breakAfter;
    std::vector<uint64_t> breaksAt;
    // Per connection, one after the other: bytes the client offers, bytes the server gets,
    // and whether the connection is reset there.
    std::vector<std::size_t> offered;
    std::vector<std::size_t> received;
    std::vector<bool> reset;
};

void PrintTo(const BreakCase& c, std::ostream* out) {
    *out << c.name;
}

class BreakingLinkBreak : public testing::TestWithParam<BreakCase> {};

// For example, in "Every", with a break every 100000 bytes: connection 1 carries 60000 bytes;
// connection 2 is reset at 100000 in total, after 40000; connection 3 is reset at 200000, after
// 100000; connection 4 adds 30000 (230000 in total) and closes.
TEST_P(BreakingLinkBreak, TheConnectionCarryingTheBreakPointIsResetThere) {
    const BreakCase& c = GetParam();
    CTempDir dir;
    CServer server;
    CLinkOptions options = To(server);
    options.breakEvery = c.breakEvery;
    options.breakAfter = c.breakAfter;
    options.breaksAt = c.breaksAt;
    options.strLogPath = dir / "link.log";
    uint64_t breaks = 0;
    {
        CBreakingLink link(options);
        for (std::size_t i = 0; i < c.offered.size(); ++i) {
            SCOPED_TRACE(i);
            const std::string up = Bytes(c.offered[i], static_cast<uint32_t>(10 + i));
            CFd client = Connect(link.Port());
            CFd served = server.Accept();
            // The client shuts down its sending only after a complete send. A failed send means
            // the link already reset the connection.
            auto sendUp = std::async(std::launch::async, [&] {
                const int error = SendAll(client.get(), up);
                if (error == 0) ::shutdown(client.get(), SHUT_WR);
                return error;
            });
            const CReceived atServer = Receive(served.get());
            ASSERT_TRUE(atServer.ended);
            EXPECT_EQ(atServer.bytes.size(), c.received[i]);
            EXPECT_TRUE(atServer.bytes == up.substr(0, c.received[i]));
            // A reset shows at the server as ECONNRESET. Otherwise the server sees an orderly end.
            EXPECT_EQ(atServer.error, c.reset[i] ? ECONNRESET : 0);
            // The client learns it as well: its sending or its reading fails.
            if (!c.reset[i]) served.Close();
            const int sendError = sendUp.get();
            const CReceived atClient = Receive(client.get());
            EXPECT_TRUE(atClient.ended);
            // On a reset, the client's send or its read must fail. Otherwise both must succeed.
            EXPECT_EQ(sendError != 0 || atClient.error != 0, c.reset[i])
                << "send " << sendError << ", receive " << atClient.error;
        }
        // Read while the link is still alive. The log is read after the link is destroyed.
        breaks = link.Breaks();
    }
    uint64_t resets = 0;
    // The link must count exactly one break for each connection that was reset.
    for (bool reset : c.reset) resets += reset;
    EXPECT_EQ(breaks, resets);
    const std::string log = ReadFile(dir / "link.log");
    for (std::size_t i = 0; i < c.offered.size(); ++i) {
        const std::string line = "connection " + std::to_string(i + 1) + " from ";
        const std::size_t at = log.find(line);
        ASSERT_NE(at, std::string::npos) << log;
        // Takes the text from "connection N from" to the end of its line. That line must give the
        // bytes the server received as "up" and say "broken with a reset" or "closed".
        const std::string rest = log.substr(at, log.find('\n', at) - at);
        EXPECT_NE(rest.find("up " + std::to_string(c.received[i]) + " bytes"), std::string::npos)
            << rest;
        EXPECT_NE(rest.find(c.reset[i] ? "broken with a reset" : "closed"), std::string::npos)
            << rest;
    }
}

// In "After", one break at 100000 and no more, so connection 3 passes all 150000 bytes. In "At",
// the points 100000, 100020 and 300000 cut connection 1 at 100000, connection 2 after 20 of its 50
// bytes, and connection 4 after 49980 bytes (250000 + 49980). In "ExactlyAtTheEnd", connection 1
// is reset just as its 50000th byte arrives.
INSTANTIATE_TEST_SUITE_P(
    Counts, BreakingLinkBreak,
    testing::Values(BreakCase{"Every",
                              100000,
                              0,
                              {},
                              {60000, 150000, 150000, 30000},
                              {60000, 40000, 100000, 30000},
                              {false, true, true, false}},
                    BreakCase{"After",
                              0,
                              100000,
                              {},
                              {60000, 150000, 150000},
                              {60000, 40000, 150000},
                              {false, true, false}},
                    BreakCase{"At",
                              0,
                              0,
                              {100000, 100020, 300000},
                              {150000, 50, 150000, 150000},
                              {100000, 20, 150000, 49980},
                              {true, true, false, true}},
                    BreakCase{
                        "ExactlyAtTheEnd", 50000, 0, {}, {50000, 10}, {50000, 10}, {true, false}}),
    [](const testing::TestParamInfo<BreakCase>& param) { return param.param.name; });

// The break points of a random link, found by uploading through it connection after
// connection until `total` bytes are through.
std::vector<uint64_t> RandomBreakPoints(uint64_t mean, uint64_t seed, std::size_t total) {
    CServer server;
    CLinkOptions options = To(server);
    options.breakRandomMean = mean;
    options.seed = seed;
    CBreakingLink link(options);
    std::vector<uint64_t> points;
    uint64_t through = 0;
    const std::string up = Bytes(total, 4);
    // Each connection uploads the rest of the data from `through`. A reset ends a connection at a
    // break point, so the running total at that moment is that break point.
    while (through < total) {
        CFd client = Connect(link.Port());
        CFd served = server.Accept();
        auto sendUp = std::async(std::launch::async, [&] {
            const int error = SendAll(client.get(), up.substr(through));
            if (error == 0) ::shutdown(client.get(), SHUT_WR);
            return error;
        });
        const CReceived atServer = Receive(served.get());
        sendUp.get();
        // Stops when a connection did not end in time or carried no bytes, so the loop cannot run
        // for ever.
        if (!atServer.ended || atServer.bytes.empty()) break;
        through += atServer.bytes.size();
        // A connection that ends without a reset carried everything left, so `through` reaches
        // `total` and the loop ends.
        if (atServer.error == ECONNRESET) points.push_back(through);
    }
    EXPECT_EQ(link.Breaks(), points.size());
    return points;
}

// The same seed must give the same break points and another seed different ones. The average gap,
// the last point divided by the number of points, must lie within a factor of two of the mean:
// with 2,000,000 bytes and a mean of 50000, between 25000 and 100000.
TEST(BreakingLink, RandomBreaksFollowTheSeedAndTheMean) {
    const std::vector<uint64_t> first = RandomBreakPoints(50000, 7, 2000000);
    ASSERT_GE(first.size(), 10u);
    EXPECT_EQ(RandomBreakPoints(50000, 7, 2000000), first);
    EXPECT_NE(RandomBreakPoints(50000, 8, 2000000), first);
    const double mean = static_cast<double>(first.back()) / static_cast<double>(first.size());
    EXPECT_GT(mean, 25000);
    EXPECT_LT(mean, 100000);
}

// True when nothing arrives on `fd` and it is not ended for `time`.
bool Silent(int fd, std::chrono::milliseconds time) {
    // POLLRDHUP makes the peer's shutdown or close count as activity too, so poll returns 0 only
    // when the whole time passes with nothing at all.
    pollfd wait{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&wait, 1, static_cast<int>(time.count())) == 0;
}

// With `stall`, the link reaches the break at 100000 bytes and stops forwarding without resetting.
// It keeps both connections open until the client leaves.
TEST(BreakingLink, AStallForwardsNothingMoreAndKeepsTheConnectionUntilTheClientGoes) {
    CTempDir dir;
    CServer server;
    CLinkOptions options = To(server);
    options.breakEvery = 100000;
    options.stall = true;
    options.strLogPath = dir / "link.log";
    {
        CBreakingLink link(options);
        CFd client = Connect(link.Port());
        CFd served = server.Accept();
        const std::string up = Bytes(120000, 5);
        auto sendUp = std::async(std::launch::async, [&] { return SendAll(client.get(), up); });
        // The client sends 120000 bytes, but only the first 100000 may reach the server.
        EXPECT_EQ(ReceiveCount(served.get(), 100000), 100000u);
        // The stall comes once the server has taken those bytes; an answer after it stays.
        const Clock::time_point until = Clock::now() + 5s;
        while (link.Breaks() == 0 && Clock::now() < until) std::this_thread::sleep_for(1ms);
        // The server's answer is sent after the stall, so it must not be forwarded: BytesDown
        // stays 0.
        EXPECT_EQ(SendAll(served.get(), "answer"), 0);
        EXPECT_TRUE(Silent(served.get(), 400ms)) << "the server got more or lost the connection";
        EXPECT_TRUE(Silent(client.get(), 100ms)) << "the client got an answer or an end";
        EXPECT_EQ(link.BytesUp(), 100000u);
        EXPECT_EQ(link.BytesDown(), 0u);
        EXPECT_EQ(link.Breaks(), 1u);
        // The client gives up: then the link lets go of the server too.
        EXPECT_EQ(sendUp.get(), 0);
        client.Close();
        // Once the client closes, the server must see the end within 5 s, with no further bytes.
        const CReceived atServer = Receive(served.get(), 5s);
        EXPECT_TRUE(atServer.ended);
        EXPECT_TRUE(atServer.bytes.empty());
    }
    EXPECT_NE(ReadFile(dir / "link.log")
                  .find("up 100000 bytes, down 0 bytes, stalled, then the client went away"),
              std::string::npos);
}

// --- its end and its failures --------------------------------------------------------------

TEST(BreakingLink, ItsDestructorEndsOpenConnectionsAndStopsListening) {
    CServer server;
    CLinkOptions options = To(server);
    // A 200 ms delay and a 1,000,000 B/s rate keep the 500000 bytes sent below in flight for about
    // half a second. The link is destroyed while it still holds data in both directions.
    options.delay = 200ms;
    options.rate = 1000000;
    // Held in an optional so the link can be destroyed mid-test with reset(), and the destruction
    // timed.
    std::optional<CBreakingLink> link(std::in_place, options);
    const uint16_t port = link->Port();
    CFd clients[2];
    CFd served[2];
    for (int i = 0; i < 2; ++i) {
        clients[i] = Connect(port);
        served[i] = server.Accept();
    }
    // One with bytes on their way both ways, one idle.
    ASSERT_EQ(SendAll(clients[0].get(), Bytes(500000, 6)), 0);
    ASSERT_EQ(SendAll(served[0].get(), "answer"), 0);
    const Clock::time_point start = Clock::now();
    link.reset();
    // Destruction must not wait for the bytes in flight to drain: it must take less than 0.5 s.
    EXPECT_LT(Seconds(Clock::now() - start), 0.5);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // Both ends of both connections, the busy one and the idle one, must see their connection
        // end.
        EXPECT_TRUE(Receive(clients[i].get(), 2s).ended);
        EXPECT_TRUE(Receive(served[i].get(), 2s).ended);
    }
    // Nothing listens on the link's port any more, so Connect returns an empty CFd.
    EXPECT_EQ(Connect(port).get(), -1);
}

// The port had a listener that was closed at the end of the inner block, so the link's connection
// to it is refused.
TEST(BreakingLink, AConnectionToAServerThatIsNotThereIsReset) {
    CTempDir dir;
    uint16_t closedPort = 0;
    {
        CServer gone;
        closedPort = gone.Port();
    }
    CLinkOptions options;
    options.port = closedPort;
    options.strLogPath = dir / "link.log";
    {
        CBreakingLink link(options);
        CFd client = Connect(link.Port());
        const CReceived atClient = Receive(client.get(), 5s);
        EXPECT_TRUE(atClient.ended);
        // The link passes the refusal on to the client as a reset, not an orderly FIN.
        EXPECT_EQ(atClient.error, ECONNRESET);
    }
    // The log records the refusal followed by the system's text for the error.
    EXPECT_NE(ReadFile(dir / "link.log").find("the server refused: Connection refused"),
              std::string::npos);
}

// Each bad option set must make the constructor throw a std::runtime_error whose text contains the
// reason. A constructor that returns adds a failure instead.
TEST(BreakingLink, BadOptionsAreRefusedWithTheirReason) {
    CTempDir dir;
    struct Case {
        CLinkOptions options;
        const char* reason;
    };
    // Default options, with no port set, which is refused. The other two cases set port 1 so that
    // only their own fault is refused: two kinds of break at once, or a log in a directory that
    // does not exist.
    CLinkOptions noPort;
    CLinkOptions twoKinds;
    twoKinds.port = 1;
    twoKinds.breakEvery = 10;
    twoKinds.breakAfter = 10;
    CLinkOptions badLog;
    badLog.port = 1;
    badLog.strLogPath = dir / "missing/link.log";
    for (const Case& c :
         {Case{noPort, "no port to forward to"}, Case{twoKinds, "only one kind of break at a time"},
          Case{badLog, "cannot open"}}) {
        try {
            CBreakingLink link(c.options);
            ADD_FAILURE() << "no error for " << c.reason;
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
        }
    }
}

}  // namespace
