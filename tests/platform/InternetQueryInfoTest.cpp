// HttpQueryInfoA: the answer's status code as number or text, the content type, and the
// queries it refuses.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include <cstdint>
#include <string>

#include "InternetTestSupport.h"

namespace {

TEST_F(InternetTest, StatusCodeIsQueriedAsNumberOrText) {
    for (const char* statusLine :
         {"HTTP/1.1 200 OK", "HTTP/1.1 201 Created", "HTTP/1.1 404 Not Found",
          "HTTP/1.1 500 Internal Server Error", "HTTP/1.0 302 Found"}) {
        SCOPED_TRACE(statusLine);
        // Skips the nine characters "HTTP/1.x " and parses the next three digits. For example,
        // "HTTP/1.1 404 Not Found" gives "404", which is 404.
        const uint32_t expected = static_cast<uint32_t>(std::stoul(std::string(statusLine + 9, 3)));
        CRawHttpServer server(Answering(Answer("page", "Location: /elsewhere\r\n", statusLine)));
        CClient client(server.HostAndPort());
        ASSERT_TRUE(client.Upload("x"));

        uint32_t number = 0;
        uint32_t length = sizeof number;
        uint32_t index = 0;
        // With HTTP_QUERY_FLAG_NUMBER, the code is written as a 32-bit number, length stays 4, and
        // the index advances from 0 to 1.
        ASSERT_TRUE(HttpQueryInfoA(client.request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER,
                                   &number, &length, &index));
        EXPECT_EQ(number, expected);
        EXPECT_EQ(length, sizeof number);
        EXPECT_EQ(index, 1u);

        // The buffer starts filled with 'z'. EXPECT_STREQ then proves that a NUL ended the digits,
        // and the length returned counts the 3 digits without it.
        char text[8] = "zzzzzzz";
        length = sizeof text;
        ASSERT_TRUE(HttpQueryInfoA(client.request, HTTP_QUERY_STATUS_CODE, text, &length, nullptr));
        EXPECT_STREQ(text, std::to_string(expected).c_str());
        EXPECT_EQ(length, 3u);
        // No redirect is followed: the answer is the one the server gave.
        EXPECT_EQ(client.ReadAll(499), "page");
        // One connection shows that the 302 with a Location field was not followed.
        EXPECT_EQ(server.Connections(), 1);
    }
}

TEST_F(InternetTest, StatusCodeQueryRefusesSmallBuffersAndEarlyOrOddQueries) {
    CRawHttpServer server(Answering(Answer("", "", "HTTP/1.1 503 Busy")));
    CClient client(server.HostAndPort());
    uint32_t number = 0;
    uint32_t length = sizeof number;
    // Before the answer has arrived, the query fails with a handle-state error and not with "not
    // found".
    EXPECT_FALSE(HttpQueryInfoA(client.request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER,
                                &number, &length, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    ASSERT_TRUE(client.Upload(""));

    length = 3;
    EXPECT_FALSE(HttpQueryInfoA(client.request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER,
                                &number, &length, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // A 3-byte buffer is refused for the number, and length is set to the 4 bytes it needs.
    EXPECT_EQ(length, 4u);
    char text[4];
    length = 3;
    EXPECT_FALSE(HttpQueryInfoA(client.request, HTTP_QUERY_STATUS_CODE, text, &length, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // "503" needs 4 bytes with its NUL, so 3 is refused and 4 then succeeds.
    EXPECT_EQ(length, 4u);
    length = 4;
    EXPECT_TRUE(HttpQueryInfoA(client.request, HTTP_QUERY_STATUS_CODE, text, &length, nullptr));
    EXPECT_STREQ(text, "503");

    // The status code has only index 0, so index 1 is not found.
    uint32_t index = 1;
    length = sizeof number;
    EXPECT_FALSE(HttpQueryInfoA(client.request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER,
                                &number, &length, &index));
    EXPECT_EQ(GetLastError(), ERROR_HTTP_HEADER_NOT_FOUND);
    // Query value 2 is refused as a parameter, not reported as a missing field.
    EXPECT_FALSE(HttpQueryInfoA(client.request, 2 /* transfer encoding */, text, &length, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Only the status code can be read as a number. Asking for the content type that way is
    // refused.
    EXPECT_FALSE(HttpQueryInfoA(client.request, HTTP_QUERY_CONTENT_TYPE | HTTP_QUERY_FLAG_NUMBER,
                                &number, &length, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A null length pointer is refused.
    EXPECT_FALSE(HttpQueryInfoA(client.request, HTTP_QUERY_STATUS_CODE, text, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(InternetTest, ContentTypeIsQueriedAsText) {
    // The two spaces after the colon are not part of the value returned.
    CRawHttpServer typed(Answering(Answer("x", "Content-Type:  text/plain; charset=utf-8\r\n")));
    CClient client(typed.HostAndPort());
    char text[64];
    uint32_t length = sizeof text;
    EXPECT_FALSE(HttpQueryInfoA(client.request, HTTP_QUERY_CONTENT_TYPE, text, &length, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    ASSERT_TRUE(client.Upload(""));

    const std::string expected = "text/plain; charset=utf-8";
    length = static_cast<uint32_t>(expected.size());  // no room for the NUL
    EXPECT_FALSE(HttpQueryInfoA(client.request, HTTP_QUERY_CONTENT_TYPE, text, &length, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // A length equal to the text is refused, because the NUL also needs a place. Length becomes
    // 26, one more than the 25 characters.
    EXPECT_EQ(length, expected.size() + 1);
    uint32_t index = 0;
    // This call reuses the length 26 from the refused call, and on success the length is 25,
    // without the NUL.
    ASSERT_TRUE(HttpQueryInfoA(client.request, HTTP_QUERY_CONTENT_TYPE, text, &length, &index));
    EXPECT_EQ(std::string(text), expected);
    EXPECT_EQ(length, expected.size());
    EXPECT_EQ(index, 1u);

    CRawHttpServer untyped(Answering(Answer("x")));
    CClient other(untyped.HostAndPort());
    ASSERT_TRUE(other.Upload(""));
    length = sizeof text;
    // With no Content-Type field in the answer, the query reports that the field was not found.
    EXPECT_FALSE(HttpQueryInfoA(other.request, HTTP_QUERY_CONTENT_TYPE, text, &length, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_HTTP_HEADER_NOT_FOUND);
}

// For HTTP_QUERY_CUSTOM, the buffer carries the field name in and the value out. Names match
// without regard to case, and the index picks the n-th field with that name. The value of
// "x-twice:  two " is returned as "two", without the spaces around it.
TEST_F(InternetTest, AnyFieldIsQueriedByNameWithItsIndex) {
    CRawHttpServer server(Answering(Answer(
        "x", "Upload-Offset: 4096\r\nX-Twice: one\r\nx-twice:  two \r\nX-Long: 0123456789\r\n")));
    CClient client(server.HostAndPort());
    ASSERT_TRUE(client.Upload(""));
    struct Case {
        std::string name;
        uint32_t index;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"Upload-Offset", 0, "4096"}, {"upload-offset", 0, "4096"},
        {"X-Twice", 0, "one"},        {"X-TWICE", 1, "two"},
        {"X-Twice", 2, std::nullopt}, {"Upload-Complete", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        char buffer[64] = {};
        std::memcpy(buffer, c.name.c_str(), c.name.size() + 1);
        uint32_t length = sizeof buffer;
        uint32_t index = c.index;
        const bool found =
            HttpQueryInfoA(client.request, HTTP_QUERY_CUSTOM, buffer, &length, &index);
        EXPECT_EQ(found, c.value.has_value()) << c.name << " " << c.index;
        if (!c.value) {
            EXPECT_EQ(GetLastError(), ERROR_HTTP_HEADER_NOT_FOUND);
            continue;
        }
        EXPECT_EQ(std::string(buffer, length), *c.value);
        // Each successful query moves the index past the field it returned, for example from 1 to
        // 2.
        EXPECT_EQ(index, c.index + 1);
    }
    // "X-Long" fits in 8 bytes, but the value "0123456789" needs 11 with its NUL, which is the
    // length reported.
    char small[8] = "X-Long";  // the name fits, its value does not
    uint32_t length = sizeof small;
    EXPECT_FALSE(HttpQueryInfoA(client.request, HTTP_QUERY_CUSTOM, small, &length, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, 11u);
}

// Content-Length says 1000, but an answer to HEAD has no body. The first read therefore succeeds
// with 0 bytes instead of waiting for bytes that never come.
TEST_F(InternetTest, TheAnswerToHeadHasNoBodyWhateverItsLengthSays) {
    CRawHttpServer server([](CConnection& c) {
        if (c.ReadHead()) c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
        // The connection stays open, so a read that waited for the 1000 bytes would stall here
        // instead of returning 0 at once.
        c.WaitForPeerClose();
    });
    CClient client(server.HostAndPort());
    HINTERNET head =
        HttpOpenRequestA(client.connect, "HEAD", "/uploads/x", nullptr, nullptr, nullptr, 0, 0);
    ASSERT_NE(head, nullptr);
    INTERNET_BUFFERSA buffers{};
    ASSERT_TRUE(HttpSendRequestExA(head, &buffers, nullptr, 0, 0));
    ASSERT_TRUE(HttpEndRequestA(head, nullptr, 0, 0)) << GetLastError();
    char body[16];
    uint32_t read = 99;
    ASSERT_TRUE(InternetReadFile(head, body, sizeof body, &read)) << GetLastError();
    EXPECT_EQ(read, 0u);
}

}  // namespace
