// Requests with INTERNET_FLAG_SECURE against an in-process TLS server on 127.0.0.1 that uses
// certificates made by openssl: the exchange over TLS, the name the certificate must match,
// each way a certificate fails to verify, and the bounded handshake.

// Boost 1.74's Asio needs <utility> before its first header under C++20 with GCC 12.
#include <utility>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Internet.h"
#include "support/RawHttpServer.h"
#include "support/TempDir.h"
#include "support/TestTls.h"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Serves one connection over TLS with `files`: the handshake, one request (head and a body of
// its Content-Length) and `answer`. What it saw is read after Finish().
class CTlsServer {
public:
    // `interim`: sent as soon as the request's head is in, before its body is read.
    CTlsServer(const CertificateFiles& files, std::string answer, std::string interim = {})
        : m_context(ssl::context::tls_server),
          m_answer(std::move(answer)),
          m_interim(std::move(interim)) {
        // Both files are loaded before the thread starts, so the handshake always sees a complete
        // context.
        m_context.use_certificate_chain_file(files.certificate);
        m_context.use_private_key_file(files.key, ssl::context::pem);
        m_acceptor.open(tcp::v4());
        // Port 0 lets the system choose a free port, which Port() then reports.
        m_acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        m_acceptor.listen();
        m_port = m_acceptor.local_endpoint().port();
        // Started last, once the acceptor listens, so a client may connect as soon as the
        // constructor returns.
        m_thread = std::thread([this] { Run(); });
    }
    // The destructor joins too, so a test that stops early at a failed assertion leaves no running
    // thread.
    ~CTlsServer() { Finish(); }
    CTlsServer(const CTlsServer&) = delete;
    CTlsServer& operator=(const CTlsServer&) = delete;

    uint16_t Port() const { return m_port; }

    // Waits for the connection to end; one that never came is stood in for, so this returns.
    void Finish() {
        // A second call finds the thread already joined and returns at once.
        if (!m_thread.joinable()) return;
        if (!m_accepted) {
            error_code ignored;
            tcp::socket waker(m_io);
            // With no client, Run is still blocked in accept; connecting a socket of its own wakes
            // it.
            waker.connect(m_acceptor.local_endpoint(), ignored);
            m_thread.join();
        } else {
            m_thread.join();
        }
    }

    // These three are written only by the server thread and are to be read after Finish has joined
    // it.
    std::string request;         // the request's bytes as decrypted
    std::string serverName;      // the SNI name the client sent
    std::string handshakeError;  // empty when the handshake succeeded

private:
    void Run() {
        tcp::socket socket(m_io);
        error_code ec;
        m_acceptor.accept(socket, ec);
        // Set even when accept fails, so Finish does not try to wake an accept that has already
        // returned.
        m_accepted = true;
        if (ec) return;
        // The stream holds the socket by reference; the socket is declared first in this scope and
        // outlives it.
        ssl::stream<tcp::socket&> tls(socket, m_context);
        tls.handshake(ssl::stream_base::server, ec);
        if (ec) {
            // A client that rejects the certificate aborts the handshake, so the server records an
            // error here too.
            handshakeError = ec.message();
            return;
        }
        // Null when the client sent no SNI, as for a literal address; it is stored as an empty
        // string.
        const char* name = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
        serverName = name != nullptr ? name : "";
        std::string received;
        // read_until may read past the blank line, so received can already hold part of the body;
        // headEnd is the index just past "\r\n\r\n".
        const std::size_t headEnd =
            asio::read_until(tls, asio::dynamic_buffer(received), "\r\n\r\n", ec);
        if (ec) return;
        // The interim goes out before any more of the body is read.
        if (!m_interim.empty()) asio::write(tls, asio::buffer(m_interim), ec);
        std::size_t length = 0;
        const std::size_t field = received.find("Content-Length: ");
        // Only a field inside the head counts; 16 is the length of "Content-Length: ", so stoul
        // starts at the digits and stops at the CR.
        if (field != std::string::npos && field < headEnd)
            length = std::stoul(received.substr(field + 16));
        // Reads exactly what is missing: with headEnd 60, length 100 and 90 bytes already in, it
        // asks for 70 more.
        if (received.size() < headEnd + length)
            asio::read(tls, asio::dynamic_buffer(received),
                       asio::transfer_exactly(headEnd + length - received.size()), ec);
        request = received;
        // Write and shutdown errors are ignored; shutdown sends the TLS close_notify before the
        // socket goes.
        asio::write(tls, asio::buffer(m_answer), ec);
        tls.shutdown(ec);
    }

