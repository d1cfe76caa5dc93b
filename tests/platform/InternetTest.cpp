// The HTTP layer against a scripted server on 127.0.0.1: the bytes on the wire, the status
// callbacks, answer decoding and every network failure with its last-error number.

#include "platform/Internet.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/Compress.h"
#include "support/RawHttpServer.h"

namespace {

using CConnection = CRawHttpServer::CConnection;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Every CClient sets its connect, send and receive time-outs to this. The failure tests then
// expect a time-out to take at least this long, less 20 ms of slack.
constexpr uint32_t kShortTimeoutMs = 300;

// ---------------------------------------------------------------------------------------
// Status callback recording.

struct StatusEvent {
    // Set to 'A' by RecordA and 'B' by RecordB, so a test can tell which callback a handle took
    // over from its parent.
    char tag;  // which callback saw it
    HINTERNET handle;
    // The context given when the handle was made; the tests expect no event at all from a handle
    // whose context is zero.
    uintptr_t context;
    uint32_t status;
    std::string text;           // 10, 11, 20, 21
    uint32_t number = 0;        // 31, 41
    HINTERNET about = nullptr;  // 60, 70

    // Compares all seven fields. An expected event must therefore leave text, number and about at
    // their defaults wherever its status carries no such payload, just as Record does.
    bool operator==(const StatusEvent&) const = default;
};

// Global because the callbacks get no pointer of the test's own. Each fixture's SetUp clears it,
// and some tests clear it again to keep only the events of the step they check.
std::vector<StatusEvent> g_events;

void Record(char tag, HINTERNET h, uintptr_t context, uint32_t status, void* info,
            uint32_t length) {
    StatusEvent e{tag, h, context, status, {}, 0, nullptr};
    switch (status) {
        case INTERNET_STATUS_RESOLVING_NAME:
        case INTERNET_STATUS_NAME_RESOLVED:
        case INTERNET_STATUS_CONNECTING_TO_SERVER:
        case INTERNET_STATUS_CONNECTED_TO_SERVER:
            EXPECT_EQ(length, std::strlen(static_cast<const char*>(info)) + 1);
            e.text = static_cast<const char*>(info);
            break;
        case INTERNET_STATUS_REQUEST_SENT:
        case INTERNET_STATUS_RESPONSE_RECEIVED:
            EXPECT_EQ(length, sizeof(uint32_t));
            // Copied with memcpy, so nothing is assumed about the alignment of the callback's
            // buffer.
            std::memcpy(&e.number, info, sizeof e.number);
            break;
        case INTERNET_STATUS_HANDLE_CREATED:
        case INTERNET_STATUS_HANDLE_CLOSING:
            EXPECT_EQ(length, sizeof(HINTERNET));
            // The handle carried in the payload goes into about; the tests expect it to be the
            // reporting handle itself.
            std::memcpy(&e.about, info, sizeof e.about);
            break;
        default:
            EXPECT_EQ(info, nullptr);
            EXPECT_EQ(length, 0u);
    }
    g_events.push_back(e);
}

void RecordA(HINTERNET h, uintptr_t context, uint32_t status, void* info, uint32_t length) {
    Record('A', h, context, status, info, length);
}

void RecordB(HINTERNET h, uintptr_t context, uint32_t status, void* info, uint32_t length) {
    Record('B', h, context, status, info, length);
}

// Status numbers only, so a test can first check that the same steps came in the same order and
// count, with a short message, before comparing whole events.
std::vector<uint32_t> Statuses(const std::vector<StatusEvent>& events) {
    std::vector<uint32_t> result;
    for (const auto& e : events) result.push_back(e.status);
    return result;
}

// ---------------------------------------------------------------------------------------
// Bytes and answers.

// Bytes of every value, CR, LF and NUL included, in a fixed pseudo-random order.
std::string MakeBytes(std::size_t size, uint32_t seed = 1) {
    std::string bytes(size, '\0');
    for (auto& c : bytes) {
        // Each step multiplies and adds in 32-bit arithmetic, wrapping on overflow, and keeps only
        // the top eight bits, since the lowest bit of this step just alternates. With the default
        // seed 1, the seed becomes 1015568748 and the first byte is 60. The same seed always gives
        // the same bytes, so a test can make two different bodies by giving two seeds.
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return bytes;
}

// The Content-Length line always matches body.size(). extraHeaders is pasted just before the blank
// line, so each of its lines must end with its own CRLF. Answer("ok") gives "HTTP/1.1 200
// OK\r\nContent-Length: 2\r\n\r\nok".
std::string Answer(std::string_view body, std::string_view extraHeaders = "",
                   std::string_view statusLine = "HTTP/1.1 200 OK") {
    return std::string(statusLine) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           std::string(extraHeaders) + "\r\n" + std::string(body);
}

// Lower-case hexadecimal with no prefix or padding, as chunk sizes are written; 600 gives "258".
// Twenty characters hold the 16 hex digits of any 64-bit value.
std::string Hex(std::size_t value) {
    char text[20];
    const auto end = std::to_chars(text, text + sizeof text, value, 16).ptr;
    return std::string(text, end);
}

// Frames the body as chunks of at most chunk bytes, each with its size line and a trailing CRLF,
// then the last chunk "0" and an empty trailer. 600 bytes in chunks of 7 give 85 chunks sized "7"
// and one sized "5"; an empty body gives just "0\r\n\r\n". chunk must not be zero, or at never
// advances.
std::string Chunks(std::string_view body, std::size_t chunk) {
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        const auto piece = body.substr(at, chunk);
        out += Hex(piece.size()) + "\r\n" + std::string(piece) + "\r\n";
    }
    return out + "0\r\n\r\n";
}

std::string ChunkedAnswer(std::string_view body, std::size_t chunk,
                          std::string_view extraHeaders = "") {
    // The framing header takes the place of Content-Length. extraHeaders follows the same rule as
    // in Answer: each of its lines ends with CRLF.
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + std::string(extraHeaders) +
           "\r\n" + Chunks(body, chunk);
}

// ---------------------------------------------------------------------------------------
// Client side.

// A session with short time-outs, one connection and one POST request. The session is
// closed at the end, which also releases the connection and the request.
struct CClient {
    explicit CClient(const std::string& server, uintptr_t connectContext = 0,
                     uintptr_t requestContext = 0, uint16_t port = 0) {
        // The callback is set on the session before the connection and request exist, so both take
        // RecordA and report their HANDLE_CREATED. The time-outs are set on the session for the
        // handles made under it. Each step only EXPECTs success, so a failed open leaves a null
        // handle and the test fails at its first use.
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
        // Closing the session takes the connection and request with it. Tests that close the
        // session themselves set it to null so it is not closed twice.
        if (session != nullptr) InternetCloseHandle(session);
    }
    CClient(const CClient&) = delete;
    CClient& operator=(const CClient&) = delete;

    void AddHeaders(const std::vector<std::string>& lines) const {
        // Each line is passed with its exact length, so no NUL is needed, and a refused line is
        // named in the failure message.
        for (const auto& line : lines)
            EXPECT_TRUE(HttpAddRequestHeadersA(
                request, line.c_str(), static_cast<uint32_t>(line.size()), HTTP_ADDREQ_FLAG_ADD))
                << line;
    }

    bool SendRequest(uint64_t total) const {
        // Only the total body size is announced: no header text or first body goes with the send,
        // so the whole body must follow through WriteBody.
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
            // Preset to a value no write here uses, so a call that succeeds without setting the
            // count fails the check below.
            uint32_t written = 12345;
            if (!InternetWriteFile(request, body.data() + at, static_cast<uint32_t>(n), &written))
                return false;
            EXPECT_EQ(written, n);
            at += n;
            // 1461 bytes in blocks of 1460 give writes of 1460 and 1; 2920 give 1460, 1460 and 0;
            // an empty body gives a single write of 0.
            if (n != block) return true;
        }
    }

    // The standard upload up to the answer's head.
    bool Upload(std::string_view body, std::size_t block = 1460) const {
        // The && chain stops at the first failing call, so GetLastError still holds that call's
        // number when the test reads it.
        AddHeaders(UploadHeaders(body.size()));
        return SendRequest(body.size()) && WriteBody(body, block) &&
               HttpEndRequestA(request, nullptr, 0, 0);
    }

