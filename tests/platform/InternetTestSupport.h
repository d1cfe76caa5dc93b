#pragma once
// What the tests of the HTTP layer share: the recording status callback, bytes and answers
// to send, a client with short time-outs and a fixture that starts with no recorded events.
// Every server is a CRawHttpServer on 127.0.0.1, port 0.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Internet.h"
#include "support/RawHttpServer.h"

using CConnection = CRawHttpServer::CConnection;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline constexpr uint32_t kShortTimeoutMs = 300;

// ---------------------------------------------------------------------------------------
// Status callback recording.

struct StatusEvent {
    char tag;  // which callback saw it
    HINTERNET handle;
    uintptr_t context;
    uint32_t status;
    std::string text;           // 10, 11, 20, 21, 120
    uint32_t number = 0;        // 31, 41
    HINTERNET about = nullptr;  // 60, 70

    bool operator==(const StatusEvent&) const = default;
};

extern std::vector<StatusEvent> g_events;

void RecordA(HINTERNET h, uintptr_t context, uint32_t status, void* info, uint32_t length);
void RecordB(HINTERNET h, uintptr_t context, uint32_t status, void* info, uint32_t length);

std::vector<uint32_t> Statuses(const std::vector<StatusEvent>& events);

// ---------------------------------------------------------------------------------------
// Bytes and answers.

// Bytes of every value, CR, LF and NUL included, in a fixed pseudo-random order.
std::string MakeBytes(std::size_t size, uint32_t seed = 1);

std::string Answer(std::string_view body, std::string_view extraHeaders = "",
                   std::string_view statusLine = "HTTP/1.1 200 OK");

// ---------------------------------------------------------------------------------------
// Client side.

// A session with short time-outs, one connection and one POST request. The session is
// closed at the end, which also releases the connection and the request.
struct CClient {
    explicit CClient(const std::string& server, uintptr_t connectContext = 0,
                     uintptr_t requestContext = 0, uint16_t port = 0) {
        session = InternetOpenA("Pictorvale", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
        EXPECT_NE(session, nullptr);
        for (uint32_t option : {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT,
                                INTERNET_OPTION_RECEIVE_TIMEOUT})
            EXPECT_TRUE(
                InternetSetOptionA(session, option, &kShortTimeoutMs, sizeof kShortTimeoutMs));
        EXPECT_EQ(InternetSetStatusCallback(session, RecordA), nullptr);
        connect = InternetConnectA(session, server.c_str(), port, nullptr, nullptr,
                                   INTERNET_SERVICE_HTTP, 0, connectContext);
        EXPECT_NE(connect, nullptr);
        request =
            HttpOpenRequestA(connect, "POST", "/pvp.php", nullptr, nullptr, nullptr,
                             INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE, requestContext);
        EXPECT_NE(request, nullptr);
    }
    ~CClient() {
        if (session != nullptr) InternetCloseHandle(session);
    }
    CClient(const CClient&) = delete;
    CClient& operator=(const CClient&) = delete;

    void AddHeaders(const std::vector<std::string>& lines) const {
        for (const auto& line : lines)
            EXPECT_TRUE(HttpAddRequestHeadersA(
                request, line.c_str(), static_cast<uint32_t>(line.size()), HTTP_ADDREQ_FLAG_ADD))
                << line;
    }

    bool SendRequest(uint64_t total) const {
        INTERNET_BUFFERSA buffers{};
        buffers.dwStructSize = sizeof buffers;
        buffers.dwBufferTotal = total;
        return HttpSendRequestExA(request, &buffers, nullptr, 0, 0);
    }

    // Writes the body in blocks of `block` bytes the way a file is copied: the loop ends with
    // the first short block, so a size that is a multiple of the block ends with 0 bytes.
    bool WriteBody(std::string_view body, std::size_t block) const {
        std::size_t at = 0;
        for (;;) {
            const std::size_t n = std::min(block, body.size() - at);
            uint32_t written = 12345;
            if (!InternetWriteFile(request, body.data() + at, static_cast<uint32_t>(n), &written))
                return false;
            EXPECT_EQ(written, n);
            at += n;
            if (n != block) return true;
        }
    }

    // The standard upload up to the answer's head.
    bool Upload(std::string_view body, std::size_t block = 1460) const {
        AddHeaders(UploadHeaders(body.size()));
        return SendRequest(body.size()) && WriteBody(body, block) &&
               HttpEndRequestA(request, nullptr, 0, 0);
    }

    static std::vector<std::string> UploadHeaders(std::size_t size) {
        return {"Accept: */*",
                "Content-Type: multipart/form-data; boundary=---------------------------7d41",
                "Accept-Encoding: gzip, deflate",
                "Host: 127.0.0.1",
                "Content-Length: " + std::to_string(size),
                "Connection: Keep-Alive"};
    }

    // Reads the body to its end in pieces of `piece`; records each count.
    std::string ReadAll(uint32_t piece, std::vector<uint32_t>* counts = nullptr) const {
        std::string body;
        std::string buffer(piece, '\0');
        for (;;) {
            uint32_t read = 12345;
            if (!InternetReadFile(request, buffer.data(), piece, &read)) {
                ADD_FAILURE() << "InternetReadFile failed with " << GetLastError();
                return body;
            }
            if (counts != nullptr) counts->push_back(read);
            body.append(buffer, 0, read);
            if (read == 0) return body;
        }
    }

    // The whole answer must arrive within the receive time-out: a large one needs more
    // than the short one on a busy machine.
    void AllowLongAnswer() const {
        const uint32_t ms = 60000;
        EXPECT_TRUE(InternetSetOptionA(request, INTERNET_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms));
    }

    HINTERNET session = nullptr;
    HINTERNET connect = nullptr;
    HINTERNET request = nullptr;
};

std::string UploadHead(std::size_t size);

// Reads the request, sends `answer` and keeps the connection open until the client closes.
CRawHttpServer::Script Answering(std::string answer);

long long MillisecondsSince(Clock::time_point start);

class InternetTest : public ::testing::Test {
protected:
    void SetUp() override { g_events.clear(); }
};
