#pragma once
// The service's listening socket and the connections it accepts. The socket takes
// SO_REUSEADDR (a restarted service can bind at once) but never SO_REUSEPORT, so a second
// service on a port already in use fails to start instead of sharing the port, and the
// kernel cannot split the orders between two data folders. The listen queue is the system's
// largest, so that a burst of clients connecting at once is queued instead of dropped.
//
// At most --max-connections connections are open at once, and --max-client-connections from
// one client address. A connection past either limit is answered at once with 503 and
// Retry-After: 5, without reading its request, and closed: the service keeps file descriptors
// for the clients it serves instead of failing to accept. When accepting fails anyway (out of
// file descriptors, say), the listener waits 100 ms before the next try and logs at most one
// line a second about it; refusals with 503 are logged the same way.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Beast.h"
#include "Config.h"
#include "Endpoints.h"
#include "IoPool.h"

namespace glimmer {

class Connection;

// The connections open now, in all and by client address.
class ConnectionSlots {
public:
    ConnectionSlots(std::size_t max_total, std::size_t max_per_client)
        : max_total_(max_total), max_per_client_(max_per_client) {}
    // Takes a slot for a connection from `client`; false when either limit is reached.
    bool Take(const std::string& client);
    void Give(const std::string& client);
    std::size_t open() const;

private:
    const std::size_t max_total_;
    const std::size_t max_per_client_;
    mutable std::mutex mutex_;
    std::size_t total_ = 0;
    std::map<std::string, std::size_t> per_client_;
};

class Listener {
public:
    // Binds to host:port (a name or an address; port 0: any free port) and listens. Throws
    // std::runtime_error "cannot listen on HOST:PORT: REASON" when that fails. Connections
    // stage their requests under `staging_root`.
    // Its own socket lives on the pool's main io_context; each connection on the one Pick()
    // gives.
    Listener(IoPool& pool, const std::string& host, int port, const ServiceConfig& config,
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
    void OnAccept(beast::error_code error, tcp::socket socket, std::shared_ptr<void> place);
    // Says `what` on stderr at most once a second, with how often it happened meanwhile.
    struct Throttled {
        std::chrono::steady_clock::time_point last{};
        std::size_t unsaid = 0;
    };
    static void Say(Throttled& throttled, const std::string& what);

    IoPool& pool_;
    const ServiceConfig& config_;
    Endpoints& endpoints_;
    const std::filesystem::path staging_root_;
    tcp::acceptor acceptor_;
    net::steady_timer retry_;
    int port_ = 0;
    // Shared with every connection, which gives its slot back when it ends.
    std::shared_ptr<ConnectionSlots> slots_;
    Throttled accept_failures_;
    Throttled refusals_;

    std::mutex mutex_;
    bool stopping_ = false;
    std::vector<std::weak_ptr<Connection>> connections_;
};

// "host:port", with brackets around an IPv6 address.
std::string HostAndPort(const std::string& host, int port);

}  // namespace glimmer
