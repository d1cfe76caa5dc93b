// HttpOpenRequestA and HttpAddRequestHeadersA: the request line and the header lines the
// server receives.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "InternetTestSupport.h"

namespace {

// A null verb, object and version give "GET / HTTP/1.1", and an empty object gives "/". The
// referrer becomes Referer, and the accept types are joined with ", ". A header added with
// HttpAddRequestHeadersA comes before the INTERNET_BUFFERSA header text. The body is the first
// buffer followed by the written "-and", giving "first-and", 9 bytes, as Content-Length says.
TEST_F(InternetTest, OpenRequestDefaultsReferrerAcceptTypesAndSendBuffers) {
    struct Case {
        const char* verb;
        const char* object;
        const char* version;
        const char* referrer;
        // The array passed to HttpOpenRequestA is this list with a null pointer appended.
        std::vector<const char*> acceptTypes;  // without the closing null
        // nullptr means that case passes a zeroed INTERNET_BUFFERSA and writes no body.
        const char* sendHeaders;               // header text of INTERNET_BUFFERSA
        std::string firstBody;                 // buffer of INTERNET_BUFFERSA
        std::string expected;
    };
    const std::vector<Case> cases = {
        {nullptr, nullptr, nullptr, nullptr, {}, nullptr, "", "GET / HTTP/1.1\r\n\r\n"},
        {"PUT", "", "HTTP/1.0", nullptr, {}, nullptr, "", "PUT / HTTP/1.0\r\n\r\n"},
        {"POST",
         "/a?b=c",
         nullptr,
         "http://x/y",
         {"text/plain", "*/*"},
         "X-One: 1\r\nContent-Length: 9\r\n",
         "first",
         "POST /a?b=c HTTP/1.1\r\nReferer: http://x/y\r\nAccept: text/plain, */*\r\n"
         "X-Added: yes\r\nX-One: 1\r\nContent-Length: 9\r\n\r\nfirst-and"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        CRawHttpServer server(Answering(Answer("")));
        HINTERNET session =
            InternetOpenA("agent", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
        HINTERNET connect = InternetConnectA(session, server.HostAndPort().c_str(), 0, nullptr,
                                             nullptr, INTERNET_SERVICE_HTTP, 0, 0);
        std::vector<const char*> types = c.acceptTypes;
        types.push_back(nullptr);
        HINTERNET request = HttpOpenRequestA(connect, c.verb, c.object, c.version, c.referrer,
                                             c.acceptTypes.empty() ? nullptr : types.data(), 0, 0);
        ASSERT_NE(request, nullptr);
        INTERNET_BUFFERSA buffers{};
        std::string first = c.firstBody;
        if (c.sendHeaders != nullptr) {
            ASSERT_TRUE(HttpAddRequestHeadersA(request, "X-Added: yes", UINT32_MAX, 0));
            buffers.lpcszHeader = c.sendHeaders;
            // UINT32_MAX as a length means the header text is NUL-terminated.
            buffers.dwHeadersLength = UINT32_MAX;
            buffers.lpvBuffer = first.data();
            buffers.dwBufferLength = static_cast<uint32_t>(first.size());
        }
        ASSERT_TRUE(HttpSendRequestExA(request, &buffers, nullptr, 0, 0)) << GetLastError();
        if (c.sendHeaders != nullptr) {
            uint32_t written = 0;
            ASSERT_TRUE(InternetWriteFile(request, "-and", 4, &written));
        }
        ASSERT_TRUE(HttpEndRequestA(request, nullptr, 0, 0)) << GetLastError();
        // The session is closed before the server's record is read, so the request is complete by
        // then.
        ASSERT_TRUE(InternetCloseHandle(session));
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0], c.expected);
    }
}

TEST_F(InternetTest, HeaderLinesAreCheckedAndOnlyGoodOnesAreSent) {
    struct Case {
        std::string text;
        // A length shorter than the text cuts it. For "X-F: 6 and the rest is cut", 6 keeps "X-F:
        // 6".
        uint32_t length;  // UINT32_MAX: NUL-terminated
        uint32_t modifiers;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"X-A: 1", UINT32_MAX, HTTP_ADDREQ_FLAG_ADD, true},
        {"X-B: 2\r\nX-C: 3\r\n", UINT32_MAX, HTTP_ADDREQ_FLAG_ADD, true},
        {"X-D: 4\nX-E:5", UINT32_MAX, 0, true},
        {"X-F: 6 and the rest is cut", 6, HTTP_ADDREQ_FLAG_ADD, true},
        {"X-Tab:\tvalue", UINT32_MAX, HTTP_ADDREQ_FLAG_ADD, true},
        {"NoColon", UINT32_MAX, HTTP_ADDREQ_FLAG_ADD, false},
        {": no name", UINT32_MAX, HTTP_ADDREQ_FLAG_ADD, false},
        {"Bad Name: x", UINT32_MAX, HTTP_ADDREQ_FLAG_ADD, false},
        {"X-Split: a\rInjected: b", UINT32_MAX, HTTP_ADDREQ_FLAG_ADD, false},
        {std::string("X-Nul: a\0b", 10), 10, HTTP_ADDREQ_FLAG_ADD, false},
        {"X-Good: 1\r\nbroken", UINT32_MAX, HTTP_ADDREQ_FLAG_ADD, false},
        {"X-Replace: 1", UINT32_MAX, 0x80000000u, false},
    };
    CRawHttpServer server(Answering(Answer("")));
    CClient client(server.HostAndPort());
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(HttpAddRequestHeadersA(client.request, c.text.c_str(), c.length, c.modifiers),
                  c.accepted)
            << c.text;
        if (!c.accepted) {
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.text;
        }
    }
    // A null text is refused as well.
    EXPECT_FALSE(HttpAddRequestHeadersA(client.request, nullptr, 0, HTTP_ADDREQ_FLAG_ADD));
    ASSERT_TRUE(client.SendRequest(0));
    ASSERT_TRUE(HttpEndRequestA(client.request, nullptr, 0, 0));
    ASSERT_EQ(server.Requests().size(), 1u);
    // Only the lines from accepted calls appear, in the order they were added, each ended with
    // \r\n.
    EXPECT_EQ(server.Requests()[0],
              "POST /pvp.php HTTP/1.1\r\nX-A: 1\r\nX-B: 2\r\nX-C: 3\r\nX-D: 4\r\nX-E:5\r\n"
              "X-F: 6\r\nX-Tab:\tvalue\r\n\r\n");
}

}  // namespace