    // Declared before m_acceptor because members are built in declaration order and the acceptor
    // is built on m_io.
    asio::io_context m_io;
    ssl::context m_context;
    tcp::acceptor m_acceptor{m_io};
    std::string m_answer;
    std::string m_interim;
    uint16_t m_port = 0;
    // Atomic because the server thread sets it while Finish reads it on the test thread.
    std::atomic<bool> m_accepted{false};
    std::thread m_thread;
};

// What a secure POST to `server` came to.
struct Outcome {
    // True only when the send, the body, the end of the request and the reading of the answer all
    // got through.
    bool ok = false;
    uint32_t error = 0;        // GetLastError() of the failing call
    std::string reason;        // InternetGetLastResponseInfoA after a failed send
    uint32_t reasonError = 0;  // the error number it named
    uint32_t status = 0;
    std::string answer;
    std::string connectingTo;  // the endpoint reported as CONNECTING_TO_SERVER
    // From before the session is opened until after it is closed.
    double seconds = 0;
};

// Holds the text of the last CONNECTING_TO_SERVER notification; SecurePost clears it at its start.
std::string g_connectingTo;

void RecordConnecting(HINTERNET, uintptr_t, uint32_t status, void* info, uint32_t) {
    if (status == INTERNET_STATUS_CONNECTING_TO_SERVER)
        g_connectingTo = static_cast<const char*>(info);
}

// `bodyFile`: a file open for reading that holds `body`, sent from there; -1: from memory.
Outcome SecurePost(const std::string& server, const std::string& body, uint32_t connectMs = 5000,
                   int bodyFile = -1) {
    Outcome out;
    g_connectingTo.clear();
    const auto start = Clock::now();
    HINTERNET session = InternetOpenA("test", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    // Only the connect time-out is changed here; the time-out test shows that it also bounds the
    // TLS handshake.
    InternetSetOptionA(session, INTERNET_OPTION_CONNECT_TIMEOUT, &connectMs, sizeof connectMs);
    InternetSetStatusCallback(session, RecordConnecting);
    // The port comes from the server string when it has one; the 443 test sends a bare address.
    HINTERNET connect = InternetConnectA(session, server.c_str(), INTERNET_INVALID_PORT_NUMBER,
                                         nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 1);
    HINTERNET request = HttpOpenRequestA(connect, "POST", "/pvp.php", nullptr, nullptr, nullptr,
                                         INTERNET_FLAG_SECURE, 1);
    // Two lines joined by one CRLF; the tests expect exactly these bytes followed by the blank
    // line.
    const std::string lines =
        "Host: " + server + "\r\nContent-Length: " + std::to_string(body.size());
    HttpAddRequestHeadersA(request, lines.c_str(), UINT32_MAX, HTTP_ADDREQ_FLAG_ADD);
    uint32_t count = 0;
    // Certificate and handshake failures surface here, so only this path reads the response info.
    if (!HttpSendRequestExA(request, nullptr, nullptr, 0, 0)) {
        out.error = GetLastError();
        char text[256] = {};
        uint32_t length = sizeof text;
        // The reason is taken with the length the call reports, which the tests show excludes the
        // NUL.
        if (InternetGetLastResponseInfoA(&out.reasonError, text, &length))
            out.reason.assign(text, length);
    } else if (!(bodyFile >= 0 ? InternetWriteFileFrom(request, bodyFile, 0,
                                                       static_cast<uint32_t>(body.size()), &count)
                               : InternetWriteFile(request, body.data(),
                                                   static_cast<uint32_t>(body.size()), &count)) ||
               !HttpEndRequestA(request, nullptr, 0, 0)) {
        // The number of whichever of the body write or the end of the request failed.
        out.error = GetLastError();
    } else {
        uint32_t length = sizeof out.status;
        HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &out.status,
                       &length, nullptr);
        char buffer[4096];
        uint32_t read = 0;
        // Stops at a failed read or at a read of 0 bytes, which marks the end of the answer.
        while (InternetReadFile(request, buffer, sizeof buffer, &read) && read > 0)
            out.answer.append(buffer, read);
        out.ok = true;
    }
    // Taken before closing, as the callback belongs to the session.
    out.connectingTo = g_connectingTo;
    // Closing the session also releases the connection and the request.
    InternetCloseHandle(session);
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return out;
}

