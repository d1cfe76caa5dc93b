/*
 * Accepts TCP connections and hands each to a Connection on the io_context the pool picks. The
 * acceptor and the retry timer run on one strand of the pool's main io_context. Each accepted
 * socket takes a slot in the shared ConnectionSlots; past a limit it gets a canned 503 instead. A
 * custom deleter on the Connection gives the slot and the pool count back whenever the connection
 * is destroyed. Every OnAccept ends by starting the next Accept, directly or after the retry
 * timer, until Stop closes the acceptor and posts Stop to each connection still alive.
 */
#include "Listener.h"

#include <cstdio>
#include <stdexcept>

#include "Connection.h"
#include "ErrorReason.h"

namespace glimmer {

namespace {

// Written straight to a connection past a limit: no request is read.
constexpr std::string_view kBusy =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 21\r\n"
    "Retry-After: 5\r\n"
    "Connection: close\r\n"
    "\r\n"
    "too many connections\n";

// Every error is ignored, because the socket is closed at the end whatever happens.
void RefuseBusy(tcp::socket& socket) {
    beast::error_code ignored;
    // A fresh socket's send buffer takes the few bytes at once; the listener never waits.
    socket.non_blocking(true, ignored);
    socket.write_some(net::buffer(kBusy.data(), kBusy.size()), ignored);
    // Shutting down the send side first marks the end of the answer for the client before the rest
    // of its data is read away.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    // What the client sent already is dropped, so that closing sends FIN after the answer
    // rather than a reset that could destroy it.
    char scratch[4096];
    // The socket is non-blocking, so read_some gives 0 as soon as nothing more is waiting or the
    // peer has closed, and the loop ends.
    while (socket.read_some(net::buffer(scratch), ignored) > 0) {
    }
    socket.close(ignored);
}

}  // namespace

// per_client_[client] creates an entry at zero for an address not seen yet. When the slot is
// refused, that fresh entry is erased again so refused addresses do not pile up in the map. With
// limits 100 and 4, a client holding 4 gets false and keeps its entry of 4.
bool ConnectionSlots::Take(const std::string& client) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t& mine = per_client_[client];
    if (total_ >= max_total_ || mine >= max_per_client_) {
        if (mine == 0) per_client_.erase(client);
        return false;
    }
    ++total_;
    ++mine;
    return true;
}

// Must pair with one successful Take for the same client; the entry goes when its count reaches
// zero, so the map holds only addresses with open connections.
void ConnectionSlots::Give(const std::string& client) {
    std::lock_guard<std::mutex> lock(mutex_);
    --total_;
    if (auto it = per_client_.find(client); it != per_client_.end() && --it->second == 0) {
        per_client_.erase(it);
    }
}

std::size_t ConnectionSlots::open() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return total_;
}

std::string HostAndPort(const std::string& host, int port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Listener::Listener(IoPool& pool, const std::string& host, int port, const ServiceConfig& config,
                   Endpoints& endpoints, std::filesystem::path staging_root)
    : pool_(pool),
      config_(config),
      endpoints_(endpoints),
      staging_root_(std::move(staging_root)),
      acceptor_(net::make_strand(pool.main())),
      retry_(acceptor_.get_executor()),
      slots_(std::make_shared<ConnectionSlots>(config.max_connections,
                                               config.max_client_connections)) {
    auto fail = [&](const beast::error_code& error) {
        return std::runtime_error("cannot listen on " + HostAndPort(host, port) + ": " +
                                  ErrorReason(error));
    };
    beast::error_code error;
    tcp::resolver resolver(pool.main());
    // passive yields wildcard addresses suitable for binding, and numeric_service takes the port
    // as a number without a service-name lookup.
    const auto addresses = resolver.resolve(
        host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, error);
    if (error) throw fail(error);
    // The first address that takes the socket, as getaddrinfo orders them.
    for (const auto& address : addresses) {
        beast::error_code ignored;
        // Closes the socket left open by an earlier address that failed a later step, so each try
        // starts afresh.
        acceptor_.close(ignored);
        // Each step leaves its failure in error and moves to the next address. The loop ends with
        // error clear only when one address passed all four steps; otherwise error holds the last
        // address's failure.
        if (acceptor_.open(address.endpoint().protocol(), error)) continue;
        if (acceptor_.set_option(net::socket_base::reuse_address(true), error)) continue;
        if (acceptor_.bind(address.endpoint(), error)) continue;
        if (acceptor_.listen(net::socket_base::max_listen_connections, error)) continue;
        break;
    }
    if (error) throw fail(error);
    // With port 0 the kernel chooses the port, and local_endpoint reports which.
    port_ = acceptor_.local_endpoint().port();
}

void Listener::Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Posting runs Accept on the acceptor's strand. Checking stopping_ under the mutex orders
    // Start against a Stop from another thread.
    if (!stopping_) net::post(acceptor_.get_executor(), [this] { Accept(); });
}

