#include "platform/internet/Transport.h"

// Boost 1.74's Asio does not compile under C++20 with GCC 12 unless <utility> comes before
// the first Asio header; this file is the only one that uses Asio (AnswerParser.cpp takes
// Beast's response parser, whose headers bring Asio's buffer types only).
#include <utility>

#include <memory>
#include <stdexcept>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "platform/Internet.h"
#include "platform/WaitHook.h"

namespace internet {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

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

}  // namespace

struct CTransport::Impl {
    // Runs the thread's io_context until `done` is set: the one place where the HTTP layer
    // waits. Every operation waited for is bounded by a timer (the stream's expiry, the
    // lookup's time-out), so it returns.
    void RunUntil(const bool& done);

    ThreadNetwork& network = t_network.Get();
    tcp::resolver resolver{network.io};
    beast::tcp_stream stream{network.io};
    std::vector<tcp::endpoint> endpoints;  // found by the last lookup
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

uint32_t CTransport::Send(const char* data, std::size_t size, std::chrono::milliseconds timeout) {
    Impl& t = *m_impl;
    bool done = false;
    error_code result;
    t.stream.expires_after(timeout);
    asio::async_write(t.stream, asio::buffer(data, size), [&](const error_code& ec, std::size_t) {
        result = ec;
        done = true;
    });
    t.RunUntil(done);
    return result ? TransferError(result) : 0;
}

uint32_t CTransport::ReceiveSome(char* data, std::size_t size, std::chrono::milliseconds timeout,
                                 std::size_t& received) {
    Impl& t = *m_impl;
    bool done = false;
    error_code result;
    received = 0;
    t.stream.expires_after(timeout);
    t.stream.async_read_some(asio::buffer(data, size),
                             [&](const error_code& ec, std::size_t count) {
                                 result = ec;
                                 received = count;
                                 done = true;
                             });
    t.RunUntil(done);
    if (result == asio::error::eof) return 0;  // an orderly close by the server
    return result ? TransferError(result) : 0;
}

void CTransport::Close() {
    m_impl->stream.close();
}

}  // namespace internet
