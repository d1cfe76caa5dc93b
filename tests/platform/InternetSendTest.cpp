// HttpSendRequestExA, InternetWriteFile and HttpEndRequestA: the bytes on the wire, sending
// again, and a server that stops reading or answers before the body.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "InternetTestSupport.h"
#include "platform/LastError.h"
#include "support/TempDir.h"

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

// ---------------------------------------------------------------------------------------
// Body bytes from a file.

// A file holding `bytes`, open for reading while the object lives.
struct CBodyOnDisk {
    CTempDir dir;
    int fd = -1;
    explicit CBodyOnDisk(const std::string& bytes) {
        WriteFile(dir / "body", bytes);
        fd = ::open((dir / "body").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
    }
    ~CBodyOnDisk() { ::close(fd); }
    CBodyOnDisk(const CBodyOnDisk&) = delete;
    CBodyOnDisk& operator=(const CBodyOnDisk&) = delete;
};

// Writes from memory and from the file mix in any order and size: the server receives the
// body exactly, and each write is reported as a write from memory is.
TEST_F(InternetTest, BytesFromAFileGoOnTheWireAsFromMemory) {
    struct Write {
        bool fromFile;
        std::size_t size;
    };
    const std::vector<std::vector<Write>> cases = {
        {{true, 1}},
        {{false, 100}, {true, 1460}, {false, 1}},
        {{false, 65535}, {true, 65537}, {false, 2}, {true, 3000001}},  // around the gathering
        {{true, 0}, {true, 2 * 1024 * 1024 + 7}, {false, 1460}},       // past a socket write
    };
    for (const std::vector<Write>& writes : cases) {
        std::size_t size = 0;
        for (const Write& w : writes) size += w.size;
        const std::string body = MakeBytes(size, static_cast<uint32_t>(size));
        const CBodyOnDisk file(body);
        CRawHttpServer server(Answering(Answer("ok")));
        CClient client(server.HostAndPort(), 1, 2);  // contexts: the callback reports
        client.AddHeaders(CClient::UploadHeaders(size));
        ASSERT_TRUE(client.SendRequest(size));
        g_events.clear();
        std::size_t at = 0;
        for (const Write& w : writes) {
            uint32_t written = 12345;
            const bool ok = w.fromFile
                                ? InternetWriteFileFrom(client.request, file.fd, at,
                                                        static_cast<uint32_t>(w.size), &written)
                                : InternetWriteFile(client.request, body.data() + at,
                                                    static_cast<uint32_t>(w.size), &written);
            ASSERT_TRUE(ok) << size << " at " << at << ": " << GetLastError();
            EXPECT_EQ(written, w.size);
            at += w.size;
        }
        std::vector<uint32_t> sentCounts;
        for (const StatusEvent& e : g_events)
            if (e.status == INTERNET_STATUS_REQUEST_SENT) sentCounts.push_back(e.number);
        std::vector<uint32_t> expected;
        for (const Write& w : writes) expected.push_back(static_cast<uint32_t>(w.size));
        EXPECT_EQ(sentCounts, expected) << size;
        ASSERT_TRUE(HttpEndRequestA(client.request, nullptr, 0, 0)) << GetLastError();
        EXPECT_EQ(client.ReadAll(499), "ok");
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_TRUE(requests[0] == UploadHead(size) + body)
            << size << ": the server got " << requests[0].size() - UploadHead(size).size();
    }
}

// A file shorter than the bytes asked of it ends the request with ERROR_HANDLE_EOF; a file
// that cannot be read (a folder) with the system's reason. Neither is the network's failure.
TEST_F(InternetTest, AFileThatCannotGiveTheBytesEndsTheRequestWithItsReason) {
    const CBodyOnDisk shortFile(MakeBytes(1000));
    CTempDir folder;
    const int folderFd = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folderFd, 0);
    const struct {
        const char* name;
        int fd;
        uint32_t error;  // 0: the system's reason, whichever it is
    } cases[] = {{"short", shortFile.fd, ERROR_HANDLE_EOF}, {"folder", folderFd, 0}};
    for (const auto& c : cases) {
        CRawHttpServer server([](CConnection& conn) { conn.WaitForPeerClose(); });
        CClient client(server.HostAndPort());
        ASSERT_TRUE(client.SendRequest(5000));
        uint32_t written = 12345;
        EXPECT_FALSE(InternetWriteFileFrom(client.request, c.fd, 0, 5000, &written)) << c.name;
        const uint32_t error = GetLastError();
        if (c.error != 0)
            EXPECT_EQ(error, c.error) << c.name;
        else
            EXPECT_TRUE(error != 0 && (error < 12000 || error > 12999))
                << c.name << ": " << error << " is no reason of the file's";
        EXPECT_EQ(written, 0u) << c.name;
        const std::string more = "x";
        EXPECT_FALSE(InternetWriteFile(client.request, more.data(), 1, &written)) << c.name;
        EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_STATE) << c.name;
    }
    ::close(folderFd);
}

// A server that closes, resets or stops reading while a file's bytes go: the write fails with
// the connection's own error (the closed socket's signal does not end the program).
TEST_F(InternetTest, AFilesBytesToAServerThatGoesFailWithTheConnectionsError) {
    const CBodyOnDisk file(MakeBytes(16 * 1024 * 1024));
    const struct {
        const char* name;
        CRawHttpServer::Script script;
        std::vector<uint32_t> errors;
    } cases[] = {
        {"closes",
         [](CConnection& c) {
             if (c.ReadHead()) c.Close();
         },
         {ERROR_INTERNET_CONNECTION_ABORTED, ERROR_INTERNET_CONNECTION_RESET}},
        {"resets",
         [](CConnection& c) {
             if (c.ReadHead()) c.Reset();
         },
         {ERROR_INTERNET_CONNECTION_RESET, ERROR_INTERNET_CONNECTION_ABORTED}},
        {"reads nothing",
         [](CConnection& c) {
             while (c.Pause(milliseconds(50))) {
             }
         },
         {ERROR_INTERNET_TIMEOUT}},
    };
    for (const auto& c : cases) {
        CRawHttpServer server(c.script);
        CClient client(server.HostAndPort());
        ASSERT_TRUE(client.SendRequest(1ull << 40));
        const auto start = Clock::now();
        bool failed = false;
        for (int i = 0; i < 64 && !failed; ++i) {
            uint32_t written = 0;
            failed = !InternetWriteFileFrom(client.request, file.fd, 0, 16 * 1024 * 1024, &written);
        }
        ASSERT_TRUE(failed) << c.name;
        EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), GetLastError()), c.errors.end())
            << c.name << ": " << GetLastError();
        EXPECT_LT(MillisecondsSince(start), 10000) << c.name;
    }
}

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