// Content-Length 6 is the length of "pw-tls".
const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\npw-tls";

class InternetTlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string openssl = FindProgram("openssl");
        // Certificates are made once for the whole suite; with no openssl found the pointer stays
        // null and every test is skipped.
        if (!openssl.empty()) certificates = std::make_unique<CTestCertificates>(openssl);
    }
    static void TearDownTestSuite() { certificates.reset(); }
    void SetUp() override {
        if (!certificates) GTEST_SKIP() << "no openssl program to make certificates with";
        // Points the client's trust at the test authority, so only certificates it issued verify;
        // it lasts for one test.
        trust =
            std::make_unique<CScopedEnv>("SSL_CERT_FILE", certificates->AuthorityFile().c_str());
    }

    static std::unique_ptr<CTestCertificates> certificates;
    std::unique_ptr<CScopedEnv> trust;
};

std::unique_ptr<CTestCertificates> InternetTlsTest::certificates;

TEST_F(InternetTlsTest, GoodCertificateCarriesTheExactRequestAndAnswerByNameOrAddress) {
    const struct {
        const char* host;
        const char* sni;  // an address is not sent as a name
    } cases[] = {{"localhost", "localhost"}, {"127.0.0.1", ""}};
    // 100000 bytes span several TLS records, and the CRLF inside checks that body bytes are passed
    // on untouched.
    const std::string body = std::string(100000, 'x') + "\r\nend";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        CTlsServer server(certificates->Good(), kAnswer);
        // The same string goes to the connect call and to the Host header, so the expected request
        // can be built from it.
        const std::string name = std::string(c.host) + ":" + std::to_string(server.Port());
        const Outcome out = SecurePost(name, body);
        // The server's fields may only be read once Finish has joined its thread.
        server.Finish();
        ASSERT_TRUE(out.ok) << out.error << " " << out.reason << " " << server.handshakeError;
        EXPECT_EQ(server.request, "POST /pvp.php HTTP/1.1\r\nHost: " + name +
                                      "\r\nContent-Length: " + std::to_string(body.size()) +
                                      "\r\n\r\n" + body);
        // The address case expects no SNI at all.
        EXPECT_EQ(server.serverName, c.sni);
        EXPECT_EQ(out.status, 200u);
        EXPECT_EQ(out.answer, "pw-tls");
    }
}