    static std::vector<std::string> UploadHeaders(std::size_t size) {
        // The Content-Length line carries size, the same total that SendRequest announces.
        // UploadHead builds the expected head from these same lines, so the two change together.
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
            // Preset so that a successful call which does not set the count shows up as stray
            // bytes or a wrong count.
            uint32_t read = 12345;
            if (!InternetReadFile(request, buffer.data(), piece, &read)) {
                ADD_FAILURE() << "InternetReadFile failed with " << GetLastError();
                // Gives back what had arrived so far, so the caller's comparison shows how far the
                // read got.
                return body;
            }
            if (counts != nullptr) counts->push_back(read);
            body.append(buffer, 0, read);
            // The final 0 has already been pushed to counts, which is why every PieceCounts result
            // ends with 0.
            if (read == 0) return body;
        }
    }

    // The whole answer must arrive within the receive time-out: a large one needs more
    // than the short one on a busy machine.
    void AllowLongAnswer() const {
        // Set on the request alone, after CClient gave the session its short receive time-out.
        const uint32_t ms = 60000;
        EXPECT_TRUE(InternetSetOptionA(request, INTERNET_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms));
    }

    HINTERNET session = nullptr;
    HINTERNET connect = nullptr;
    HINTERNET request = nullptr;
};

std::string UploadHead(std::size_t size) {
    // The request line and the added lines, in the order AddHeaders sends them, then the blank
    // line. Tests compare the server's bytes against this exactly, so the request is expected to
    // carry no line beyond these.
    std::string head = "POST /pvp.php HTTP/1.1\r\n";
    for (const auto& line : CClient::UploadHeaders(size)) head += line + "\r\n";
    return head + "\r\n";
}

// Counts a read of `size` bytes in pieces of `piece` gives: full pieces, the rest, then 0.
std::vector<uint32_t> PieceCounts(std::size_t size, uint32_t piece) {
    // 600 bytes in pieces of 499 give {499, 101, 0}; 998 bytes give {499, 499, 0}; 0 bytes give
    // {0}.
    std::vector<uint32_t> counts(size / piece, piece);
    if (size % piece != 0) counts.push_back(static_cast<uint32_t>(size % piece));
    counts.push_back(0);
    return counts;
}

// Reads the request, sends `answer` and keeps the connection open until the client closes.
CRawHttpServer::Script Answering(std::string answer) {
    // answer is captured by value because the script runs after this function has returned.
    // Waiting for the peer's close keeps the connection open, so the client must find the body's
    // end from its length or its chunks, not from a close.
    return [answer](CConnection& c) {
        if (c.ReadRequest() && c.Send(answer)) c.WaitForPeerClose();
    };
}

// A port on 127.0.0.1 where nothing listens (bound once, then released).
uint16_t ClosedPort() {
    // Binding to port 0 lets the kernel choose a free port, which getsockname reads back. Once the
    // socket is closed nothing listens there, so a connection to that port is expected to be
    // refused.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    close(fd);
    return ntohs(address.sin_port);
}

// A listener on 127.0.0.1 whose accept queue is full: it never accepts, its queue of one is
// taken by a first connection, so the kernel drops further connection attempts unanswered.
class CFullListener {
public:
    CFullListener() {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // A backlog of 0. The one connection the filler makes below is expected to take the whole
        // queue.
        EXPECT_EQ(listen(m_listen, 0), 0);
        EXPECT_EQ(getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length), 0);
        m_port = ntohs(address.sin_port);
        m_filler = socket(AF_INET, SOCK_STREAM, 0);
        // This connect completes without any accept, because the kernel finishes the handshake for
        // a queued connection. A later attempt then gets no answer and waits out the client's
        // connect time-out.
        EXPECT_EQ(connect(m_filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~CFullListener() {
        // The filler is closed first, while the listener still exists.
        close(m_filler);
        close(m_listen);
    }
    CFullListener(const CFullListener&) = delete;
    CFullListener& operator=(const CFullListener&) = delete;
    uint16_t Port() const { return m_port; }

private:
    int m_listen = -1;
    int m_filler = -1;
    uint16_t m_port = 0;
};

long long MillisecondsSince(Clock::time_point start) {
    // The steady clock is used, so changes to the wall clock cannot shift the measured time.
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

class InternetTest : public ::testing::Test {
protected:
    // g_events is global and outlives each test, so it is emptied before every test of this
    // fixture.
    void SetUp() override { g_events.clear(); }
};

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

    // The body goes out in blocks of c.block, and the server must receive head and body as one
    // request, byte for byte.
    ASSERT_TRUE(client.Upload(body, c.block)) << GetLastError();
    EXPECT_EQ(client.ReadAll(499), "ok");

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The size is compared first and the bytes only through EXPECT_TRUE, so a body of megabytes is
    // never printed; on a mismatch only the head as received is shown.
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

TEST_F(InternetTest, OpenRequestDefaultsReferrerAcceptTypesAndSendBuffers) {
    struct Case {
        const char* verb;
        const char* object;
        const char* version;
        const char* referrer;
        std::vector<const char*> acceptTypes;  // without the closing null
        const char* sendHeaders;               // header text of INTERNET_BUFFERSA
        std::string firstBody;                 // buffer of INTERNET_BUFFERSA
        std::string expected;
    };
    // The first two cases show the defaults: no verb gives GET, a missing or empty object gives
    // "/", and no version gives HTTP/1.1. In the third, Referer and Accept come first, then the
    // lines added with HttpAddRequestHeadersA, then the header text of the buffers. The first body
    // "first" and the later write "-and" make the 9 bytes that text announces.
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
        // The accept types go as a null-terminated array, or as null when there are none.
        std::vector<const char*> types = c.acceptTypes;
        types.push_back(nullptr);
        HINTERNET request = HttpOpenRequestA(connect, c.verb, c.object, c.version, c.referrer,
                                             c.acceptTypes.empty() ? nullptr : types.data(), 0, 0);
        ASSERT_NE(request, nullptr);
        INTERNET_BUFFERSA buffers{};
        std::string first = c.firstBody;
        if (c.sendHeaders != nullptr) {
            // A length of UINT32_MAX, here and in dwHeadersLength, means the text is read up to
            // its NUL.
            ASSERT_TRUE(HttpAddRequestHeadersA(request, "X-Added: yes", UINT32_MAX, 0));
            buffers.lpcszHeader = c.sendHeaders;
            buffers.dwHeadersLength = UINT32_MAX;
            buffers.lpvBuffer = first.data();
            buffers.dwBufferLength = static_cast<uint32_t>(first.size());
        }
        ASSERT_TRUE(HttpSendRequestExA(request, &buffers, nullptr, 0, 0)) << GetLastError();
        // Only the case with a first body writes more, so its body reaches the 9 bytes it
        // announced.
        if (c.sendHeaders != nullptr) {
            uint32_t written = 0;
            ASSERT_TRUE(InternetWriteFile(request, "-and", 4, &written));
        }
        ASSERT_TRUE(HttpEndRequestA(request, nullptr, 0, 0)) << GetLastError();
        // Closing the session also releases this case's connection and request before the next
        // case starts.
        ASSERT_TRUE(InternetCloseHandle(session));
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0], c.expected);
    }
}

TEST_F(InternetTest, HeaderLinesAreCheckedAndOnlyGoodOnesAreSent) {
    struct Case {
        std::string text;
        uint32_t length;  // UINT32_MAX: NUL-terminated
        uint32_t modifiers;
        bool accepted;
    };
    // Line ends may be CRLF or a bare LF, and a length of 6 keeps only "X-F: 6". A text is taken
    // or refused as a whole: "X-Good: 1\r\nbroken" is refused, and its good first line is not sent
    // either. Refused are lines without a colon or a name, a blank in the name, a lone CR, a NUL,
    // and the modifier 0x80000000.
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
        // Cleared first, so each refusal is shown to set ERROR_INVALID_PARAMETER itself rather
        // than leave an older number.
        SetLastError(0);
        EXPECT_EQ(HttpAddRequestHeadersA(client.request, c.text.c_str(), c.length, c.modifiers),
                  c.accepted)
            << c.text;
        if (!c.accepted) {
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.text;
        }
    }
    EXPECT_FALSE(HttpAddRequestHeadersA(client.request, nullptr, 0, HTTP_ADDREQ_FLAG_ADD));
    ASSERT_TRUE(client.SendRequest(0));
    ASSERT_TRUE(HttpEndRequestA(client.request, nullptr, 0, 0));
    ASSERT_EQ(server.Requests().size(), 1u);
    // Each accepted line appears once, in the order added, ended with CRLF and with its spacing
    // kept as given, as in "X-E:5".
    EXPECT_EQ(server.Requests()[0],
              "POST /pvp.php HTTP/1.1\r\nX-A: 1\r\nX-B: 2\r\nX-C: 3\r\nX-D: 4\r\nX-E:5\r\n"
              "X-F: 6\r\nX-Tab:\tvalue\r\n\r\n");
}

