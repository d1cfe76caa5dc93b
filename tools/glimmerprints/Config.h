#pragma once
// The service's configuration, with one constant per default: the struct's initialisers,
// the command line's parsing and its --help text all take them from here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "TrustedProxies.h"

namespace glimmer {

inline constexpr std::string_view kDefaultHost = "127.0.0.1";
inline constexpr int kDefaultPort = 8080;
inline constexpr std::uint64_t kDefaultMaxBody = std::uint64_t{8} << 30;
inline constexpr std::size_t kDefaultMaxParts = 20000;
inline constexpr std::chrono::seconds kDefaultReadTimeout{30};
inline constexpr std::chrono::seconds kDefaultWriteTimeout{30};
inline constexpr std::uint64_t kDefaultMinBodyRate = 16384;
inline constexpr std::chrono::seconds kDefaultBodyRateWindow{30};
inline constexpr std::size_t kDefaultMaxConnections = 512;
inline constexpr std::size_t kDefaultMaxClientConnections = 32;
inline constexpr std::size_t kDefaultThreads = 16;
inline constexpr std::chrono::seconds kDefaultDbBusyTimeout{15};
inline constexpr std::chrono::seconds kDefaultResendWindow{7 * 24 * 3600};
inline constexpr std::chrono::seconds kDefaultKeepOrders{0};  // 0: kept for ever
inline constexpr std::chrono::seconds kDefaultRetentionInterval{3600};
inline constexpr std::uint64_t kDefaultMaxDisk = 0;  // 0: no budget
inline constexpr std::chrono::seconds kDefaultPartialLifetime{24 * 3600};
inline constexpr std::uint64_t kDefaultPartialBudget = std::uint64_t{64} << 30;  // 0: no budget
inline constexpr std::size_t kDefaultLoginFailures = 20;
inline constexpr std::chrono::seconds kDefaultLoginFailureWindow{600};
inline constexpr std::size_t kDefaultLoginClients = 10000;
inline constexpr std::string_view kDefaultMailFrom = "glimmerprints@localhost";
inline constexpr std::size_t kDefaultLinkRequestsPerClient = 10;
inline constexpr std::size_t kDefaultLinkRequestsPerAddress = 3;
inline constexpr std::chrono::seconds kDefaultLinkRequestWindow{3600};

struct ServiceConfig {
    std::filesystem::path data_dir;
    std::uint64_t max_body = kDefaultMaxBody;  // bytes
    std::size_t max_parts = kDefaultMaxParts;
    std::chrono::milliseconds read_timeout{kDefaultReadTimeout};
    std::chrono::milliseconds write_timeout{kDefaultWriteTimeout};
    // An order's body must average at least `min_body_rate` bytes a second over the last
    // `body_rate_window` once it has been arriving that long (0: no minimum); see Connection.h.
    std::uint64_t min_body_rate = kDefaultMinBodyRate;
    std::chrono::milliseconds body_rate_window{kDefaultBodyRateWindow};
    // Connections open at once, in all and from one client address; past either, a new one
    // gets 503 and is closed (see Listener.h).
    std::size_t max_connections = kDefaultMaxConnections;
    std::size_t max_client_connections = kDefaultMaxClientConnections;
    std::size_t threads = kDefaultThreads;
    // How long a write waits for another.
    std::chrono::milliseconds db_busy_timeout{kDefaultDbBusyTimeout};
    // How long an order key is recognised when the order comes again (0: never; see
    // OrderStore.h).
    std::chrono::seconds resend_window{kDefaultResendWindow};
    // Orders older than `keep_orders` are removed at start and every `retention_interval`
    // (0: kept for ever; see OrderStore::RemoveOrdersBefore).
    std::chrono::seconds keep_orders{kDefaultKeepOrders};
    std::chrono::milliseconds retention_interval{kDefaultRetentionInterval};
    // Most bytes of stored pictures and staged requests; an order that would pass it gets 507
    // (0: no budget).
    std::uint64_t max_disk = kDefaultMaxDisk;
    // Resumable uploads (see Uploads.h) and the records of completed ones go `partial_lifetime`
    // after their creation; the lengths of the live ones (their bytes so far while unknown)
    // may add up to `partial_budget` bytes, past which a new one gets 503 (0: no budget).
    std::chrono::seconds partial_lifetime{kDefaultPartialLifetime};
    std::uint64_t partial_budget = kDefaultPartialBudget;
    // A client address with `login_failures` wrong credentials within `login_failure_window`
    // gets 429 until they age out; at most `login_clients` addresses are remembered.
    std::size_t login_failures = kDefaultLoginFailures;
    std::chrono::seconds login_failure_window{kDefaultLoginFailureWindow};
    std::size_t login_clients = kDefaultLoginClients;
    bool log = false;  // one line per request on stderr (see RequestLog.h)
    // One-time links to every order of an address, by mail (see Mailer.h, LinkTokens.h).
    std::filesystem::path sendmail;  // the sendmail program; empty: no links by mail
    std::string mail_from{kDefaultMailFrom};
    // The base of the links in mails, e.g. "https://prints.example", without a trailing '/';
    // never taken from a request. Empty: "http://" and the address listened on (see Bind).
    std::string public_url;
    // Requests for such a link: at most `link_requests_per_client` from one client address and
    // `link_requests_per_address` for one e-mail address within `link_request_window`; more
    // get 429. At most `login_clients` keys of each are remembered.
    std::size_t link_requests_per_client = kDefaultLinkRequestsPerClient;
    std::size_t link_requests_per_address = kDefaultLinkRequestsPerAddress;
    std::chrono::seconds link_request_window{kDefaultLinkRequestWindow};
    // Reverse proxies whose X-Forwarded-For and X-Forwarded-Proto are believed (see
    // TrustedProxies.h); empty: the peer is the client.
    std::vector<AddressRange> trusted_proxies;
};

}  // namespace glimmer