// A body from a file goes through TLS as it goes from memory.
TEST_F(InternetTlsTest, ABodyFromAFileGoesThroughTlsByteForByte) {
    // The trailing "\r\nend" makes any lost or reordered tail show in the comparison.
    const std::string body = std::string(700001, 'f') + "\r\nend";
    CTempDir dir;
    WriteFile(dir / "body", body);
    const int file = ::open((dir / "body").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    CTlsServer server(certificates->Good(), kAnswer);
    const std::string name = "localhost:" + std::to_string(server.Port());
    const Outcome out = SecurePost(name, body, 5000, file);
    server.Finish();
    ::close(file);
    ASSERT_TRUE(out.ok) << out.error << " " << out.reason << " " << server.handshakeError;
    // EXPECT_TRUE rather than EXPECT_EQ keeps a mismatch from printing two strings of some 700 KB.
    EXPECT_TRUE(server.request == "POST /pvp.php HTTP/1.1\r\nHost: " + name +
                                      "\r\nContent-Length: " + std::to_string(body.size()) +
                                      "\r\n\r\n" + body);
    EXPECT_EQ(out.answer, "pw-tls");
}

std::vector<std::string> g_interims;

// Collects the text of each INTERMEDIATE_RESPONSE notification; g_interims is cleared before the
// exchange starts.
void RecordInterim(HINTERNET, uintptr_t, uint32_t status, void* info, uint32_t) {
    if (status == INTERNET_STATUS_INTERMEDIATE_RESPONSE)
        g_interims.emplace_back(static_cast<const char*>(info));
}

// Over TLS an interim answer is taken between the sends of the body as well, though the
// records that arrive first may carry no data (the server's session tickets).
TEST_F(InternetTlsTest, AnInterimAnswerIsReportedWhileTheBodyGoes) {
    // The interim ends with a blank line; the reported text keeps only the first CRLF of it.
    const std::string interim =
        "HTTP/1.1 104 Upload Resumption Supported\r\nLocation: /u/7\r\n\r\n";
    CTlsServer server(certificates->Good(), kAnswer, interim);
    const std::string name = "localhost:" + std::to_string(server.Port());
    // 1 << 20 is 1048576 bytes, sent as 16 writes of 65536.
    const std::string body = std::string(1 << 20, 'y');
    g_interims.clear();
    HINTERNET session = InternetOpenA("test", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    InternetSetStatusCallback(session, RecordInterim);
    HINTERNET connect = InternetConnectA(session, name.c_str(), INTERNET_INVALID_PORT_NUMBER,
                                         nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 1);
    HINTERNET request = HttpOpenRequestA(connect, "POST", "/pvp.php", nullptr, nullptr, nullptr,
                                         INTERNET_FLAG_SECURE, 1);
    const std::string lines =
        "Host: " + name + "\r\nContent-Length: " + std::to_string(body.size());
    HttpAddRequestHeadersA(request, lines.c_str(), UINT32_MAX, HTTP_ADDREQ_FLAG_ADD);
    ASSERT_TRUE(HttpSendRequestExA(request, nullptr, nullptr, 0, 0)) << GetLastError();
    std::size_t interimsDuringBody = 0;
    const auto start = Clock::now();
    for (std::size_t at = 0; at < body.size(); at += 64 * 1024) {
        // The pause after the first block gives the server time to read the head and send the
        // interim while most of the body is still to go.
        if (at == 64 * 1024) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        uint32_t written = 0;
        ASSERT_TRUE(InternetWriteFile(request, body.data() + at, 64 * 1024, &written))
            << GetLastError();
        // After the last write this holds how many interims had been reported by then.
        interimsDuringBody = g_interims.size();
    }
    ASSERT_TRUE(HttpEndRequestA(request, nullptr, 0, 0)) << GetLastError();
    char answer[16];
    uint32_t read = 0;
    ASSERT_TRUE(InternetReadFile(request, answer, sizeof answer, &read));
    EXPECT_EQ(std::string(answer, read), "pw-tls");
    InternetCloseHandle(session);
    server.Finish();
    // Even with the 100 ms pause the whole exchange must end well under 3 seconds.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3)) << "no wait for a record";
    EXPECT_EQ(interimsDuringBody, 1u);
    // Exactly one report, carrying the status line and header without the final blank line.
    EXPECT_EQ(g_interims, std::vector<std::string>{
                              "HTTP/1.1 104 Upload Resumption Supported\r\nLocation: /u/7\r\n"});
    // The whole body still arrived after the interim: head, the 4 bytes of the blank line, then
    // 1048576 bytes.
    EXPECT_EQ(server.request.size(), server.request.find("\r\n\r\n") + 4 + body.size());
}

TEST_F(InternetTlsTest, CertificateThatDoesNotVerifyFailsTheSendWithItsNumberAndReason) {
    const struct {
        const char* name;
        const CertificateFiles& files;
        const char* host;
        uint32_t error;
        const char* reason;
    } cases[] = {
        {"another name", certificates->WrongName(), "localhost", ERROR_INTERNET_SEC_CERT_CN_INVALID,
         "hostname mismatch"},
        {"another address", certificates->WrongName(), "127.0.0.1",
         ERROR_INTERNET_SEC_CERT_CN_INVALID, "IP address mismatch"},
        {"expired", certificates->Expired(), "localhost", ERROR_INTERNET_SEC_CERT_DATE_INVALID,
         "certificate has expired"},
        {"unknown authority", certificates->UnknownAuthority(), "localhost",
         ERROR_INTERNET_INVALID_CA, "unable to get local issuer certificate"},
    };
    // The same wrong-name certificate fails by name and by address, with a different reason for
    // each.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CTlsServer server(c.files, kAnswer);
        const Outcome out =
            SecurePost(std::string(c.host) + ":" + std::to_string(server.Port()), "body");
        server.Finish();
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.error, c.error);
        // Each of these numbers is one IsCertificateError accepts.
        EXPECT_TRUE(IsCertificateError(out.error));
        EXPECT_EQ(out.reason, c.reason);
        EXPECT_EQ(out.reasonError, c.error);
        // The server sees its handshake fail because the client aborts it.
        EXPECT_FALSE(server.handshakeError.empty());
        EXPECT_EQ(server.request, "") << "a request went to an unverified server";
        // The failure comes well within the 5 s connect time-out.
        EXPECT_LT(out.seconds, 5.0);
    }
}

