#include "platform/internet/Transport.h"

// Boost 1.74's Asio does not compile under C++20 with GCC 12 unless <utility> comes before
// the first Asio header; this file is the only one that uses Asio (AnswerParser.cpp takes
// Beast's response parser, whose headers bring Asio's buffer types only) and OpenSSL.
#include <utility>

#include <memory>
#include <stdexcept>
#include <vector>

#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "platform/FileSystem.h"
#include "platform/Internet.h"
#include "platform/LastError.h"
#include "platform/WaitHook.h"

namespace internet {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// TLS over the TCP stream, whose expiry then bounds the TLS records' reads and writes too.
using TlsStream = asio::ssl::stream<beast::tcp_stream&>;

// The calling thread's io_context. Handles belong to the thread of their session
// (Internet.h), so each thread has one of its own and runs it inside the calls.
//
// Asio's resolver runs getaddrinfo on a thread of the io_context, where nothing can interrupt
// it, and destroying the io_context joins that thread. A lookup that outruns its time-out is
// left to finish there, and its result is dropped. Should the calling thread end before it
// has finished, the io_context is left to the process's end, so that the thread's end does
// not wait for the system resolver either.
struct ThreadNetwork {
    asio::io_context io{1};
    std::size_t lookupsRunning = 0;  // lookups whose completion has not run yet
};

class ThreadNetworkHolder {
public:
    ThreadNetworkHolder() = default;
    ThreadNetworkHolder(const ThreadNetworkHolder&) = delete;
    ThreadNetworkHolder& operator=(const ThreadNetworkHolder&) = delete;
    ~ThreadNetworkHolder() {
        if (m_network == nullptr) return;
        try {
            // Completions that are ready, such as a late lookup's, run now.
            m_network->io.restart();
            m_network->io.poll();
        } catch (...) {
            return;  // left behind, as with a lookup still running
        }
        if (m_network->lookupsRunning == 0) delete m_network;
    }

    ThreadNetwork& Get() {
        if (m_network == nullptr) m_network = new ThreadNetwork;
        return *m_network;
    }

private:
    ThreadNetwork* m_network = nullptr;
};

thread_local ThreadNetworkHolder t_network;

std::string EndpointText(const tcp::endpoint& ep) {
    const std::string address = ep.address().to_string();
    const std::string port = std::to_string(ep.port());
    return ep.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

// The stream's own expiry, or the system's time-out of the connection.
bool IsTimeout(const error_code& ec) {
    return ec == beast::error::timeout || ec == asio::error::timed_out;
}

uint32_t TransferError(const error_code& ec) {
    if (IsTimeout(ec)) return ERROR_INTERNET_TIMEOUT;
    if (ec == asio::error::connection_reset) return ERROR_INTERNET_CONNECTION_RESET;
    // A broken pipe and the like.
    return ERROR_INTERNET_CONNECTION_ABORTED;
}

// The desktop library's number for a certificate that did not verify, by OpenSSL's result.
uint32_t CertificateError(long verifyResult) {
    switch (verifyResult) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return ERROR_INTERNET_SEC_CERT_CN_INVALID;
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return ERROR_INTERNET_SEC_CERT_DATE_INVALID;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
            return ERROR_INTERNET_INVALID_CA;
        default:
            return ERROR_INTERNET_SEC_CERT_ERRORS;
    }
}

// The client's TLS settings: TLS 1.2 or later, the peer verified against the default trust
// store. Read again for every handshake, so a changed SSL_CERT_FILE takes effect.
uint32_t MakeTlsContext(std::unique_ptr<asio::ssl::context>& context, std::string& reason) {
    context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ec;
    context->set_default_verify_paths(ec);
    if (!ec) context->set_verify_mode(asio::ssl::verify_peer, ec);
    if (!ec && SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1)
        ec = error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
    if (!ec) return 0;
    reason = ec.message();
    return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
}

// Names the server the certificate must match: a host name (sent as SNI too) or an IP
// address. False when OpenSSL does not take it.
bool SetExpectedPeer(SSL* ssl, const std::string& host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    error_code notAddress;
    asio::ip::make_address(host, notAddress);
    if (!notAddress) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1 &&
           // SSL_set_tlsext_host_name, whose macro casts in C's way.
           SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                    const_cast<char*>(host.c_str())) == 1;
}

// A file's bytes pass through memory in pieces of this size.
constexpr std::size_t kFilePiece = 256 * 1024;

}  // namespace

struct CTransport::Impl {
    // Runs the thread's io_context until `done` is set: the one place where the HTTP layer
    // waits. Every operation waited for is bounded by a timer (the stream's expiry, the
    // lookup's time-out), so it returns.
    void RunUntil(const bool& done);
    // Runs until `done` as RunUntil does, but once `wait` has passed cancels the socket's
    // operations instead of closing the connection (as the stream's own expiry would), so the
    // connection serves on. True when it cancelled.
    bool RunCancellingAfter(std::chrono::milliseconds wait, const bool& done);
    // One receive of at most `size` bytes within `wait`; `keepOpen`: as ReceiveSomeWithin, else
    // as ReceiveSome.
    uint32_t Receive(char* data, std::size_t size, std::chrono::milliseconds wait, bool keepOpen,
                     std::size_t& received);

