#include "platform/internet/Transport.h"

// Boost 1.74's Asio does not compile under C++20 with GCC 12 unless <utility> comes before
// the first Asio header; this file is the only one that includes Asio.
#include <utility>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "platform/Internet.h"

namespace internet {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string EndpointText(const tcp::endpoint& ep) {
    const std::string address = ep.address().to_string();
    const std::string port = std::to_string(ep.port());
    return ep.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

uint32_t TransferError(const error_code& ec) {
    if (ec == asio::error::timed_out) return ERROR_INTERNET_TIMEOUT;
    if (ec == asio::error::connection_reset) return ERROR_INTERNET_CONNECTION_RESET;
    // A broken pipe and the like.
    return ERROR_INTERNET_CONNECTION_ABORTED;
}

// Name resolution. getaddrinfo cannot be cancelled, so it runs on a thread of its own that
// may outlive the wait; the shared record keeps the result alive for whichever side is
// last.
struct Lookup {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    int result = 0;
    std::vector<tcp::endpoint> endpoints;
};

}  // namespace

struct CTransport::Impl {
    template <class Start>
    error_code RunBounded(std::chrono::milliseconds timeout, Start start,
                          std::size_t* bytes = nullptr);

    asio::io_context io{1};
    tcp::socket socket{io};
    std::vector<tcp::endpoint> endpoints;
};

// Runs the asynchronous operation that `start` begins for at most `timeout`. On time-out
// the socket is closed, which aborts the operation, and the result is timed_out.
template <class Start>
error_code CTransport::Impl::RunBounded(std::chrono::milliseconds timeout, Start start,
                                        std::size_t* bytes) {
    bool done = false;
    error_code result;
    start([&](const error_code& ec, std::size_t n) {
        result = ec;
        if (bytes != nullptr) *bytes = n;
        done = true;
    });
    io.restart();
    io.run_for(timeout);
    if (done) return result;
    error_code ignored;
    socket.close(ignored);
    io.restart();
    io.run();  // lets the aborted operation finish before its buffers go
    return asio::error::timed_out;
}

CTransport::CTransport() : m_impl(std::make_unique<Impl>()) {}

CTransport::~CTransport() = default;

uint32_t CTransport::Resolve(const std::string& host, uint16_t port,
                             std::chrono::milliseconds timeout, std::string& firstAddress,
                             std::string& firstEndpoint) {
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host, port] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        addrinfo* list = nullptr;
        const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
        std::vector<tcp::endpoint> found;
        for (const addrinfo* ai = list; rc == 0 && ai != nullptr; ai = ai->ai_next) {
            tcp::endpoint ep;
            if ((ai->ai_family == AF_INET || ai->ai_family == AF_INET6) &&
                ai->ai_addrlen <= ep.capacity()) {
                std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
                ep.resize(ai->ai_addrlen);
                found.push_back(ep);
            }
        }
        if (list != nullptr) freeaddrinfo(list);
        std::lock_guard lock(lookup->mutex);
        lookup->result = rc;
        lookup->endpoints = std::move(found);
        lookup->done = true;
        lookup->finished.notify_all();
    }).detach();

    std::unique_lock lock(lookup->mutex);
    if (!lookup->finished.wait_for(lock, timeout, [&] { return lookup->done; }))
        return ERROR_INTERNET_TIMEOUT;
    if (lookup->result != 0 || lookup->endpoints.empty()) return ERROR_INTERNET_NAME_NOT_RESOLVED;
    m_impl->endpoints = std::move(lookup->endpoints);
    firstAddress = m_impl->endpoints.front().address().to_string();
    firstEndpoint = EndpointText(m_impl->endpoints.front());
    return 0;
}

uint32_t CTransport::Connect(std::chrono::milliseconds timeout, std::string& connected) {
    Impl& t = *m_impl;
    tcp::endpoint answered;
    const error_code ec = t.RunBounded(timeout, [&](auto handler) {
        asio::async_connect(t.socket, t.endpoints,
                            [&answered, handler](const error_code& e, const tcp::endpoint& ep) {
                                answered = ep;
                                handler(e, 0);
                            });
    });
    if (ec)
        return ec == asio::error::timed_out ? ERROR_INTERNET_TIMEOUT
                                            : ERROR_INTERNET_CANNOT_CONNECT;
    // The body is gathered above already; small segments must not wait for acknowledgements.
    error_code ignored;
    t.socket.set_option(tcp::no_delay(true), ignored);
    connected = EndpointText(answered);
    return 0;
}

uint32_t CTransport::Send(const char* data, std::size_t size, std::chrono::milliseconds timeout) {
    Impl& t = *m_impl;
    const error_code ec = t.RunBounded(timeout, [&](auto handler) {
        asio::async_write(t.socket, asio::buffer(data, size), handler);
    });
    return ec ? TransferError(ec) : 0;
}

uint32_t CTransport::ReceiveSome(char* data, std::size_t size, std::chrono::milliseconds timeout,
                                 std::size_t& received) {
    Impl& t = *m_impl;
    received = 0;
    const error_code ec = t.RunBounded(
        timeout, [&](auto handler) { t.socket.async_read_some(asio::buffer(data, size), handler); },
        &received);
    if (ec == asio::error::eof) return 0;  // an orderly close by the server
    return ec ? TransferError(ec) : 0;
}

void CTransport::Close() {
    error_code ignored;
    m_impl->socket.close(ignored);
}

}  // namespace internet
