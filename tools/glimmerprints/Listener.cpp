#include "Listener.h"

#include <cstdio>
#include <stdexcept>

#include "Connection.h"
#include "ErrorReason.h"

namespace glimmer {

std::string HostAndPort(const std::string& host, int port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Listener::Listener(net::io_context& io, const std::string& host, int port,
                   const ServiceConfig& config, Endpoints& endpoints,
                   std::filesystem::path staging_root)
    : io_(io),
      config_(config),
      endpoints_(endpoints),
      staging_root_(std::move(staging_root)),
      acceptor_(net::make_strand(io)),
      retry_(acceptor_.get_executor()) {
    auto fail = [&](const beast::error_code& error) {
        return std::runtime_error("cannot listen on " + HostAndPort(host, port) + ": " +
                                  ErrorReason(error));
    };
    beast::error_code error;
    tcp::resolver resolver(io);
    const auto addresses = resolver.resolve(
        host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, error);
    if (error) throw fail(error);
    // The first address that takes the socket, as getaddrinfo orders them.
    for (const auto& address : addresses) {
        beast::error_code ignored;
        acceptor_.close(ignored);
        if (acceptor_.open(address.endpoint().protocol(), error)) continue;
        if (acceptor_.set_option(net::socket_base::reuse_address(true), error)) continue;
        if (acceptor_.bind(address.endpoint(), error)) continue;
        if (acceptor_.listen(net::socket_base::max_listen_connections, error)) continue;
        break;
    }
    if (error) throw fail(error);
    port_ = acceptor_.local_endpoint().port();
}

void Listener::Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) net::post(acceptor_.get_executor(), [this] { Accept(); });
}

void Listener::Stop() {
    std::vector<std::weak_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        connections.swap(connections_);
    }
    net::post(acceptor_.get_executor(), [this] {
        beast::error_code ignored;
        acceptor_.close(ignored);
        retry_.cancel();
    });
    for (const auto& weak : connections) {
        if (auto connection = weak.lock()) {
            net::post(connection->executor(), [connection] { connection->Stop(); });
        }
    }
}

void Listener::Accept() {
    acceptor_.async_accept(net::make_strand(io_),
                           [this](beast::error_code error, tcp::socket socket) {
                               OnAccept(error, std::move(socket));
                           });
}

void Listener::OnAccept(beast::error_code error, tcp::socket socket) {
    if (error == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (error) {
        // Out of file descriptors, say: the connection waits in the queue; try again shortly.
        std::fprintf(stderr, "glimmerprints: cannot accept a connection: %s\n",
                     error.message().c_str());
        retry_.expires_after(std::chrono::milliseconds(100));
        retry_.async_wait([this](beast::error_code cancelled) {
            if (!cancelled) Accept();
        });
        return;
    }
    auto connection =
        std::make_shared<Connection>(std::move(socket), config_, endpoints_, staging_root_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;  // the socket closes with the connection
        std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
        connections_.push_back(connection);
    }
    connection->Start();
    Accept();
}

}  // namespace glimmer