    ThreadNetwork& network = t_network.Get();
    tcp::resolver resolver{network.io};
    beast::tcp_stream stream{network.io};
    std::vector<tcp::endpoint> endpoints;  // found by the last lookup
    // Set by Handshake until Close; the stream is destroyed before its context.
    std::unique_ptr<asio::ssl::context> tlsContext;
    std::unique_ptr<TlsStream> tls;
    std::vector<char> filePiece;  // a file's bytes on their way to the socket
};

void CTransport::Impl::RunUntil(const bool& done) {
    asio::io_context& io = network.io;
    while (!done) {
        if (io.stopped()) io.restart();
        // In slices, with the thread's wait hook between them: a wait of the whole time-out
        // would leave the window that started it silent for that long.
        if (io.run_one_for(std::chrono::milliseconds(kWaitSliceMs)) > 0 || done) continue;
        if (io.stopped()) throw std::logic_error("a wait without an operation");
        RunWaitHook();
    }
}

bool CTransport::Impl::RunCancellingAfter(std::chrono::milliseconds wait, const bool& done) {
    // Shared with the timer's handler, which may run after this returns.
    auto expired = std::make_shared<bool>(false);
    asio::steady_timer timer(network.io, wait);
    timer.async_wait([expired, &socket = stream.socket()](const error_code& ec) {
        if (ec) return;
        *expired = true;
        error_code ignored;
        socket.cancel(ignored);
    });
    RunUntil(done);
    timer.cancel();
    return *expired;
}

CTransport::CTransport() : m_impl(std::make_unique<Impl>()) {}

CTransport::~CTransport() = default;

uint32_t CTransport::Resolve(const std::string& host, uint16_t port,
                             std::chrono::milliseconds timeout, std::string& firstAddress,
                             std::string& firstEndpoint) {
    Impl& t = *m_impl;
    // Shared with the handlers: a lookup that outruns its time-out completes later.
    struct Lookup {
        bool done = false;
        bool timedOut = false;
        error_code result;
        std::vector<tcp::endpoint> found;
    };
    auto lookup = std::make_shared<Lookup>();
    ThreadNetwork* network = &t.network;
    t.resolver.async_resolve(
        host, std::to_string(port),
        [lookup, network](const error_code& ec, const tcp::resolver::results_type& results) {
            --network->lookupsRunning;
            if (lookup->done) return;
            lookup->result = ec;
            for (const auto& entry : results) lookup->found.push_back(entry.endpoint());
            lookup->done = true;
        });
    ++network->lookupsRunning;
    asio::steady_timer timer(network->io, timeout);
    timer.async_wait([lookup](const error_code& ec) {
        if (ec || lookup->done) return;
        lookup->timedOut = true;
        lookup->done = true;
    });
    t.RunUntil(lookup->done);
    if (lookup->timedOut) {
        t.resolver.cancel();
        return ERROR_INTERNET_TIMEOUT;
    }
    if (lookup->result || lookup->found.empty()) return ERROR_INTERNET_NAME_NOT_RESOLVED;
    t.endpoints = std::move(lookup->found);
    firstAddress = t.endpoints.front().address().to_string();
    firstEndpoint = EndpointText(t.endpoints.front());
    return 0;
}

uint32_t CTransport::Connect(std::chrono::milliseconds timeout, std::string& connected) {
    Impl& t = *m_impl;
    bool done = false;
    error_code result;
    tcp::endpoint answered;
    t.stream.expires_after(timeout);
    t.stream.async_connect(t.endpoints, [&](const error_code& ec, const tcp::endpoint& ep) {
        result = ec;
        answered = ep;
        done = true;
    });
    t.RunUntil(done);
    if (result) return IsTimeout(result) ? ERROR_INTERNET_TIMEOUT : ERROR_INTERNET_CANNOT_CONNECT;
    // The body is gathered above already; small segments must not wait for acknowledgements.
    error_code ignored;
    t.stream.socket().set_option(tcp::no_delay(true), ignored);
    connected = EndpointText(answered);
    return 0;
}

uint32_t CTransport::Handshake(const std::string& host, std::chrono::milliseconds timeout,
                               std::string& reason) {
    Impl& t = *m_impl;
    reason.clear();
    t.tls.reset();
    if (const uint32_t error = MakeTlsContext(t.tlsContext, reason)) return error;
    t.tls = std::make_unique<TlsStream>(t.stream, *t.tlsContext);
    SSL* ssl = t.tls->native_handle();
    if (!SetExpectedPeer(ssl, host)) {
        reason = "the server's name cannot be checked: " + host;
        return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
    }

    bool done = false;
    error_code result;
    t.stream.expires_after(timeout);
    t.tls->async_handshake(asio::ssl::stream_base::client, [&](const error_code& ec) {
        result = ec;
        done = true;
    });
    t.RunUntil(done);
    if (!result) return 0;
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
        reason = X509_verify_cert_error_string(verified);
        return CertificateError(verified);
    }
    if (IsTimeout(result)) return ERROR_INTERNET_TIMEOUT;
    reason = result.message();
    return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
}

