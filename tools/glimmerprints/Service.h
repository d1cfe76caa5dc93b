#pragma once
// The print service over HTTP (Boost.Beast): see Endpoints.h for what it answers and
// Connection.h for how each connection is served. An io_context run by `threads` threads
// serves every connection asynchronously; a request's blocking work (the order intake, the
// database) takes one of those threads while it runs. Thumbnails are made by workers of
// their own (ThumbnailQueue), never on these threads.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TrustedProxies.h"

namespace glimmer {

struct ServiceConfig {
    std::filesystem::path data_dir;
    std::uint64_t max_body = std::uint64_t{8} << 30;  // bytes
    std::size_t max_parts = 20000;
    std::chrono::milliseconds read_timeout{30000};
    std::chrono::milliseconds write_timeout{30000};
    // An order's body must average at least `min_body_rate` bytes a second over the last
    // `body_rate_window` once it has been arriving that long (0: no minimum); see Connection.h.
    std::uint64_t min_body_rate = 16384;
    std::chrono::milliseconds body_rate_window{30000};
    // Connections open at once, in all and from one client address; past either, a new one
    // gets 503 and is closed (see Listener.h).
    std::size_t max_connections = 512;
    std::size_t max_client_connections = 32;
    std::size_t threads = 16;
    std::chrono::milliseconds db_busy_timeout{15000};  // how long a write waits for another
    // How long an order key is recognised when the order comes again (0: never; see Store).
    std::chrono::seconds resend_window{7 * 24 * 3600};
    // Orders older than `keep_orders` are removed at start and every `retention_interval`
    // (0: kept for ever; see Store::RemoveOrdersBefore).
    std::chrono::seconds keep_orders{0};
    std::chrono::milliseconds retention_interval{3600 * 1000};
    // Most bytes of stored pictures and staged requests; an order that would pass it gets 507
    // (0: no budget).
    std::uint64_t max_disk = 0;
    // A client address with `login_failures` wrong credentials within `login_failure_window`
    // gets 429 until they age out; at most `login_clients` addresses are remembered.
    std::size_t login_failures = 20;
    std::chrono::seconds login_failure_window{600};
    std::size_t login_clients = 10000;
    bool log = false;  // one line per request on stderr (see RequestLog.h)
    // One-time links to every order of an address, by mail (see Mailer.h, LinkTokens.h).
    std::filesystem::path sendmail;  // the sendmail program; empty: no links by mail
    std::string mail_from = "glimmerprints@localhost";
    // The base of the links in mails, e.g. "https://prints.example", without a trailing '/';
    // never taken from a request. Empty: "http://" and the address listened on (see Bind).
    std::string public_url;
    // Requests for such a link: at most `link_requests_per_client` from one client address and
    // `link_requests_per_address` for one e-mail address within `link_request_window`; more
    // get 429. At most `login_clients` keys of each are remembered.
    std::size_t link_requests_per_client = 10;
    std::size_t link_requests_per_address = 3;
    std::chrono::seconds link_request_window{3600};
    // Reverse proxies whose X-Forwarded-For and X-Forwarded-Proto are believed (see
    // TrustedProxies.h); empty: the peer is the client.
    std::vector<AddressRange> trusted_proxies;
};

class Service {
public:
    // Opens the store (see Store); throws std::runtime_error naming the cause and the file
    // when that fails.
    explicit Service(ServiceConfig config);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Binds to host:port (port 0: any free port) and listens. Returns the port; throws
    // std::runtime_error naming the address and the reason when that fails. An empty
    // public_url becomes the address listened on, with the port taken.
    int Bind(const std::string& host, int port);
    // Serves until Stop() and every request in progress has ended; false when not bound.
    bool Run();
    // Stops accepting connections; safe from any thread, also before Run().
    void Stop();
    bool IsRunning() const;
    const ServiceConfig& config() const;

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace glimmer
