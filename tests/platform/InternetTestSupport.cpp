/*
 * Shared helpers for the HTTP tests: two status callbacks that check each notification's payload
 * against its status and append a copy to g_events in arrival order, plus builders for
 * pseudo-random body bytes, HTTP answers and the upload head a server should receive, a server
 * script that answers once, and a millisecond timer.
 */
#include "InternetTestSupport.h"

#include <cstring>

std::vector<StatusEvent> g_events;

namespace {

void Record(char tag, HINTERNET h, uintptr_t context, uint32_t status, void* info,
            uint32_t length) {
    StatusEvent e{tag, h, context, status, {}, 0, nullptr};
    // The payload's kind depends on the status: text with its NUL counted in the length, a 32-bit
    // number, a handle, or nothing at all.
    switch (status) {
        case INTERNET_STATUS_RESOLVING_NAME:
        case INTERNET_STATUS_NAME_RESOLVED:
        case INTERNET_STATUS_CONNECTING_TO_SERVER:
        case INTERNET_STATUS_CONNECTED_TO_SERVER:
        case INTERNET_STATUS_INTERMEDIATE_RESPONSE:
            EXPECT_EQ(length, std::strlen(static_cast<const char*>(info)) + 1);
            e.text = static_cast<const char*>(info);
            break;
        case INTERNET_STATUS_REQUEST_SENT:
        case INTERNET_STATUS_RESPONSE_RECEIVED:
            EXPECT_EQ(length, sizeof(uint32_t));
            // memcpy reads the number without assuming info is aligned for a uint32_t.
            std::memcpy(&e.number, info, sizeof e.number);
            break;
        case INTERNET_STATUS_HANDLE_CREATED:
        case INTERNET_STATUS_HANDLE_CLOSING:
            EXPECT_EQ(length, sizeof(HINTERNET));
            std::memcpy(&e.about, info, sizeof e.about);
            break;
        default:
            EXPECT_EQ(info, nullptr);
            EXPECT_EQ(length, 0u);
    }
    g_events.push_back(e);
}

}  // namespace

void RecordA(HINTERNET h, uintptr_t context, uint32_t status, void* info, uint32_t length) {
    Record('A', h, context, status, info, length);
}

void RecordB(HINTERNET h, uintptr_t context, uint32_t status, void* info, uint32_t length) {
    Record('B', h, context, status, info, length);
}

std::vector<uint32_t> Statuses(const std::vector<StatusEvent>& events) {
    std::vector<uint32_t> result;
    for (const auto& e : events) result.push_back(e.status);
    return result;
}

std::string MakeBytes(std::size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    for (auto& c : bytes) {
        // One 32-bit linear congruential step per byte; unsigned arithmetic wraps modulo 2^32, and
        // the top 8 bits become the byte, so the same seed always gives the same bytes.
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return bytes;
}

std::string Answer(std::string_view body, std::string_view extraHeaders,
                   std::string_view statusLine) {
    // extraHeaders must end each of its lines with CRLF itself; body "hi" with the defaults gives
    // "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi".
    return std::string(statusLine) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           std::string(extraHeaders) + "\r\n" + std::string(body);
}

std::string UploadHead(std::size_t size) {
    std::string head = "POST /pvp.php HTTP/1.1\r\n";
    // Same header lines in the same order as CClient::Upload adds them, so a test can compare the
    // received head byte for byte.
    for (const auto& line : CClient::UploadHeaders(size)) head += line + "\r\n";
    return head + "\r\n";
}

CRawHttpServer::Script Answering(std::string answer) {
    return [answer](CConnection& c) {
        // Each step runs only if the previous one succeeded.
        if (c.ReadRequest() && c.Send(answer)) c.WaitForPeerClose();
    };
}

long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}
