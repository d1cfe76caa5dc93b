// InternetConnectA and connecting: server names, ports and services, and a send that cannot
// connect.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>
#include "InternetTestSupport.h"

namespace {

// A port on 127.0.0.1 where nothing listens (bound once, then released).
uint16_t ClosedPort() {
    // The address is zeroed, so sin_port is 0 and bind lets the kernel choose a free loopback
    // port. getsockname then reads that port back into address.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Closing releases the port, so a connection to it is refused at once instead of waiting for a
    // time-out.
    close(fd);
    // sin_port is in network byte order and is returned in host order.
    return ntohs(address.sin_port);
}

// A listener on 127.0.0.1 whose accept queue is full: it never accepts, its queue of one is
// taken by a first connection, so the kernel drops further connection attempts unanswered.
class CFullListener {
public:
    // Builds a listener that never accepts, then fills its accept queue with m_filler's
    // connection. Port() then names a port whose later connection attempts get no answer.
    CFullListener() {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // A backlog of 0 leaves room for the single connection that m_filler makes below and for
        // no more.
        EXPECT_EQ(listen(m_listen, 0), 0);
        EXPECT_EQ(getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length), 0);
        m_port = ntohs(address.sin_port);
        m_filler = socket(AF_INET, SOCK_STREAM, 0);
        // This connect completes although nothing accepts, because the kernel finishes the
        // handshake for a connection still in the queue.
        EXPECT_EQ(connect(m_filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    // Closes the filler first and then the listener, so the queue stays full for the whole life of
    // the object.
    ~CFullListener() {
        close(m_filler);
        close(m_listen);
    }
    // Copies are deleted because a copy's destructor would close the same two descriptors a second
    // time.
    CFullListener(const CFullListener&) = delete;
    CFullListener& operator=(const CFullListener&) = delete;
    uint16_t Port() const { return m_port; }

private:
    // Listening descriptor, never accepted from.
    int m_listen = -1;
    // Client descriptor whose pending connection takes the listener's only queue place.
    int m_filler = -1;
    uint16_t m_port = 0;
};

// One way for SendRequest to fail: the last-error number it must give, the status events reported
// before it fails, and whether it must first wait for the short time-out.
struct ConnectFailureCase {
    const char* name;
    uint32_t error;
    std::vector<uint32_t> statuses;  // reported before the failure
    bool waitsForTimeout;
};

class ConnectFailureTest : public ::testing::TestWithParam<ConnectFailureCase> {
protected:
    // Each case starts with no status events left over from the one before.
    void SetUp() override { g_events.clear(); }
};

TEST_P(ConnectFailureTest, SendFailsWithItsNumber) {
    const ConnectFailureCase& c = GetParam();
    // The full listener is built in every case, but its port is used only for the time-out case.
    CFullListener full;
    std::string server;
    if (c.error == ERROR_INTERNET_CANNOT_CONNECT)
        server = "127.0.0.1:" + std::to_string(ClosedPort());
    else if (c.error == ERROR_INTERNET_NAME_NOT_RESOLVED)
        server = "print-service.invalid";
    else
        server = "127.0.0.1:" + std::to_string(full.Port());
    CClient client(server, 1, 1);
    client.AddHeaders(CClient::UploadHeaders(0));
    // The events are cleared again after the client is built, so Statuses compares only what
    // SendRequest reported.
    g_events.clear();
    const auto start = Clock::now();
    EXPECT_FALSE(client.SendRequest(0));
    EXPECT_EQ(GetLastError(), c.error);
    const long long elapsed = MillisecondsSince(start);
    if (c.waitsForTimeout) {
        // 20 ms below the short time-out allows for timer slack. Without a lower bound, an early
        // failure would pass as a time-out.
        EXPECT_GE(elapsed, static_cast<long long>(kShortTimeoutMs) - 20);
    }
    EXPECT_LT(elapsed, 5000);
    EXPECT_EQ(Statuses(g_events), c.statuses);
    // Nothing was sent, so there is nothing to write or end.
    uint32_t written = 9;
    EXPECT_FALSE(InternetWriteFile(client.request, "x", 1, &written));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    EXPECT_EQ(written, 0u);
    EXPECT_FALSE(HttpEndRequestA(client.request, nullptr, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_STATE);
}

// In both Refused and NoAnswerToConnecting, the name resolves and connecting starts before the
// failure. NameNotResolved stops after the first event, and only the time-out case has to wait.
INSTANTIATE_TEST_SUITE_P(
    Connecting, ConnectFailureTest,
    ::testing::Values(
        ConnectFailureCase{"Refused",
                           ERROR_INTERNET_CANNOT_CONNECT,
                           {INTERNET_STATUS_RESOLVING_NAME, INTERNET_STATUS_NAME_RESOLVED,
                            INTERNET_STATUS_CONNECTING_TO_SERVER},
                           false},
        ConnectFailureCase{"NameNotResolved",
                           ERROR_INTERNET_NAME_NOT_RESOLVED,
                           {INTERNET_STATUS_RESOLVING_NAME},
                           false},
        ConnectFailureCase{"NoAnswerToConnecting",
                           ERROR_INTERNET_TIMEOUT,
                           {INTERNET_STATUS_RESOLVING_NAME, INTERNET_STATUS_NAME_RESOLVED,
                            INTERNET_STATUS_CONNECTING_TO_SERVER},
                           true}),
    [](const auto& test) { return std::string(test.param.name); });

// The first two cases both connect to the server's port although the port argument is 1 or 0. The
// third case gives no port in the name, so the argument is used.
TEST_F(InternetTest, PortInTheServerNameWinsOverThePortArgument) {
    CRawHttpServer server(Answering(Answer("here")));
    const std::string port = std::to_string(server.Port());
    struct Case {
        std::string name;
        uint16_t port;
    };
    for (const Case& c : {Case{"127.0.0.1:" + port, 1}, Case{"127.0.0.1:" + port, 0},
                          Case{"127.0.0.1", server.Port()}}) {
        SCOPED_TRACE(c.name + " port " + std::to_string(c.port));
        g_events.clear();
        CClient client(c.name, 1, 1, c.port);
        ASSERT_TRUE(client.Upload("")) << GetLastError();
        EXPECT_EQ(client.ReadAll(499), "here");
        ASSERT_GE(g_events.size(), 5u);
        // The events are cleared before the client is built, so the connecting event is the fifth
        // one here. Its text shows the host and port that were actually used.
        EXPECT_EQ(g_events[4].status, INTERNET_STATUS_CONNECTING_TO_SERVER);
        EXPECT_EQ(g_events[4].text, "127.0.0.1:" + port);
    }
}

TEST_F(InternetTest, PortZeroMeansTheHttpPort) {
    // INTERNET_INVALID_PORT_NUMBER is passed as the port, and per the test name this is port 0.
    CClient client("127.0.0.1", 1, 1, INTERNET_INVALID_PORT_NUMBER);
    g_events.clear();
    // The result is not checked, because port 80 may or may not have a listener. Only the chosen
    // address matters.
    client.SendRequest(0);  // whatever listens on port 80, if anything
    ASSERT_GE(g_events.size(), 3u);
    // The events are cleared after construction, so this is the third event, after resolving the
    // name and the name being resolved, as in the Refused case.
    EXPECT_EQ(g_events[2].status, INTERNET_STATUS_CONNECTING_TO_SERVER);
    EXPECT_EQ(g_events[2].text, "127.0.0.1:80");
}

TEST_F(InternetTest, BadServerNamesAndServicesAreRefused) {
    HINTERNET session = InternetOpenA("agent", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    // Refused names: empty, an empty port, port 0, a port above 65535, a non-digit port, a
    // negative port, an unclosed bracket, text after a bracket, a bracket with an empty port, a
    // space, and a tab.
    for (const char* name : {"", "host:", "host:0", "host:65536", "host:12a", "host:-1", "[::1",
                             "[::1]x", "[::1]:", "ho st", "tab\there"}) {
        SetLastError(0);
        EXPECT_EQ(InternetConnectA(session, name, 0, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0),
                  nullptr)
            << name;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << name;
    }
    EXPECT_EQ(InternetConnectA(session, nullptr, 0, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0),
              nullptr);
    // Service 1 is refused as well. Only INTERNET_SERVICE_HTTP is accepted among the services
    // tried.
    EXPECT_EQ(InternetConnectA(session, "host", 0, nullptr, nullptr, 1 /* ftp */, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Accepted names include a bare IPv6 address without brackets and the highest port, 65535.
    for (const char* name :
         {"host", "host:8080", "[::1]", "[::1]:8080", "::1", "192.0.2.1:65535"}) {
        HINTERNET connect =
            InternetConnectA(session, name, 0, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
        EXPECT_NE(connect, nullptr) << name;
    }
    EXPECT_TRUE(InternetCloseHandle(session));
}

}  // namespace
