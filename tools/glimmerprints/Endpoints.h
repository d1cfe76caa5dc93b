#pragma once
// What the service answers, apart from the HTTP plumbing:
//   POST /pvp.php                                     takes an order, answers its password
//   GET  /glimmerprints.php?username=..&password=..   the account page
//   GET  /picture?username=..&password=..&id=..       one picture of that account
//   GET  /thumbnail?username=..&password=..&id=..     its thumbnail, or a placeholder
//   GET  /                                            the sign-in page
// HEAD is answered as GET. Any other request gets 404, and its body is never read. Safe to
// call from several threads at once.
//
// A client address with too many wrong credentials (403) in a while gets 429 with
// Retry-After for every request with credentials until they age out.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrderKey.h"
#include "RateLimiter.h"
#include "Reply.h"
#include "Service.h"
#include "Store.h"
#include "ThumbnailQueue.h"

namespace glimmer {

// Thumbnail requests that may wait for a worker at once (see ThumbnailQueue); more get 503.
// Each holds one of the service's threads while it waits, so the service runs this many
// threads beyond --threads (see Service::Run).
inline constexpr std::size_t kMaxThumbnailRequests = 64;

// What routing needs of a request: its head.
struct RequestHead {
    std::string_view method;
    std::string_view target;
    std::string_view content_type;
    std::optional<std::uint64_t> content_length;
    bool chunked = false;
    std::string_view client;                   // the client's address
    std::vector<std::string_view> order_keys;  // the values of every Idempotency-Key field
};

// What an order carries from its head to its body: its key (empty: none) and the claim that
// marks the key in progress until the answer.
struct OrderStart {
    std::string key;
    OrderKeys::Claim claim;
};

class Endpoints {
public:
    Endpoints(const ServiceConfig& config, Store& store);

    // The answer to a request whose head has arrived, or nullopt for an order whose body is
    // to be read into a file first (see TakeOrder); then `start` holds its key and the claim
    // on it, which the caller keeps until the answer is sent. Refuses before the body is read
    // an order that announces a body over --max-body, one with a malformed or repeated
    // Idempotency-Key (400) and one whose key another request holds (409).
    std::optional<Reply> Route(const RequestHead& head, OrderStart& start);

    // The order whose body has arrived whole in `body_file`, `body_sha256` the hex digest of
    // that body, `order_key` its Idempotency-Key (empty: none); its pictures are staged under
    // `staging_dir` and moved into the store when the order is valid. The same key with the
    // same body within the resend window gets that order's password, and nothing is added;
    // the same key with another body gets 422.
    Reply TakeOrder(const std::filesystem::path& staging_dir,
                    const std::filesystem::path& body_file, std::string_view content_type,
                    std::string_view body_sha256, std::string_view order_key = {});

    // The answer to GET or HEAD /thumbnail without waiting for a worker: the answer now (the
    // kept thumbnail or the placeholder of a known failure, a refusal, or 503 when too many
    // wait), or nullopt when a worker makes the thumbnail; `later` then runs once, on the
    // worker's thread, with the answer. Route answers a thumbnail request by waiting for it.
    std::optional<Reply> ThumbnailLater(const RequestHead& head, std::function<void(Reply)> later);

    // 413 for a body that passes --max-body while it arrives.
    Reply BodyTooLarge() const;
    // 400 for an order body that ended or stalled before it was whole.
    static Reply IncompleteBody();
    // 500 for an order that could not be stored; `error` goes to stderr.
    static Reply OrderNotStored(const std::string& error);

private:
    std::optional<Reply> StartOrder(const RequestHead& head, OrderStart& start);
    Reply AccountPage(const RequestHead& head);
    Reply Picture(const RequestHead& head);
    Reply Thumbnail(const RequestHead& head);
    static Reply SignIn();
    // The file of the picture that the query's id names when the query's credentials open
    // its order; otherwise nullopt with the refusal in `refusal`.
    std::optional<std::filesystem::path> OwnedPicture(const RequestHead& head, Reply& refusal);
    // What the query's credentials open; otherwise nullopt with the refusal (403, or 429 for
    // a client with too many wrong ones) in `refusal`.
    std::optional<Grant> Authenticate(const RequestHead& head, Reply& refusal);

    const ServiceConfig& config_;
    Store& store_;
    OrderKeys order_keys_;
    RateLimiter failed_logins_;
    ThumbnailQueue thumbnails_;  // last: its workers stop before the rest goes
};

}  // namespace glimmer