TEST_F(InternetTest, SendingAgainOnTheSameRequestStartsOverOnANewConnection) {
    CRawHttpServer server(Answering(Answer("one")));
    CClient client(server.HostAndPort());
    ASSERT_TRUE(client.Upload("first body"));
    EXPECT_EQ(client.ReadAll(100), "one");
    // Both bodies are ten bytes long, so the Content-Length line added for the first upload still
    // fits this second send, which adds no headers of its own.
    ASSERT_TRUE(client.SendRequest(10));
    ASSERT_TRUE(client.WriteBody("2nd body!!", 1460));
    ASSERT_TRUE(HttpEndRequestA(client.request, nullptr, 0, 0)) << GetLastError();
    EXPECT_EQ(client.ReadAll(100), "one");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // Two connections: the second send does not reuse the first connection, even though the server
    // keeps it open.
    EXPECT_EQ(server.Connections(), 2);
    EXPECT_EQ(requests[0], UploadHead(10) + "first body");
    // The added header lines stay with the request and go out again.
    EXPECT_EQ(requests[1], UploadHead(10) + "2nd body!!");
}

// ---------------------------------------------------------------------------------------
// Status callbacks.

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
    // The script is a lambda without captures, so the flag must be static. It is reset here
    // because a static keeps its value across the four parameter runs.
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
    // The status line's 17 bytes, the 20 of "Content-Length: 10" with its CRLF and the 2 of the
    // blank line add up to 39.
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
        // 2920 bytes in blocks of 1460 go out as writes of 1460, 1460 and 0. That matches the
        // three SENDING/SENT pairs expected below.
        ASSERT_TRUE(client.WriteBody(body, 1460));
        ASSERT_TRUE(HttpEndRequestA(client.request, nullptr, 0, 0)) << GetLastError();
        // Only now may the server send the body, so head and body reach the client in two separate
        // receives.
        bodyMaySend = true;
        char answer[500];
        uint32_t read = 0;
        ASSERT_TRUE(InternetReadFile(client.request, answer, 499, &read));
        EXPECT_EQ(std::string(answer, read), "0123456789");
        ASSERT_TRUE(InternetReadFile(client.request, answer, 499, &read));
        EXPECT_EQ(read, 0u);
        // The connection is closed first while the session stays open, so its closing events come
        // in a fixed order. The session is nulled so CClient's destructor leaves it alone.
        ASSERT_TRUE(InternetCloseHandle(client.connect));
        ASSERT_TRUE(InternetCloseHandle(client.session));
        client.session = nullptr;
    }
    const std::string address = server.HostAndPort();
    const uint32_t headSize = static_cast<uint32_t>(UploadHead(body.size()).size());
    auto add = [&](HINTERNET h, uintptr_t context, uint32_t status, std::string text = {},
                   uint32_t number = 0, HINTERNET about = nullptr) {
        // A handle with context zero is expected to report nothing, so its events are left out;
        // with {0, 0} nothing is expected at all.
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
    // The first REQUEST_SENT counts the head alone, since the send itself carried no body.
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

    // Comparing the statuses first also ensures both lists have the same length before the loop
    // indexes them together.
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
    // Setting the same callback again returns the one already set.
    EXPECT_EQ(InternetSetStatusCallback(session, RecordA), RecordA);
    HINTERNET connect = InternetConnectA(session, server.HostAndPort().c_str(), 0, nullptr, nullptr,
                                         INTERNET_SERVICE_HTTP, 0, 1);
    // The connection's own HANDLE_CREATED was already reported under RecordA. From here on it
    // reports to RecordB, which its request then takes over when it is made.
    EXPECT_EQ(InternetSetStatusCallback(connect, RecordB), RecordA);
    HINTERNET request = HttpOpenRequestA(connect, "POST", "/", nullptr, nullptr, nullptr, 0, 2);
    // Removing the session's callback later changes nothing for handles made before.
    EXPECT_EQ(InternetSetStatusCallback(session, nullptr), RecordA);
    // Closing only the session closes the request and then the connection, each reporting to
    // RecordB. The session, whose callback was just removed, adds no event.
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

// ---------------------------------------------------------------------------------------
// Answers.

struct AnswerCase {
    const char* name;
    std::string answer;    // bytes the server sends
    bool closeAfter;       // the server closes after the answer
    std::string expected;  // decoded body
};

std::vector<AnswerCase> AnswerCases() {
    // Different seeds keep the two bodies apart.
    const std::string b499 = MakeBytes(499, 4);
    const std::string b600 = MakeBytes(600, 6);
    const std::string text = MakeText(20000);
    // "Exactly499" matches the default piece, so its reads are {499, 0}. The UntilClose cases have
    // no length and end when the server closes. The interim 100 and 102 answers are skipped, and a
    // 500 answer's body comes through like any other. Encoding names match regardless of case or
    // surrounding blanks, two gzip members decode as one text, an empty gzip body gives an empty
    // text, and br, which Accept-Encoding does not ask for, arrives as sent.
    return {
        {"Empty", Answer(""), false, ""},
        {"Exactly499", Answer(b499), false, b499},
        {"Bytes600", Answer(b600), false, b600},
        {"ChunkedInSmallChunks", ChunkedAnswer(b600, 7), false, b600},
        {"ChunkedWithExtensionsAndTrailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;name=value\r\nabc\r\n"
         "2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n",
         false, "abcde"},
        {"UntilClose", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + b600, true, b600},
        {"UntilCloseEmpty", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", true, ""},
        {"NoContent", "HTTP/1.1 204 No Content\r\n\r\n", false, ""},
        {"InterimContinueSkipped",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + Answer("after"), false,
         "after"},
        {"ErrorStatusBodyDelivered", Answer("oops", "", "HTTP/1.1 500 Internal Server Error"),
         false, "oops"},
        {"Gzip", Answer(Gzip(text), "Content-Encoding: gzip\r\n"), false, text},
        {"XGzipAnyCase", Answer(Gzip(b600), "Content-Encoding:  X-GZip \r\n"), false, b600},
        {"GzipChunkedByteByByte", ChunkedAnswer(Gzip(text), 1, "Content-Encoding: gzip\r\n"), false,
         text},
        {"GzipTwoMembers",
         Answer(Gzip("first member, ") + Gzip("second member"), "Content-Encoding: gzip\r\n"),
         false, "first member, second member"},
        {"GzipEmptyBody", Answer("", "Content-Encoding: gzip\r\n"), false, ""},
        {"GzipUntilClose",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n" + Gzip(text),
         true, text},
        {"DeflateZlib", Answer(Compress(text, 15), "Content-Encoding: deflate\r\n"), false, text},
        {"DeflateRaw", Answer(Compress(text, -15), "Content-Encoding: deflate\r\n"), false, text},
        {"DeflateRawChunkedByteByByte",
         ChunkedAnswer(Compress(b600, -15), 1, "Content-Encoding: deflate\r\n"), false, b600},
        {"UnrequestedCodingPassedThrough", Answer("\x01\x02raw", "Content-Encoding: br\r\n"), false,
         "\x01\x02raw"},
        {"IdentityCoding", Answer("plain", "Content-Encoding: identity\r\n"), false, "plain"},
    };
}

class AnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerTest, BodyIsDeliveredDecodedInWholePieces) {
    const AnswerCase& c = GetParam();
    // Each piece size gets a fresh server and client. Pieces of 1 and 7 make chunk frames,
    // compressed blocks and network receives split across reads.
    for (uint32_t piece : {499u, 1u, 7u, 65536u}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        CRawHttpServer server([&c](CConnection& conn) {
            // The script holds c by reference; the server is destroyed within this loop pass,
            // while c is still alive.
            if (!conn.ReadRequest() || !conn.Send(c.answer)) return;
            if (c.closeAfter)
                conn.Close();
            else
                conn.WaitForPeerClose();
        });
        CClient client(server.HostAndPort());
        ASSERT_TRUE(client.Upload("body")) << GetLastError();
        std::vector<uint32_t> counts;
        const std::string body = client.ReadAll(piece, &counts);
        EXPECT_TRUE(body == c.expected)
            << "got " << body.size() << " bytes, expected " << c.expected.size();
        // Whole pieces: every read except the last one with data fills its buffer, however the
        // bytes were framed or compressed. ChunkedInSmallChunks read in pieces of 499 still gives
        // {499, 101, 0}, although its chunks hold only 7 bytes each.
        EXPECT_EQ(counts, PieceCounts(c.expected.size(), piece));
        // After the end every read gives 0 again.
        char byte;
        // Preset to 1, so the call must set the count to 0 itself.
        uint32_t read = 1;
        EXPECT_TRUE(InternetReadFile(client.request, &byte, 1, &read));
        EXPECT_EQ(read, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerTest, ::testing::ValuesIn(AnswerCases()),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(InternetTest, ReadOfZeroBytesTakesNothing) {
    CRawHttpServer server(Answering(Answer("abc")));
    CClient client(server.HostAndPort());
    ASSERT_TRUE(client.Upload(""));
    // With a size of 0, a null buffer is accepted, unlike "read into nothing" in
    // MisuseIsRefusedWithItsNumber, which asks for 4. The preset 5 must become 0, and nothing is
    // taken from the body.
    uint32_t read = 5;
    EXPECT_TRUE(InternetReadFile(client.request, nullptr, 0, &read));
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(client.ReadAll(499), "abc");
}

TEST_F(InternetTest, SlowAnswerWithinTheDeadlineFillsTheRead) {
    // 70 bytes, one every 10 ms: each gap is short, and the whole answer arrives within the
    // receive time-out of the request.
    const std::string answer = Answer("abcdefghijklmnopqrstuvwxyz0123");
    CRawHttpServer server([&answer](CConnection& conn) {
        if (conn.ReadRequest() && conn.SendSlowly(answer, milliseconds(10)))
            conn.WaitForPeerClose();
    });
    // Only the request has a context, so only its steps are recorded.
    CClient client(server.HostAndPort(), 0, 1);
    const uint32_t timeoutMs = 5000;
    ASSERT_TRUE(InternetSetOptionA(client.request, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeoutMs,
                                   sizeof timeoutMs));
    const auto start = Clock::now();
    ASSERT_TRUE(client.Upload("x")) << GetLastError();
    // Cleared after the upload, so the receives counted below belong to this one read.
    g_events.clear();
    char buffer[500];
    uint32_t read = 0;
    // One read of 499 returns all 30 body bytes. It keeps waiting until the answer ends, even
    // across many small receives.
    ASSERT_TRUE(InternetReadFile(client.request, buffer, 499, &read)) << GetLastError();
    EXPECT_EQ(std::string(buffer, read), "abcdefghijklmnopqrstuvwxyz0123");
    // More than 300 ms shows that the bytes really arrived spread out, 10 ms apart, while the read
    // was waiting.
    EXPECT_GT(MillisecondsSince(start), 300);
    // Each receive from the network is reported, and the bytes they report add up.
    uint32_t received = 0;
    int receives = 0;
    for (std::size_t i = 0; i < g_events.size(); ++i) {
        if (g_events[i].status == INTERNET_STATUS_RECEIVING_RESPONSE) {
            ++receives;
            ASSERT_LT(i + 1, g_events.size());
            EXPECT_EQ(g_events[i + 1].status, INTERNET_STATUS_RESPONSE_RECEIVED);
            received += g_events[i + 1].number;
        }
    }
    // More than one receive means the read went on after its first partial receive.
    EXPECT_GT(receives, 1);
    EXPECT_EQ(received, 30u);
}

// The numbers of a pattern that is cheap to check at any offset.
char PatternByte(uint64_t i) {
    // i * 131 alone repeats every 256 bytes. Adding i >> 13 shifts the pattern every 8192 bytes,
    // so data off by a multiple of 256 no longer matches. A 65536-byte piece delivered twice would
    // be off by 8 in every byte. At i = 8192 the product is a multiple of 256 and the byte is 1.
    return static_cast<char>((i * 131 + (i >> 13)) & 0xff);
}

TEST_F(InternetTest, LargeAnswerIsReadThroughPieceByPiece) {
    constexpr uint64_t kSize = 50ull * 1000 * 1000;
    CRawHttpServer server([](CConnection& conn) {
        if (!conn.ReadRequest() ||
            !conn.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n"))
            return;
        // 1 MiB slices: 47 full ones and a last one of 716928 bytes make the 50000000.
        std::string slice(1 << 20, '\0');
        for (uint64_t at = 0; at < kSize; at += slice.size()) {
            // Shrinks only the last slice.
            slice.resize(std::min<uint64_t>(slice.size(), kSize - at));
            for (std::size_t i = 0; i < slice.size(); ++i) slice[i] = PatternByte(at + i);
            if (!conn.Send(slice)) return;
        }
        conn.WaitForPeerClose();
    });
    CClient client(server.HostAndPort());
    client.AllowLongAnswer();
    ASSERT_TRUE(client.Upload("x"));
    std::string buffer(65536, '\0');
    uint64_t total = 0;
    uint64_t wrong = 0;
    for (;;) {
        uint32_t read = 0;
        ASSERT_TRUE(InternetReadFile(client.request, buffer.data(), 65536, &read))
            << GetLastError();
        if (read == 0) break;
        // Every read except the last fills 65536 bytes: 762 full reads, then one of 61568.
        ASSERT_TRUE(read == 65536 || total + read == kSize) << read << " at " << total;
        // Mismatches are counted rather than asserted one by one, so a fault gives one failure,
        // not millions.
        for (uint32_t i = 0; i < read; ++i) wrong += buffer[i] != PatternByte(total + i);
        total += read;
    }
    EXPECT_EQ(total, kSize);
    EXPECT_EQ(wrong, 0u);
}

TEST_F(InternetTest, LargeGzipAnswerIsDecodedAsItStreams) {
    constexpr uint64_t kSize = 20ull * 1000 * 1000;
    CRawHttpServer server([](CConnection& conn) {
        if (!conn.ReadRequest() || !conn.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                                              "Content-Encoding: gzip\r\n\r\n"))
            return;
        z_stream z{};
        // Level 1, and window bits of 15 + 16 ask zlib for a gzip wrapper, so the client gets real
        // gzip in chunks of whatever size deflate produces.
        deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
        std::string in(1 << 16, '\0');
        std::string out(1 << 17, '\0');
        bool ok = true;
        // The <= lets even a size of 0 run one pass, which finishes the stream. For 20000000 bytes
        // in 65536-byte inputs, the 306th pass takes the last 11520 bytes and finishes.
        for (uint64_t at = 0; ok && at <= kSize; at += in.size()) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<uint64_t>(in.size(), kSize - at));
            for (std::size_t i = 0; i < n; ++i) in[i] = PatternByte(at + i);
            z.next_in = reinterpret_cast<Bytef*>(in.data());
            z.avail_in = static_cast<uInt>(n);
            const int flush = at + n == kSize ? Z_FINISH : Z_NO_FLUSH;
            do {
                z.next_out = reinterpret_cast<Bytef*>(out.data());
                z.avail_out = static_cast<uInt>(out.size());
                deflate(&z, flush);
                const std::size_t produced = out.size() - z.avail_out;
                // Each non-empty output goes out as one chunk of its own, with its size in hex.
                if (produced > 0)
                    ok = conn.Send(Hex(produced) + "\r\n" + out.substr(0, produced) + "\r\n");
            } while (ok && z.avail_out == 0);
            if (flush == Z_FINISH) break;
        }
        deflateEnd(&z);
        // The last chunk goes out only if every send worked.
        if (ok && conn.Send("0\r\n\r\n")) conn.WaitForPeerClose();
    });
    CClient client(server.HostAndPort());
    client.AllowLongAnswer();
    ASSERT_TRUE(client.Upload("x"));
    std::string buffer(10000, '\0');
    uint64_t total = 0;
    uint64_t wrong = 0;
    for (;;) {
        uint32_t read = 0;
        ASSERT_TRUE(InternetReadFile(client.request, buffer.data(), 10000, &read))
            << GetLastError();
        if (read == 0) break;
        for (uint32_t i = 0; i < read; ++i) wrong += buffer[i] != PatternByte(total + i);
        total += read;
    }
    EXPECT_EQ(total, kSize);
    EXPECT_EQ(wrong, 0u);
}

// ---------------------------------------------------------------------------------------
// The answer's status code.

TEST_F(InternetTest, StatusCodeIsQueriedAsNumberOrText) {
    for (const char* statusLine :
         {"HTTP/1.1 200 OK", "HTTP/1.1 201 Created", "HTTP/1.1 404 Not Found",
          "HTTP/1.1 500 Internal Server Error", "HTTP/1.0 302 Found"}) {
        SCOPED_TRACE(statusLine);
        // statusLine + 9 skips "HTTP/1.x " to reach the three digits: "HTTP/1.1 404 Not Found"
        // gives 404.
        const uint32_t expected = static_cast<uint32_t>(std::stoul(std::string(statusLine + 9, 3)));
        CRawHttpServer server(Answering(Answer("page", "Location: /elsewhere\r\n", statusLine)));
        CClient client(server.HostAndPort());
        ASSERT_TRUE(client.Upload("x"));

        uint32_t number = 0;
        uint32_t length = sizeof number;
        // Starts at 0 and must come back as 1.
        uint32_t index = 0;
        ASSERT_TRUE(HttpQueryInfoA(client.request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER,
                                   &number, &length, &index));
        EXPECT_EQ(number, expected);
        EXPECT_EQ(length, sizeof number);
        EXPECT_EQ(index, 1u);

        // Prefilled without zeros, so the test sees the NUL the call writes. The length returned,
        // 3, leaves that NUL out.
        char text[8] = "zzzzzzz";
        length = sizeof text;
        ASSERT_TRUE(HttpQueryInfoA(client.request, HTTP_QUERY_STATUS_CODE, text, &length, nullptr));
        EXPECT_STREQ(text, std::to_string(expected).c_str());
        EXPECT_EQ(length, 3u);
        // No redirect is followed: the answer is the one the server gave.
        EXPECT_EQ(client.ReadAll(499), "page");
        // One connection: the 302 with its Location header is not followed.
        EXPECT_EQ(server.Connections(), 1);
    }
}

TEST_F(InternetTest, StatusCodeQueryRefusesSmallBuffersAndEarlyOrOddQueries) {
    CRawHttpServer server(Answering(Answer("", "", "HTTP/1.1 503 Busy")));
    CClient client(server.HostAndPort());
    uint32_t number = 0;
    uint32_t length = sizeof number;
    // Before the request is sent there is no answer to query.
    EXPECT_FALSE(HttpQueryInfoA(client.request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER,
                                &number, &length, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    ASSERT_TRUE(client.Upload(""));

    // A number needs four bytes, and the refusal reports the 4 it needs.
    length = 3;
    EXPECT_FALSE(HttpQueryInfoA(client.request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER,
                                &number, &length, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, 4u);
    char text[4];
    // The text "503" needs 4 bytes with its NUL; the refusal asks for 4, and a buffer of 4 then
    // succeeds.
    length = 3;
    EXPECT_FALSE(HttpQueryInfoA(client.request, HTTP_QUERY_STATUS_CODE, text, &length, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, 4u);
    length = 4;
    EXPECT_TRUE(HttpQueryInfoA(client.request, HTTP_QUERY_STATUS_CODE, text, &length, nullptr));
    EXPECT_STREQ(text, "503");

    // Index 1 asks for a second status code, which this answer does not have.
    uint32_t index = 1;
    length = sizeof number;
    EXPECT_FALSE(HttpQueryInfoA(client.request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER,
                                &number, &length, &index));
    EXPECT_EQ(GetLastError(), ERROR_HTTP_HEADER_NOT_FOUND);
    EXPECT_FALSE(HttpQueryInfoA(client.request, 2 /* transfer encoding */, text, &length, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The content type has no number form, so the number flag is refused.
    EXPECT_FALSE(HttpQueryInfoA(client.request, HTTP_QUERY_CONTENT_TYPE | HTTP_QUERY_FLAG_NUMBER,
                                &number, &length, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A null length pointer is refused.
    EXPECT_FALSE(HttpQueryInfoA(client.request, HTTP_QUERY_STATUS_CODE, text, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(InternetTest, ContentTypeIsQueriedAsText) {
    // Two blanks follow the colon, and the value comes back without them.
    CRawHttpServer typed(Answering(Answer("x", "Content-Type:  text/plain; charset=utf-8\r\n")));
    CClient client(typed.HostAndPort());
    char text[64];
    uint32_t length = sizeof text;
    EXPECT_FALSE(HttpQueryInfoA(client.request, HTTP_QUERY_CONTENT_TYPE, text, &length, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    ASSERT_TRUE(client.Upload(""));

    const std::string expected = "text/plain; charset=utf-8";
    // On refusal, the length asked for counts the NUL (26); on success, the length returned leaves
    // it out (25).
    length = static_cast<uint32_t>(expected.size());  // no room for the NUL
    EXPECT_FALSE(HttpQueryInfoA(client.request, HTTP_QUERY_CONTENT_TYPE, text, &length, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, expected.size() + 1);
    uint32_t index = 0;
    ASSERT_TRUE(HttpQueryInfoA(client.request, HTTP_QUERY_CONTENT_TYPE, text, &length, &index));
    EXPECT_EQ(std::string(text), expected);
    EXPECT_EQ(length, expected.size());
    EXPECT_EQ(index, 1u);

    CRawHttpServer untyped(Answering(Answer("x")));
    CClient other(untyped.HostAndPort());
    ASSERT_TRUE(other.Upload(""));
    length = sizeof text;
    // An answer without the header gives ERROR_HTTP_HEADER_NOT_FOUND, not an empty text.
    EXPECT_FALSE(HttpQueryInfoA(other.request, HTTP_QUERY_CONTENT_TYPE, text, &length, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_HTTP_HEADER_NOT_FOUND);
}

// ---------------------------------------------------------------------------------------
// Failures.

std::atomic<bool> g_clientHasHead;

enum class Step { End, Read };

// afterRequest runs only once ReadRequest has succeeded. piece and goodReads matter only for
// Step::Read. waitsForTimeout asks for the elapsed time to reach the short time-out.
struct FailureCase {
    const char* name;
    std::function<void(CConnection&)> afterRequest;  // what the server does then
    Step failingStep;
    uint32_t error;
    uint32_t piece = 499;
    std::size_t goodReads = 0;  // reads that succeed before the failing one
    bool waitsForTimeout = false;
};

std::vector<FailureCase> FailureCases() {
    // gz is copied into the two lambdas that use it, so it outlives this function.
    const std::string gz = Gzip(MakeText(5000));
    return {
        {"GarbageInsteadOfAnAnswer",
         [](CConnection& c) {
             c.Send("SSH-2.0-OpenSSH_9.2\r\n\r\n");
             c.WaitForPeerClose();
         },
         Step::End, ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"BadStatusCode",
         [](CConnection& c) {
             c.Send("HTTP/1.1 2x0 OK\r\n\r\n");
             c.WaitForPeerClose();
         },
         Step::End, ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"ConflictingLengths",
         [](CConnection& c) {
             // Two Content-Length lines that disagree are refused, even though the body fits one
             // of them.
             c.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello");
             c.WaitForPeerClose();
         },
         Step::End, ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"HeadLargerThanTheLimit",
         [](CConnection& c) {
             c.Send("HTTP/1.1 200 OK\r\nX-Fill: " + std::string(70000, 'a') + "\r\n\r\n");
             c.WaitForPeerClose();
         },
         Step::End, ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"NeverAnswers", [](CConnection& c) { c.WaitForPeerClose(); }, Step::End,
         ERROR_INTERNET_TIMEOUT, 499, 0, true},
        {"HeadStopsHalfway",
         [](CConnection& c) {
             c.Send("HTTP/1.1 200 OK\r\nContent-");
             c.WaitForPeerClose();
         },
         Step::End, ERROR_INTERNET_TIMEOUT, 499, 0, true},
        {"ClosesWithoutAnswer", [](CConnection& c) { c.Close(); }, Step::End,
         ERROR_INTERNET_CONNECTION_ABORTED},
        {"ClosesInTheHead",
         [](CConnection& c) {
             c.Send("HTTP/1.1 200 OK\r\n");
             c.Close();
         },
         Step::End, ERROR_INTERNET_CONNECTION_ABORTED},
        {"ResetsWithoutAnswer", [](CConnection& c) { c.Reset(); }, Step::End,
         ERROR_INTERNET_CONNECTION_RESET},
        // An orderly close (FIN) before the announced length is a connection aborted by the
        // peer, not a reset: the server finished its side without an error.
        {"ClosesInTheBody",
         [](CConnection& c) {
             // The 300 bytes that did arrive are not handed over: a read of 499 cannot be filled,
             // so it fails with nothing read.
             c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(300, 'p'));
             c.Close();
         },
         Step::Read, ERROR_INTERNET_CONNECTION_ABORTED},
        {"ClosesInTheBodyAfterWholePieces",
         [](CConnection& c) {
             // With pieces of 100, the 300 bytes give three full reads, and the fourth meets the
             // close and fails.
             c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(300, 'p'));
             c.Close();
         },
         Step::Read, ERROR_INTERNET_CONNECTION_ABORTED, 100, 3},
        {"ClosesInAChunk",
         [](CConnection& c) {
             c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel");
             c.Close();
         },
         Step::Read, ERROR_INTERNET_CONNECTION_ABORTED},
        {"ResetsInTheBody",
         [](CConnection& c) {
             // The body follows only once the client has its head, so the reset hits the read
             // step, not HttpEndRequestA.
             if (c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n") &&
                 c.WaitFor(g_clientHasHead) && c.Send(std::string(300, 'p')))
                 c.Reset();
         },
         Step::Read, ERROR_INTERNET_CONNECTION_RESET},
        {"StallsInTheBody",
         [](CConnection& c) {
             c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(300, 'p'));
             c.WaitForPeerClose();
         },
         Step::Read, ERROR_INTERNET_TIMEOUT, 499, 0, true},
        {"BrokenChunkFraming",
         [](CConnection& c) {
             // "ZZ" is not a hexadecimal size.
             c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\nabc\r\n0\r\n\r\n");
             c.WaitForPeerClose();
         },
         Step::Read, ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"NotGzipAtAll",
         [](CConnection& c) {
             c.Send(Answer("this was never compressed", "Content-Encoding: gzip\r\n"));
             c.WaitForPeerClose();
         },
         Step::Read, ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"GzipCutShort",
         [gz](CConnection& c) {
             c.Send(Answer(gz.substr(0, gz.size() / 2), "Content-Encoding: gzip\r\n"));
             c.WaitForPeerClose();
         },
         // One piece larger than the whole text: the read that meets the cut fails.
         Step::Read, ERROR_HTTP_INVALID_SERVER_RESPONSE, 65536},
        {"GzipWithCorruptData",
         [gz](CConnection& c) {
             std::string bad = gz;
             // Every bit of bytes 20 to 59 is flipped.
             for (std::size_t i = 20; i < 60; ++i) bad[i] = static_cast<char>(~bad[i]);
             c.Send(Answer(bad, "Content-Encoding: gzip\r\n"));
             c.WaitForPeerClose();
         },
         Step::Read, ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"DeflateWithTrailingBytes",
         [](CConnection& c) {
             // "junk" follows the end of the compressed stream, inside the announced body.
             c.Send(Answer(Compress("short", 15) + "junk", "Content-Encoding: deflate\r\n"));
             c.WaitForPeerClose();
         },
         Step::Read, ERROR_HTTP_INVALID_SERVER_RESPONSE},
    };
}

class FailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureTest, FailingCallGivesItsNumberWithinTheTimeOut) {
    const FailureCase& c = GetParam();
    // Reset for every case; only ResetsInTheBody waits for it.
    g_clientHasHead = false;
    CRawHttpServer server([&c](CConnection& conn) {
        if (conn.ReadRequest()) c.afterRequest(conn);
    });
    CClient client(server.HostAndPort());
    client.AddHeaders(CClient::UploadHeaders(4));
    ASSERT_TRUE(client.SendRequest(4));
    ASSERT_TRUE(client.WriteBody("body", 1460));

    // Time runs from HttpEndRequestA, where the wait for the answer starts.
    const auto start = Clock::now();
    const bool ended = HttpEndRequestA(client.request, nullptr, 0, 0);
    const uint32_t endError = GetLastError();
    if (c.failingStep == Step::End) {
        ASSERT_FALSE(ended);
        EXPECT_EQ(endError, c.error);
        // The request is over: it takes no reads.
        char byte;
        // Preset to 7, so the failing call must set the count to 0.
        uint32_t read = 7;
        EXPECT_FALSE(InternetReadFile(client.request, &byte, 1, &read));
        EXPECT_EQ(read, 0u);
    } else {
        ASSERT_TRUE(ended) << endError;
        // Lets the ResetsInTheBody server send its 300 bytes and reset.
        g_clientHasHead = true;
        std::string buffer(c.piece, '\0');
        uint32_t read = 0;
        for (std::size_t i = 0; i < c.goodReads; ++i) {
            ASSERT_TRUE(InternetReadFile(client.request, buffer.data(), c.piece, &read));
            EXPECT_EQ(read, c.piece);
        }
        read = 7;
        EXPECT_FALSE(InternetReadFile(client.request, buffer.data(), c.piece, &read));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(read, 0u);
    }
    const long long elapsed = MillisecondsSince(start);
    if (c.waitsForTimeout) {
        // 20 ms of slack below the time-out.
        EXPECT_GE(elapsed, static_cast<long long>(kShortTimeoutMs) - 20);
    }
    // Every failure must come within 5 s, so no case may hang.
    EXPECT_LT(elapsed, 5000);
}

INSTANTIATE_TEST_SUITE_P(Failures, FailureTest, ::testing::ValuesIn(FailureCases()),
                         [](const auto& test) { return std::string(test.param.name); });

// Servers that keep sending, each gap well within one receive time-out, but never finish
// the answer in time: the answer's deadline ends them as a silent server is ended.
struct DeadlineCase {
    const char* name;
    std::function<void(CConnection&)> afterRequest;
    Step failingStep;
    uint32_t error;
};

std::vector<DeadlineCase> DeadlineCases() {
    // This head is 41 bytes. At one byte every 40 ms it alone takes over 1.6 s, while each gap
    // stays well below the 300 ms receive time-out.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    return {
        {"HeadOneByteAtATime",
         [head](CConnection& c) {
             if (c.SendSlowly(head + std::string(1000, 'h'), milliseconds(40)))
                 c.WaitForPeerClose();
         },
         Step::End, ERROR_INTERNET_TIMEOUT},
        {"BodyOneByteAtATime",
         [head](CConnection& c) {
             if (c.Send(head) && c.SendSlowly(std::string(1000, 'b'), milliseconds(40)))
                 c.WaitForPeerClose();
         },
         Step::Read, ERROR_INTERNET_TIMEOUT},
        {"InterimAnswersWithoutEnd",
         [](CConnection& c) {
             // A 100 Continue every 60 ms, with no end: interim answers alone must not hold the
             // deadline open.
             while (c.Send("HTTP/1.1 100 Continue\r\n\r\n") && c.Pause(milliseconds(60))) {
             }
         },
         Step::End, ERROR_INTERNET_TIMEOUT},
        {"NineInterimAnswersAtOnce",
         [](CConnection& c) {
             std::string interim;
             for (int i = 0; i < 9; ++i) interim += "HTTP/1.1 100 Continue\r\n\r\n";
             // Nine interim answers before the final one are refused as an invalid answer, while
             // EightInterimAnswersAreSkipped accepts eight.
             if (c.Send(interim + Answer("late"))) c.WaitForPeerClose();
         },
         Step::End, ERROR_HTTP_INVALID_SERVER_RESPONSE},
    };
}

class DeadlineTest : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(DeadlineTest, TheWholeAnswerMustArriveWithinTheReceiveTimeOut) {
    const DeadlineCase& c = GetParam();
    CRawHttpServer server([&c](CConnection& conn) {
        if (conn.ReadRequest()) c.afterRequest(conn);
    });
    CClient client(server.HostAndPort());
    client.AddHeaders(CClient::UploadHeaders(4));
    ASSERT_TRUE(client.SendRequest(4));
    ASSERT_TRUE(client.WriteBody("body", 1460));
    const auto start = Clock::now();
    const bool ended = HttpEndRequestA(client.request, nullptr, 0, 0);
    if (c.failingStep == Step::End) {
        ASSERT_FALSE(ended);
        EXPECT_EQ(GetLastError(), c.error);
    } else {
        ASSERT_TRUE(ended) << GetLastError();
        std::string buffer(2000, '\0');
        uint32_t read = 7;
        EXPECT_FALSE(InternetReadFile(client.request, buffer.data(), 2000, &read));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(read, 0u);
    }
    const long long elapsed = MillisecondsSince(start);
    // Only time-outs get the lower bound; the nine-interim case ends with another number and needs
    // no minimum.
    if (c.error == ERROR_INTERNET_TIMEOUT) {
        EXPECT_GE(elapsed, static_cast<long long>(kShortTimeoutMs) - 20);
    }
    // The deadline counts from the end of the body, not from each byte.
    EXPECT_LT(elapsed, static_cast<long long>(kShortTimeoutMs) + 250);
}

INSTANTIATE_TEST_SUITE_P(Deadlines, DeadlineTest, ::testing::ValuesIn(DeadlineCases()),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(InternetTest, EightInterimAnswersAreSkipped) {
    std::string interim;
    // One fewer than the nine that are refused: eight interim answers are passed over and the
    // final body is read.
    for (int i = 0; i < 8; ++i) interim += "HTTP/1.1 100 Continue\r\n\r\n";
    CRawHttpServer server(Answering(interim + Answer("final")));
    CClient client(server.HostAndPort());
    ASSERT_TRUE(client.Upload("x")) << GetLastError();
    EXPECT_EQ(client.ReadAll(499), "final");
}

struct ConnectFailureCase {
    const char* name;
    uint32_t error;
    std::vector<uint32_t> statuses;  // reported before the failure
    bool waitsForTimeout;
};

class ConnectFailureTest : public ::testing::TestWithParam<ConnectFailureCase> {
protected:
    void SetUp() override { g_events.clear(); }
};

TEST_P(ConnectFailureTest, SendFailsWithItsNumber) {
    const ConnectFailureCase& c = GetParam();
    CFullListener full;
    std::string server;
    // The server is picked by the expected error: a released port for a refusal, a name lookup is
    // expected to fail for, or the full listener's port for a connect that gets no answer.
    if (c.error == ERROR_INTERNET_CANNOT_CONNECT)
        server = "127.0.0.1:" + std::to_string(ClosedPort());
    else if (c.error == ERROR_INTERNET_NAME_NOT_RESOLVED)
        server = "print-service.invalid";
    else
        server = "127.0.0.1:" + std::to_string(full.Port());
    // Both contexts are 1, so the steps are reported.
    CClient client(server, 1, 1);
    client.AddHeaders(CClient::UploadHeaders(0));
    // Drops the two HANDLE_CREATED events, leaving only the steps of the send.
    g_events.clear();
    const auto start = Clock::now();
    EXPECT_FALSE(client.SendRequest(0));
    EXPECT_EQ(GetLastError(), c.error);
    const long long elapsed = MillisecondsSince(start);
    if (c.waitsForTimeout) {
        EXPECT_GE(elapsed, static_cast<long long>(kShortTimeoutMs) - 20);
    }
    EXPECT_LT(elapsed, 5000);
    // A refusal comes after resolving, resolved and connecting, with no connected; an unresolved
    // name stops after resolving.
    EXPECT_EQ(Statuses(g_events), c.statuses);
    // Nothing was sent, so there is nothing to write or end.
    uint32_t written = 9;
    EXPECT_FALSE(InternetWriteFile(client.request, "x", 1, &written));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    // The count is set to 0 even on this refusal.
    EXPECT_EQ(written, 0u);
    EXPECT_FALSE(HttpEndRequestA(client.request, nullptr, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_STATE);
}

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

TEST_F(InternetTest, WritingToAServerThatReadsNothingTimesOut) {
    CRawHttpServer server([](CConnection& conn) {
        // The server never reads, so the socket buffers fill and a write must wait for room.
        while (conn.Pause(milliseconds(50))) {
        }
    });
    CClient client(server.HostAndPort());
    ASSERT_TRUE(client.SendRequest(0));
    const std::string block = MakeBytes(1460);
    bool failed = false;
    Clock::time_point failedAt;
    const auto start = Clock::now();
    // Up to 1 GiB in 1460-byte blocks, far past what the buffers can hold.
    for (uint64_t total = 0; total < (1ull << 30); total += block.size()) {
        const auto before = Clock::now();
        uint32_t written = 0;
        if (!InternetWriteFile(client.request, block.data(), 1460, &written)) {
            failed = true;
            // The start of the failing call is kept, so the wait is measured for that call alone.
            failedAt = before;
            break;
        }
    }
    ASSERT_TRUE(failed);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
    const auto lastCall = std::chrono::duration_cast<milliseconds>(Clock::now() - failedAt).count();
    // The failing call itself waited out the short send time-out.
    EXPECT_GE(lastCall, static_cast<long long>(kShortTimeoutMs) - 20);
    EXPECT_LT(MillisecondsSince(start), 10000);
}

// A server that answers before it has the body and then stops reading: the write fails with
// its own error, and HttpEndRequestA then delivers the answer that came first. A server that
// only closes leaves nothing: HttpEndRequestA fails as after any failed write.
TEST_F(InternetTest, AnAnswerBeforeTheBodyIsDeliveredAfterTheWriteFails) {
    // The 9 bytes announced are exactly "too large".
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
            // The server reads only the head and then answers, so the client is still writing a
            // body the server never takes.
            if (!conn.ReadHead()) return;
            if (c.answers && !conn.Send(refusal)) return;
            c.close(conn);
        });
        CClient client(server.HostAndPort());
        // 1 GiB is announced, so the write loop cannot finish before the server stops reading.
        const uint64_t total = 1ull << 30;
        client.AddHeaders(CClient::UploadHeaders(total));
        ASSERT_TRUE(client.SendRequest(total));
        const std::string block = MakeBytes(64 * 1024);
        uint32_t written = 0;
        uint64_t sent = 0;
        // Stops at the first failed write, which leaves sent below the total.
        while (sent < total && InternetWriteFile(client.request, block.data(),
                                                 static_cast<uint32_t>(block.size()), &written))
            sent += written;
        ASSERT_LT(sent, total);
        const uint32_t writeError = GetLastError();
        EXPECT_NE(std::find(c.writeErrors.begin(), c.writeErrors.end(), writeError),
                  c.writeErrors.end())
            << writeError;
        // After a failed write, the request takes no more writes.
        EXPECT_FALSE(InternetWriteFile(client.request, block.data(), 1, &written));
        EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        // Without an answer, HttpEndRequestA has nothing to deliver and is refused.
        if (!c.answers) {
            EXPECT_FALSE(HttpEndRequestA(client.request, nullptr, 0, 0));
            EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_STATE);
            continue;
        }
        // The answer that came in before the write failed is delivered: status 413 and its 9-byte
        // body.
        ASSERT_TRUE(HttpEndRequestA(client.request, nullptr, 0, 0)) << GetLastError();
        uint32_t status = 0;
        uint32_t length = sizeof status;
        ASSERT_TRUE(HttpQueryInfoA(client.request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER,
                                   &status, &length, nullptr));
        EXPECT_EQ(status, 413u);
        EXPECT_EQ(client.ReadAll(100), "too large");
    }
}

// ---------------------------------------------------------------------------------------
// Server names and handles.

TEST_F(InternetTest, PortInTheServerNameWinsOverThePortArgument) {
    CRawHttpServer server(Answering(Answer("here")));
    const std::string port = std::to_string(server.Port());
    struct Case {
        std::string name;
        uint16_t port;
    };
    // The port in the name is used even when the argument gives another, 1 or 0. Without a port in
    // the name, the argument's port is used.
    for (const Case& c : {Case{"127.0.0.1:" + port, 1}, Case{"127.0.0.1:" + port, 0},
                          Case{"127.0.0.1", server.Port()}}) {
        SCOPED_TRACE(c.name + " port " + std::to_string(c.port));
        g_events.clear();
        CClient client(c.name, 1, 1, c.port);
        ASSERT_TRUE(client.Upload("")) << GetLastError();
        EXPECT_EQ(client.ReadAll(499), "here");
        ASSERT_GE(g_events.size(), 5u);
        // Index 4 follows the two HANDLE_CREATED events, resolving and resolved.
        EXPECT_EQ(g_events[4].status, INTERNET_STATUS_CONNECTING_TO_SERVER);
        EXPECT_EQ(g_events[4].text, "127.0.0.1:" + port);
    }
}

TEST_F(InternetTest, PortZeroMeansTheHttpPort) {
    CClient client("127.0.0.1", 1, 1, INTERNET_INVALID_PORT_NUMBER);
    g_events.clear();
    // Only the address tried is checked, since whether anything listens on port 80 varies from one
    // machine to another.
    client.SendRequest(0);  // whatever listens on port 80, if anything
    ASSERT_GE(g_events.size(), 3u);
    // g_events was cleared after the handles were made, so index 2 follows resolving and resolved.
    EXPECT_EQ(g_events[2].status, INTERNET_STATUS_CONNECTING_TO_SERVER);
    EXPECT_EQ(g_events[2].text, "127.0.0.1:80");
}

TEST_F(InternetTest, BadServerNamesAndServicesAreRefused) {
    HINTERNET session = InternetOpenA("agent", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    // A port in the name must be all digits from 1 to 65535. A bracketed address must be closed
    // and followed by nothing or a port. Blanks and tabs are refused. "host:0" is refused,
    // although port 0 as the argument means the HTTP port.
    for (const char* name : {"", "host:", "host:0", "host:65536", "host:12a", "host:-1", "[::1",
                             "[::1]x", "[::1]:", "ho st", "tab\there"}) {
        SetLastError(0);
        EXPECT_EQ(InternetConnectA(session, name, 0, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0),
                  nullptr)
            << name;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << name;
    }
    // A null name is refused too; its number is not checked.
    EXPECT_EQ(InternetConnectA(session, nullptr, 0, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0),
              nullptr);
    // Only INTERNET_SERVICE_HTTP is accepted.
    EXPECT_EQ(InternetConnectA(session, "host", 0, nullptr, nullptr, 1 /* ftp */, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A bare IPv6 address without brackets is accepted, as is a port of 65535.
    for (const char* name :
         {"host", "host:8080", "[::1]", "[::1]:8080", "::1", "192.0.2.1:65535"}) {
        HINTERNET connect =
            InternetConnectA(session, name, 0, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
        EXPECT_NE(connect, nullptr) << name;
    }
    // These connections are never closed one by one; closing the session releases them.
    EXPECT_TRUE(InternetCloseHandle(session));
}

TEST_F(InternetTest, MisuseIsRefusedWithItsNumber) {
    const uint32_t ms = 100;
    const uint32_t zero = 0;
    // A proxy and asynchronous mode are both refused.
    EXPECT_EQ(InternetOpenA("a", INTERNET_OPEN_TYPE_PROXY, "proxy:8080", nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(InternetOpenA("a", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, INTERNET_FLAG_ASYNC),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    HINTERNET session = InternetOpenA("a", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET connect =
        InternetConnectA(session, "127.0.0.1", 0, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    HINTERNET request = HttpOpenRequestA(connect, "POST", "/", nullptr, nullptr, nullptr, 0, 0);
    ASSERT_NE(request, nullptr);
    char buffer[4];
    uint32_t count = 0;

    struct Case {
        const char* what;
        std::function<bool()> call;
        uint32_t error;
    };
    // Each case is a call that must fail with the number given: handles of the wrong kind, blanks
    // or line ends in text, calls out of order, null pointers, or options that do not fit.
    const std::vector<Case> cases = {
        {"connect on no session",
         [] { return InternetConnectA(nullptr, "h", 0, nullptr, nullptr, 3, 0, 0) != nullptr; },
         ERROR_INVALID_HANDLE},
        {"connect on a request",
         [&] { return InternetConnectA(request, "h", 0, nullptr, nullptr, 3, 0, 0) != nullptr; },
         ERROR_INVALID_HANDLE},
        {"request on a session",
         [&] {
             return HttpOpenRequestA(session, "GET", "/", nullptr, nullptr, nullptr, 0, 0) !=
                    nullptr;
         },
         ERROR_INVALID_HANDLE},
        {"verb with a blank",
         [&] {
             return HttpOpenRequestA(connect, "PO ST", "/", nullptr, nullptr, nullptr, 0, 0) !=
                    nullptr;
         },
         ERROR_INVALID_PARAMETER},
        {"object with a blank",
         [&] {
             return HttpOpenRequestA(connect, "GET", "/a b", nullptr, nullptr, nullptr, 0, 0) !=
                    nullptr;
         },
         ERROR_INVALID_PARAMETER},
        {"object with a line end",
         [&] {
             return HttpOpenRequestA(connect, "GET", "/a\r\nX: y", nullptr, nullptr, nullptr, 0,
                                     0) != nullptr;
         },
         ERROR_INVALID_PARAMETER},
        {"headers on a connection",
         [&] { return HttpAddRequestHeadersA(connect, "A: b", UINT32_MAX, HTTP_ADDREQ_FLAG_ADD); },
         ERROR_INVALID_HANDLE},
        {"write before send", [&] { return InternetWriteFile(request, "x", 1, &count); },
         ERROR_INTERNET_INCORRECT_HANDLE_STATE},
        {"write without count", [&] { return InternetWriteFile(request, "x", 1, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"end before send", [&] { return HttpEndRequestA(request, nullptr, 0, 0); },
         ERROR_INTERNET_INCORRECT_HANDLE_STATE},
        {"read before end", [&] { return InternetReadFile(request, buffer, 4, &count); },
         ERROR_INTERNET_INCORRECT_HANDLE_STATE},
        {"read into nothing", [&] { return InternetReadFile(request, nullptr, 4, &count); },
         ERROR_INVALID_PARAMETER},
        {"send with a chain of buffers",
         [&] {
             INTERNET_BUFFERSA second{};
             INTERNET_BUFFERSA first{};
             first.Next = &second;
             return HttpSendRequestExA(request, &first, nullptr, 0, 0);
         },
         ERROR_INVALID_PARAMETER},
        {"send on a session", [&] { return HttpSendRequestExA(session, nullptr, nullptr, 0, 0); },
         ERROR_INVALID_HANDLE},
        {"callback on no handle",
         [] {
             // Here a refusal shows as INTERNET_INVALID_STATUS_CALLBACK, not as null, since null
             // is a valid previous callback.
             return InternetSetStatusCallback(nullptr, RecordA) != INTERNET_INVALID_STATUS_CALLBACK;
         },
         ERROR_INVALID_HANDLE},
        {"unknown option", [&] { return InternetSetOptionA(session, 77, &ms, sizeof ms); },
         ERROR_INTERNET_INVALID_OPTION},
        {"option of the wrong size",
         [&] { return InternetSetOptionA(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &ms, 2); },
         ERROR_INVALID_PARAMETER},
        {"time-out of zero",
         [&] {
             return InternetSetOptionA(session, INTERNET_OPTION_SEND_TIMEOUT, &zero, sizeof zero);
         },
         ERROR_INVALID_PARAMETER},
        {"close no handle", [] { return InternetCloseHandle(nullptr); }, ERROR_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        // Cleared first, so each refusal must set its own number.
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    // The refusals leave the request usable, and a time-out can be set on a request as well.
    EXPECT_TRUE(InternetSetOptionA(request, INTERNET_OPTION_CONNECT_TIMEOUT, &ms, sizeof ms));

    // Closing the session releases the connection and the request with it.
    ASSERT_TRUE(InternetCloseHandle(session));
    // All three are gone once the session is closed, so closing any of them again is refused.
    for (HINTERNET h : {session, connect, request}) {
        SetLastError(0);
        EXPECT_FALSE(InternetCloseHandle(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

TEST_F(InternetTest, LastErrorIsKeptPerThread) {
    SetLastError(ERROR_INTERNET_TIMEOUT);
    uint32_t seenByOther = 1;
    std::thread([&] {
        seenByOther = GetLastError();
        SetLastError(ERROR_ACCESS_DENIED);
    }).join();
    // A new thread starts at 0, not with the number set on the main thread.
    EXPECT_EQ(seenByOther, 0u);
    // The other thread's own setting does not reach back here.
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
}

TEST_F(InternetTest, HandlesBelongToTheThreadThatOpenedTheirSession) {
    CRawHttpServer server(Answering(Answer("mine")));
    CClient client(server.HostAndPort());
    // On another thread they are no handles: nothing is closed, sent or changed there.
    std::vector<uint32_t> errors;
    std::thread([&] {
        uint32_t written = 0;
        // For each of the three handles, both the callback and the close are refused. Those six
        // numbers, plus two for the send and the write, are the eight checked below.
        for (HINTERNET h : {client.session, client.connect, client.request}) {
            SetLastError(0);
            EXPECT_EQ(InternetSetStatusCallback(h, RecordB), INTERNET_INVALID_STATUS_CALLBACK);
            errors.push_back(GetLastError());
            SetLastError(0);
            EXPECT_FALSE(InternetCloseHandle(h));
            errors.push_back(GetLastError());
        }
        SetLastError(0);
        EXPECT_FALSE(HttpSendRequestExA(client.request, nullptr, nullptr, 0, 0));
        errors.push_back(GetLastError());
        SetLastError(0);
        EXPECT_FALSE(InternetWriteFile(client.request, "x", 1, &written));
        errors.push_back(GetLastError());
    }).join();
    EXPECT_EQ(errors, std::vector<uint32_t>(8, ERROR_INVALID_HANDLE));
    // Their own thread still has them whole, with the callback set before.
    EXPECT_EQ(InternetSetStatusCallback(client.session, RecordA), RecordA);
    ASSERT_TRUE(client.Upload("body")) << GetLastError();
    EXPECT_EQ(client.ReadAll(499), "mine");
    // Only one connection, so nothing tried on the other thread opened one.
    EXPECT_EQ(server.Connections(), 1);
}

TEST_F(InternetTest, ThreadsRunTheirOwnSessionsAtTheSameTime) {
    // Each server answers only once both requests have arrived, so neither upload can finish
    // before the other has been sent: the two threads must not wait on each other.
    static std::atomic<int> arrived;
    // Static, so the script's inner lambda can use them without capturing them; reset because
    // statics outlive each run.
    arrived = 0;
    static std::atomic<bool> bothArrived;
    bothArrived = false;
    auto script = [](std::string answer) {
        return [answer](CConnection& c) {
            if (!c.ReadRequest()) return;
            // The second request to arrive, at either server, releases both.
            if (++arrived == 2) bothArrived = true;
            if (c.WaitFor(bothArrived) && c.Send(Answer(answer))) c.WaitForPeerClose();
        };
    };
    CRawHttpServer first(script("first"));
    CRawHttpServer second(script("second"));
    std::string bodies[2];
    std::string answers[2];
    auto upload = [&](int i, const CRawHttpServer& server) {
        CClient client(server.HostAndPort());
        // Seeds 7 and 8 make the two bodies differ, so a body sent to the wrong server would show.
        bodies[i] = MakeBytes(300000, static_cast<uint32_t>(7 + i));
        if (client.Upload(bodies[i])) answers[i] = client.ReadAll(499);
    };
    // std::cref passes the server by reference; std::thread would otherwise copy its arguments.
    std::thread other(upload, 1, std::cref(second));
    // Runs on this thread while the other upload runs on its own.
    upload(0, first);
    other.join();
    EXPECT_EQ(answers[0], "first");
    EXPECT_EQ(answers[1], "second");
    ASSERT_EQ(first.Requests().size(), 1u);
    ASSERT_EQ(second.Requests().size(), 1u);
    EXPECT_TRUE(first.Requests()[0] == UploadHead(300000) + bodies[0]);
    EXPECT_TRUE(second.Requests()[0] == UploadHead(300000) + bodies[1]);
}

}  // namespace