// Asio objects are not for use from two threads at once, so the acceptor and timer are touched
// only from their strand and each connection only from its executor.
void Listener::Stop() {
    std::vector<std::weak_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // The list is swapped out under the lock; a connection accepted after this sees stopping_
        // in OnAccept and is dropped there instead of being missed.
        connections.swap(connections_);
    }
    net::post(acceptor_.get_executor(), [this] {
        beast::error_code ignored;
        acceptor_.close(ignored);
        retry_.cancel();
    });
    for (const auto& weak : connections) {
        // Connections that have already ended are skipped; the shared_ptr captured in the handler
        // keeps each live one alive until its Stop has run.
        if (auto connection = weak.lock()) {
            net::post(connection->executor(), [connection] { connection->Stop(); });
        }
    }
}

void Listener::Accept() {
    // The place is picked before accepting, so the socket is made directly on that io_context's
    // strand. If the accept fails, dropping the token undoes the count it added.
    IoPool::Place place = pool_.Pick();
    acceptor_.async_accept(net::make_strand(place.context),
                           [this, token = std::move(place.token)](beast::error_code error,
                                                                  tcp::socket socket) mutable {
                               OnAccept(error, std::move(socket), std::move(token));
                           });
}

void Listener::Say(Throttled& throttled, const std::string& what) {
    const auto now = std::chrono::steady_clock::now();
    // The first call always prints, because last is still the default time point. Five failures
    // within half a second print one line; a sixth at 1.2 s prints "(and 4 more ...)".
    if (throttled.last != std::chrono::steady_clock::time_point{} &&
        now - throttled.last < std::chrono::seconds(1)) {
        ++throttled.unsaid;
        return;
    }
    if (throttled.unsaid > 0) {
        std::fprintf(stderr, "glimmerprints: %s (and %zu more since the last such line)\n",
                     what.c_str(), throttled.unsaid);
    } else {
        std::fprintf(stderr, "glimmerprints: %s\n", what.c_str());
    }
    throttled.last = now;
    throttled.unsaid = 0;
}

void Listener::OnAccept(beast::error_code error, tcp::socket socket, std::shared_ptr<void> place) {
    // operation_aborted means Stop closed the acceptor. The is_open check also catches an accept
    // that finished just before the close ran. Returning without Accept ends the chain.
    if (error == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (error) {
        // Out of file descriptors, say: the connection waits in the queue; try again shortly.
        Say(accept_failures_, "cannot accept a connection: " + error.message());
        // The retry timer shares the acceptor's strand; Stop cancels it, the handler then gets an
        // error, and no further Accept starts.
        retry_.expires_after(std::chrono::milliseconds(100));
        retry_.async_wait([this](beast::error_code cancelled) {
            if (!cancelled) Accept();
        });
        return;
    }
    beast::error_code no_peer;
    const tcp::endpoint peer = socket.remote_endpoint(no_peer);
    // A peer already gone gives an empty client string, so all such connections share one
    // per-address count.
    const std::string client = no_peer ? std::string() : peer.address().to_string();
    if (!slots_->Take(client)) {
        RefuseBusy(socket);
        Say(refusals_, "refused a connection with 503: " + std::to_string(slots_->open()) +
                           " open, at most " + std::to_string(config_.max_connections) +
                           " in all and " + std::to_string(config_.max_client_connections) +
                           " from one address");
        // Accepting again at once keeps the listener serving the queue after a refusal.
        return Accept();
    }
    // The slot goes back when the connection ends, whenever and on whichever thread, and
    // its io thread counts one fewer.
    std::shared_ptr<Connection> connection(
        new Connection(std::move(socket), config_, endpoints_, staging_root_),
        [slots = slots_, client, place = std::move(place)](Connection* ended) {
            // Deleting first closes the socket before the slot is given back. The captured place
            // holds the pool's count until this runs, on whichever thread drops the last
            // reference.
            delete ended;
            slots->Give(client);
        });
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returning here drops the only reference, so the deleter frees the slot and the pool
        // count at once.
        if (stopping_) return;  // the socket closes with the connection
        // Expired entries are pruned on each accept, so the list grows only with connections still
        // alive.
        std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
        connections_.push_back(connection);
    }
    connection->Start();
    Accept();
}

}  // namespace glimmer