TEST_F(InternetTlsTest, ResponseInfoReportsTheSizeItNeedsAndIsClearedByTheNextSend) {
    CTlsServer expired(certificates->Expired(), kAnswer);
    ASSERT_FALSE(SecurePost("localhost:" + std::to_string(expired.Port()), "b").ok);
    uint32_t error = 0;
    char small[4] = {};
    uint32_t length = sizeof small;
    // A 4-byte buffer is too small, so the call fails and reports the size it needs.
    EXPECT_FALSE(InternetGetLastResponseInfoA(&error, small, &length));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // "certificate has expired" is 23 characters, plus the NUL makes 24.
    EXPECT_EQ(length, std::string("certificate has expired").size() + 1);
    EXPECT_EQ(error, ERROR_INTERNET_SEC_CERT_DATE_INVALID);

    CTlsServer good(certificates->Good(), kAnswer);
    // A successful send clears the stored reason, so the next query gives length 0 and error 0.
    ASSERT_TRUE(SecurePost("localhost:" + std::to_string(good.Port()), "b").ok);
    length = sizeof small;
    EXPECT_TRUE(InternetGetLastResponseInfoA(&error, small, &length));
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(error, 0u);
    // A null error pointer is rejected even with a valid buffer.
    EXPECT_FALSE(InternetGetLastResponseInfoA(nullptr, small, &length));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(InternetTlsTest, ServerThatSpeaksNoTlsIsASecurityChannelError) {
    // The server answers the client's TLS hello with plain HTTP bytes and closes.
    CRawHttpServer server([](CRawHttpServer::CConnection& c) {
        c.Send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        c.Close();
    });
    const Outcome out = SecurePost(server.HostAndPort(), "body");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, ERROR_INTERNET_SECURITY_CHANNEL_ERROR);
    EXPECT_FALSE(out.reason.empty());
    EXPECT_EQ(out.reasonError, ERROR_INTERNET_SECURITY_CHANNEL_ERROR);
}

TEST_F(InternetTlsTest, SilentServerEndsTheHandshakeWithinTheConnectTimeOut) {
    CRawHttpServer server(
        [](CRawHttpServer::CConnection& c) { c.Pause(std::chrono::seconds(10)); });
    const Outcome out = SecurePost(server.HostAndPort(), "body", 400);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, ERROR_INTERNET_TIMEOUT);
    EXPECT_LT(out.seconds, 3.0);
    // The lower bound shows the handshake waited for the 400 ms time-out instead of failing at
    // once.
    EXPECT_GE(out.seconds, 0.3);
}

TEST_F(InternetTlsTest, SecureRequestWithoutAPortGoesToPort443) {
    // Whatever answers there (most likely nothing), the port tried is the HTTPS one.
    const Outcome out = SecurePost("127.0.0.1", "body", 500);
    // Only the endpoint tried is checked, not whether anything answered there.
    EXPECT_EQ(out.connectingTo, "127.0.0.1:443");
}

}  // namespace