uint32_t CTransport::Send(const char* data, std::size_t size, std::chrono::milliseconds timeout) {
    Impl& t = *m_impl;
    bool done = false;
    error_code result;
    const auto sent = [&](const error_code& ec, std::size_t) {
        result = ec;
        done = true;
    };
    if (t.tls) {
        t.stream.expires_after(timeout);
        asio::async_write(*t.tls, asio::buffer(data, size), sent);
        t.RunUntil(done);
        return result ? TransferError(result) : 0;
    }
    // Without TLS a send that runs out of time is cancelled, not closed as the stream's own
    // expiry would: a server that stopped reading may have answered, and that answer can
    // still be received.
    t.stream.expires_never();
    asio::async_write(t.stream, asio::buffer(data, size), sent);
    if (t.RunCancellingAfter(timeout, done) && result) return ERROR_INTERNET_TIMEOUT;
    return result ? TransferError(result) : 0;
}

uint32_t CTransport::SendFile(int fd, uint64_t offset, std::size_t size,
                              std::chrono::milliseconds timeout, bool& fileFailed) {
    // Through memory, with and without TLS. sendfile saved this process the copy, but its
    // socket buffers hold the file's cached pages, and a service on the same machine took
    // them more slowly than bytes sent from memory: a 1 GB order took 0.2 s longer.
    Impl& t = *m_impl;
    fileFailed = false;
    if (t.filePiece.empty()) t.filePiece.resize(kFilePiece);
    while (size > 0) {
        const ssize_t n =
            ::pread(fd, t.filePiece.data(), std::min(size, kFilePiece), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            fileFailed = true;
            return n == 0 ? ERROR_HANDLE_EOF : LastErrorFromErrno(errno);
        }
        if (const uint32_t error = Send(t.filePiece.data(), static_cast<std::size_t>(n), timeout))
            return error;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

uint32_t CTransport::Impl::Receive(char* data, std::size_t size, std::chrono::milliseconds wait,
                                   bool keepOpen, std::size_t& received) {
    bool done = false;
    error_code result;
    received = 0;
    const auto arrived = [&](const error_code& ec, std::size_t count) {
        result = ec;
        received = count;
        done = true;
    };
    // Kept open, a receive is cancelled at the end of its wait instead of closing the
    // connection, as a send of the plain connection is; a read of TLS that is cancelled has
    // taken whole records only.
    if (keepOpen)
        stream.expires_never();
    else
        stream.expires_after(wait);
    if (tls)
        tls->async_read_some(asio::buffer(data, size), arrived);
    else
        stream.async_read_some(asio::buffer(data, size), arrived);
    if (keepOpen) {
        if (RunCancellingAfter(wait, done) && result) return ERROR_INTERNET_TIMEOUT;
    } else {
        RunUntil(done);
    }
    // An orderly close by the server. Over TLS, a close without TLS's own closing record is
    // taken as one too: the answer's framing (its length or last chunk) tells a cut answer.
    if (result == asio::error::eof || result == asio::ssl::error::stream_truncated) return 0;
    return result ? TransferError(result) : 0;
}

uint32_t CTransport::ReceiveSome(char* data, std::size_t size, std::chrono::milliseconds timeout,
                                 std::size_t& received) {
    return m_impl->Receive(data, size, timeout, false, received);
}

bool CTransport::CanReceiveAtOnce() {
    Impl& t = *m_impl;
    error_code ec;
    const std::size_t waiting = t.stream.socket().available(ec);
    if (ec) return false;
    if (!t.tls) return waiting > 0;
    if (SSL_pending(t.tls->native_handle()) > 0) return true;
    // A TLS record is read whole: it is there when its 5-byte header and the length the
    // header names have arrived.
    constexpr std::size_t kRecordHeader = 5;
    if (waiting < kRecordHeader) return false;
    unsigned char header[kRecordHeader];
    const std::size_t peeked =
        t.stream.socket().receive(asio::buffer(header), tcp::socket::message_peek, ec);
    if (ec || peeked < kRecordHeader) return false;
    const std::size_t record = (std::size_t{header[3]} << 8) | header[4];
    return waiting >= kRecordHeader + record;
}

uint32_t CTransport::ReceiveSomeWithin(char* data, std::size_t size, std::chrono::milliseconds wait,
                                       std::size_t& received) {
    return m_impl->Receive(data, size, wait, true, received);
}

void CTransport::Close() {
    m_impl->tls.reset();
    m_impl->tlsContext.reset();
    m_impl->stream.close();
}

}  // namespace internet
