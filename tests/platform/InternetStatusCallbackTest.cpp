// InternetSetStatusCallback: each step reported for handles with a context, and the
// callback each new handle takes from its parent.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "InternetTestSupport.h"

namespace {

// Checks, for four pairs of connection and request contexts, that one upload and its answer report
// each step to the session's callback in a fixed order, and only for handles whose context is not
// zero. The expected events are built after the client is gone, from the handles it had. They are
// compared with g_events, which the fixture clears, first as a list of statuses and then field by
// field. A second test shows that a handle takes the callback its parent has at the moment it is
// created. A connection made under RecordA and then given RecordB passes RecordB on to its
// request, and removing the session's callback afterwards changes neither.
struct ContextCase {
    uintptr_t connectContext;
    uintptr_t requestContext;
};

class StatusCallbackTest : public ::testing::TestWithParam<ContextCase> {
protected:
    void SetUp() override { g_events.clear(); }
};

TEST_P(StatusCallbackTest, ReportsEachStepForHandlesWithAContextOnly) {
    const ContextCase& c = GetParam();
    // The script is a lambda without captures, so the flag is static; it is set back to false
    // because a static keeps its value from one parameter run to the next.
    static std::atomic<bool> bodyMaySend;
    bodyMaySend = false;
    CRawHttpServer server([](CConnection& conn) {
        // The body follows only once the client has read the head, so that the body's
        // arrival is a receive of its own.
        if (conn.ReadRequest() && conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n") &&
            conn.WaitFor(bodyMaySend) && conn.Send("0123456789"))
            conn.WaitForPeerClose();
    });
    const std::string body = MakeBytes(2920);
    // 17 bytes of status line, 20 of "Content-Length: 10" with its CRLF and 2 for the blank line
    // make 39.
    constexpr uint32_t kAnswerHeadSize = 39;  // the answer's head, sent on its own
    std::vector<StatusEvent> expected;
    HINTERNET connect = nullptr;
    HINTERNET request = nullptr;
    {
        CClient client(server.HostAndPort(), c.connectContext, c.requestContext);
        connect = client.connect;
        request = client.request;
        client.AddHeaders(CClient::UploadHeaders(body.size()));
        ASSERT_TRUE(client.SendRequest(body.size())) << GetLastError();
        // 2920 bytes in blocks of 1460 are written as 1460, 1460 and 0, which gives the three
        // SENDING/SENT pairs of the loop below.
        ASSERT_TRUE(client.WriteBody(body, 1460));
        ASSERT_TRUE(HttpEndRequestA(client.request, nullptr, 0, 0)) << GetLastError();
        // The server may send the body only now, so head and body arrive as two separate receives.
        bodyMaySend = true;
        char answer[500];
        uint32_t read = 0;
        ASSERT_TRUE(InternetReadFile(client.request, answer, 499, &read));
        EXPECT_EQ(std::string(answer, read), "0123456789");
        ASSERT_TRUE(InternetReadFile(client.request, answer, 499, &read));
        EXPECT_EQ(read, 0u);
        // The connection is closed while the session is still open, which gives its closing events
        // a fixed place; the session is nulled so CClient's destructor does not close it again.
        ASSERT_TRUE(InternetCloseHandle(client.connect));
        ASSERT_TRUE(InternetCloseHandle(client.session));
        client.session = nullptr;
    }
    const std::string address = server.HostAndPort();
    const uint32_t headSize = static_cast<uint32_t>(UploadHead(body.size()).size());
    auto add = [&](HINTERNET h, uintptr_t context, uint32_t status, std::string text = {},
                   uint32_t number = 0, HINTERNET about = nullptr) {
        // A handle with context zero is expected to report nothing, so its events are left out;
        // with {0, 0} the list stays empty.
        if (context != 0)
            expected.push_back({'A', h, context, status, std::move(text), number, about});
    };
    const uintptr_t cc = c.connectContext;
    const uintptr_t rc = c.requestContext;
    add(connect, cc, INTERNET_STATUS_HANDLE_CREATED, {}, 0, connect);
    add(request, rc, INTERNET_STATUS_HANDLE_CREATED, {}, 0, request);
    add(request, rc, INTERNET_STATUS_RESOLVING_NAME, "127.0.0.1");
    add(request, rc, INTERNET_STATUS_NAME_RESOLVED, "127.0.0.1");
    add(request, rc, INTERNET_STATUS_CONNECTING_TO_SERVER, address);
    add(request, rc, INTERNET_STATUS_CONNECTED_TO_SERVER, address);
    add(request, rc, INTERNET_STATUS_SENDING_REQUEST);
    // The first SENT counts only the head, since SendRequest carried no body.
    add(request, rc, INTERNET_STATUS_REQUEST_SENT, {}, headSize);
    for (uint32_t block : {1460u, 1460u, 0u}) {
        add(request, rc, INTERNET_STATUS_SENDING_REQUEST);
        add(request, rc, INTERNET_STATUS_REQUEST_SENT, {}, block);
    }
    add(request, rc, INTERNET_STATUS_RECEIVING_RESPONSE);
    add(request, rc, INTERNET_STATUS_RESPONSE_RECEIVED, {}, kAnswerHeadSize);
    add(request, rc, INTERNET_STATUS_RECEIVING_RESPONSE);
    add(request, rc, INTERNET_STATUS_RESPONSE_RECEIVED, {}, 10);
    add(request, rc, INTERNET_STATUS_HANDLE_CLOSING, {}, 0, request);
    add(connect, cc, INTERNET_STATUS_CLOSING_CONNECTION);
    add(connect, cc, INTERNET_STATUS_CONNECTION_CLOSED);
    add(connect, cc, INTERNET_STATUS_HANDLE_CLOSING, {}, 0, connect);

    // The statuses are compared first, in order. That also makes both lists the same length before
    // the loop indexes them together.
    ASSERT_EQ(Statuses(g_events), Statuses(expected));
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(g_events[i], expected[i]) << "event " << i << ", status " << expected[i].status;
}

INSTANTIATE_TEST_SUITE_P(Contexts, StatusCallbackTest,
                         ::testing::Values(ContextCase{0x5eed, 0x5eed}, ContextCase{0, 0},
                                           ContextCase{7, 0}, ContextCase{0, 9}));

TEST_F(InternetTest, CallbackIsTakenFromTheParentWhenAHandleIsCreated) {
    CRawHttpServer server(Answering(Answer("")));
    HINTERNET session = InternetOpenA("agent", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(InternetSetStatusCallback(session, RecordA), nullptr);
    EXPECT_EQ(InternetSetStatusCallback(session, RecordA), RecordA);
    HINTERNET connect = InternetConnectA(session, server.HostAndPort().c_str(), 0, nullptr, nullptr,
                                         INTERNET_SERVICE_HTTP, 0, 1);
    EXPECT_EQ(InternetSetStatusCallback(connect, RecordB), RecordA);
    HINTERNET request = HttpOpenRequestA(connect, "POST", "/", nullptr, nullptr, nullptr, 0, 2);
    // Removing the session's callback later changes nothing for handles made before.
    EXPECT_EQ(InternetSetStatusCallback(session, nullptr), RecordA);
    ASSERT_TRUE(InternetCloseHandle(session));

    const std::vector<StatusEvent> expected = {
        {'A', connect, 1, INTERNET_STATUS_HANDLE_CREATED, {}, 0, connect},
        {'B', request, 2, INTERNET_STATUS_HANDLE_CREATED, {}, 0, request},
        {'B', request, 2, INTERNET_STATUS_HANDLE_CLOSING, {}, 0, request},
        {'B', connect, 1, INTERNET_STATUS_CLOSING_CONNECTION, {}, 0, nullptr},
        {'B', connect, 1, INTERNET_STATUS_CONNECTION_CLOSED, {}, 0, nullptr},
        {'B', connect, 1, INTERNET_STATUS_HANDLE_CLOSING, {}, 0, connect},
    };
    EXPECT_EQ(g_events, expected);
}

}  // namespace
