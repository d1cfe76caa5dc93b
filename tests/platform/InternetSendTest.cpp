// HttpSendRequestExA, InternetWriteFile and HttpEndRequestA: the bytes on the wire, sending
// again, and a server that stops reading or answers before the body.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "InternetTestSupport.h"

namespace {

// ---------------------------------------------------------------------------------------
// The request on the wire.

struct BodyCase {
    const char* name;
    std::size_t size;
    std::size_t block;  // bytes per InternetWriteFile
};

class RequestBytesTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(RequestBytesTest, ServerReceivesRequestLineAddedHeadersAndBodyExactly) {
    const BodyCase& c = GetParam();
    CRawHttpServer server(Answering(Answer("ok")));
    CClient client(server.HostAndPort());
    const std::string body = MakeBytes(c.size);

    ASSERT_TRUE(client.Upload(body, c.block)) << GetLastError();
    EXPECT_EQ(client.ReadAll(499), "ok");

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].size(), UploadHead(c.size).size() + c.size);
    EXPECT_TRUE(requests[0] == UploadHead(c.size) + body)
        << "head as received:\n"
        << requests[0].substr(0, UploadHead(c.size).size());
}

INSTANTIATE_TEST_SUITE_P(Bodies, RequestBytesTest,
                         ::testing::Values(BodyCase{"Empty", 0, 1460}, BodyCase{"OneByte", 1, 1460},
                                           BodyCase{"OneBlock", 1460, 1460},
                                           BodyCase{"BlockAndOne", 1461, 1460},
                                           BodyCase{"TwoBlocksAndEmptyWrite", 2920, 1460},
                                           BodyCase{"ManyBlocksPastTheGatherBuffer", 200000, 1460},
                                           BodyCase{"OneLargeWrite", 3000001, 3000001},
                                           BodyCase{"WritesAcrossBufferEdges", 700000, 65535}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(InternetTest, SendingAgainOnTheSameRequestStartsOverOnANewConnection) {
    CRawHttpServer server(Answering(Answer("one")));
    CClient client(server.HostAndPort());
    ASSERT_TRUE(client.Upload("first body"));
    EXPECT_EQ(client.ReadAll(100), "one");
    ASSERT_TRUE(client.SendRequest(10));
    ASSERT_TRUE(client.WriteBody("2nd body!!", 1460));
    ASSERT_TRUE(HttpEndRequestA(client.request, nullptr, 0, 0)) << GetLastError();
    EXPECT_EQ(client.ReadAll(100), "one");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(server.Connections(), 2);
    EXPECT_EQ(requests[0], UploadHead(10) + "first body");
    // The added header lines stay with the request and go out again.
    EXPECT_EQ(requests[1], UploadHead(10) + "2nd body!!");
}

TEST_F(InternetTest, WritingToAServerThatReadsNothingTimesOut) {
    CRawHttpServer server([](CConnection& conn) {
        while (conn.Pause(milliseconds(50))) {
        }
    });
    CClient client(server.HostAndPort());
    ASSERT_TRUE(client.SendRequest(0));
    const std::string block = MakeBytes(1460);
    bool failed = false;
    Clock::time_point failedAt;
    const auto start = Clock::now();
    for (uint64_t total = 0; total < (1ull << 30); total += block.size()) {
        const auto before = Clock::now();
        uint32_t written = 0;
        if (!InternetWriteFile(client.request, block.data(), 1460, &written)) {
            failed = true;
            failedAt = before;
            break;
        }
    }
    ASSERT_TRUE(failed);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
    const auto lastCall = std::chrono::duration_cast<milliseconds>(Clock::now() - failedAt).count();
    EXPECT_GE(lastCall, static_cast<long long>(kShortTimeoutMs) - 20);
    EXPECT_LT(MillisecondsSince(start), 10000);
}

// A server that answers before it has the body and then stops reading: the write fails with
// its own error, and HttpEndRequestA then delivers the answer that came first. A server that
// only closes leaves nothing: HttpEndRequestA fails as after any failed write.
TEST_F(InternetTest, AnAnswerBeforeTheBodyIsDeliveredAfterTheWriteFails) {
    const std::string refusal =
        "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
        "\r\ntoo large";
    // The write's error depends on when the close reaches a write that waits for room: on a
    // busy machine the short send time-out may come first.
    const std::vector<uint32_t> lost = {ERROR_INTERNET_CONNECTION_RESET,
                                        ERROR_INTERNET_CONNECTION_ABORTED, ERROR_INTERNET_TIMEOUT};
    const struct {
        const char* name;
        bool answers;
        std::function<void(CConnection&)> close;
        std::vector<uint32_t> writeErrors;
    } cases[] = {
        {"answer, close", true, [](CConnection& c) { c.Close(); }, lost},
        {"answer, reset", true, [](CConnection& c) { c.Reset(); }, lost},
        {"answer, no more reading",
         true,
         [](CConnection& c) {
             while (c.Pause(milliseconds(50))) {
             }
         },
         {ERROR_INTERNET_TIMEOUT}},
        {"no answer, reset", false, [](CConnection& c) { c.Reset(); }, lost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CRawHttpServer server([&](CConnection& conn) {
            if (!conn.ReadHead()) return;
            if (c.answers && !conn.Send(refusal)) return;
            c.close(conn);
        });
        CClient client(server.HostAndPort());
        const uint64_t total = 1ull << 30;
        client.AddHeaders(CClient::UploadHeaders(total));
        ASSERT_TRUE(client.SendRequest(total));
        const std::string block = MakeBytes(64 * 1024);
        uint32_t written = 0;
        uint64_t sent = 0;
        while (sent < total && InternetWriteFile(client.request, block.data(),
                                                 static_cast<uint32_t>(block.size()), &written))
            sent += written;
        ASSERT_LT(sent, total);
        const uint32_t writeError = GetLastError();
        EXPECT_NE(std::find(c.writeErrors.begin(), c.writeErrors.end(), writeError),
                  c.writeErrors.end())
            << writeError;
        EXPECT_FALSE(InternetWriteFile(client.request, block.data(), 1, &written));
        EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        if (!c.answers) {
            EXPECT_FALSE(HttpEndRequestA(client.request, nullptr, 0, 0));
            EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_STATE);
            continue;
        }
        ASSERT_TRUE(HttpEndRequestA(client.request, nullptr, 0, 0)) << GetLastError();
        uint32_t status = 0;
        uint32_t length = sizeof status;
        ASSERT_TRUE(HttpQueryInfoA(client.request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER,
                                   &status, &length, nullptr));
        EXPECT_EQ(status, 413u);
        EXPECT_EQ(client.ReadAll(100), "too large");
    }
}

// Interim answers come while the body is still going up (a service that offers to resume
// the upload says so at once) and before the final answer: each is reported with its head,
// and the final answer and its byte count are as without them.
TEST_F(InternetTest, InterimAnswersAreReportedWhileTheBodyGoesAndBeforeTheAnswer) {
    const std::string interim =
        "HTTP/1.1 104 Upload Resumption Supported\r\nLocation: /uploads/1\r\n\r\n";
    const std::string final = Answer("ok");
    const std::string body = MakeBytes(1 << 20);
    std::atomic<bool> interimSent{false};
    CRawHttpServer server([&](CConnection& c) {
        if (!c.ReadHead() || !c.Send(interim)) return;
        interimSent = true;
        if (c.Skip(body.size()) && c.Send("HTTP/1.1 100 Continue\r\n\r\n" + final))
            c.WaitForPeerClose();
    });
    CClient client(server.HostAndPort(), 0, 1);
    client.AddHeaders(CClient::UploadHeaders(body.size()));
    ASSERT_TRUE(client.SendRequest(body.size()));
    const std::size_t block = 64 * 1024;
    for (std::size_t at = 0; at < body.size(); at += block) {
        if (at == block) {
            while (!interimSent) std::this_thread::sleep_for(milliseconds(5));
            std::this_thread::sleep_for(milliseconds(50));
        }
        uint32_t written = 0;
        ASSERT_TRUE(InternetWriteFile(client.request, body.data() + at, block, &written));
    }
    ASSERT_TRUE(HttpEndRequestA(client.request, nullptr, 0, 0)) << GetLastError();
    char answer[16];
    uint32_t read = 0;
    ASSERT_TRUE(InternetReadFile(client.request, answer, sizeof answer, &read));
    EXPECT_EQ(std::string(answer, read), "ok");

    std::vector<std::string> interims;
    std::size_t firstInterim = g_events.size(), lastSent = 0, received = 0;
    uint32_t headBytes = 0;
    for (std::size_t i = 0; i < g_events.size(); ++i) {
        const StatusEvent& e = g_events[i];
        if (e.status == INTERNET_STATUS_INTERMEDIATE_RESPONSE) {
            interims.push_back(e.text);
            firstInterim = std::min(firstInterim, i);
        }
        if (e.status == INTERNET_STATUS_REQUEST_SENT) lastSent = i;
        if (e.status == INTERNET_STATUS_RESPONSE_RECEIVED && received++ == 0) headBytes = e.number;
    }
    EXPECT_EQ(interims, (std::vector<std::string>{
                            "HTTP/1.1 104 Upload Resumption Supported\r\nLocation: /uploads/1\r\n",
                            "HTTP/1.1 100 Continue\r\n"}));
    EXPECT_LT(firstInterim, lastSent) << "the 104 is reported while the body goes";
    // The bytes that came after the body count for the answer's head, even when they were
    // taken with the body's last send.
    EXPECT_GE(headBytes, final.size() - 2);
}

}  // namespace
