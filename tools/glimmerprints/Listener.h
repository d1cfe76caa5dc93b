#pragma once
// The service's listening socket and the connections it accepts. The socket takes
// SO_REUSEADDR (a restarted service can bind at once) but never SO_REUSEPORT, so a second
// service on a port already in use fails to start instead of sharing the port, and the
// kernel cannot split the orders between two data folders. The listen queue is the system's
// largest, so that a burst of clients connecting at once is queued instead of dropped.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Beast.h"
#include "Endpoints.h"
#include "Service.h"

namespace glimmer {

class Connection;

class Listener {
public:
    // Binds to host:port (a name or an address; port 0: any free port) and listens. Throws
    // std::runtime_error "cannot listen on HOST:PORT: REASON" when that fails. Connections
    // stage their requests under `staging_root`.
    Listener(net::io_context& io, const std::string& host, int port, const ServiceConfig& config,
             Endpoints& endpoints, std::filesystem::path staging_root);
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port() const { return port_; }

    // Accepts connections until Stop(); nothing when Stop() came first.
    void Start();
    // Stops accepting and closes the connections still waiting for a request; those with a
    // request end on their own. Safe from any thread.
    void Stop();

private:
    void Accept();
    void OnAccept(beast::error_code error, tcp::socket socket);

    net::io_context& io_;
    const ServiceConfig& config_;
    Endpoints& endpoints_;
    const std::filesystem::path staging_root_;
    tcp::acceptor acceptor_;
    net::steady_timer retry_;
    int port_ = 0;

    std::mutex mutex_;
    bool stopping_ = false;
    std::vector<std::weak_ptr<Connection>> connections_;
};

// "host:port", with brackets around an IPv6 address.
std::string HostAndPort(const std::string& host, int port);

}  // namespace glimmer
