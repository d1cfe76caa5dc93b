#pragma once
// What the service answers, apart from the HTTP plumbing:
//   POST /pvp.php                                     takes an order, answers its password
//   GET  /glimmerprints.php?username=..&password=..   the account page
//   GET  /picture?username=..&password=..&id=..       one picture of that account
//   GET  /thumbnail?username=..&password=..&id=..     its thumbnail, or a placeholder
//   GET  /                                            the sign-in page
// HEAD is answered as GET. Any other request gets 404, and its body is never read. Safe to
// call from several threads at once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Reply.h"
#include "Service.h"
#include "Store.h"

namespace glimmer {

// What routing needs of a request: its head.
struct RequestHead {
    std::string_view method;
    std::string_view target;
    std::string_view content_type;
    std::optional<std::uint64_t> content_length;
    bool chunked = false;
};

class Endpoints {
public:
    Endpoints(const ServiceConfig& config, Store& store);

    // The answer to a request whose head has arrived, or nullopt for an order whose body is
    // to be read into a file first (see TakeOrder). Refuses an order that announces a body
    // over --max-body before it is read.
    std::optional<Reply> Route(const RequestHead& head);

    // The order whose body has arrived whole in `body_file`, `body_sha256` the hex digest of
    // that body; its pictures are staged under `staging_dir` and moved into the store when
    // the order is valid. A body the store recognises as sent again gets a password to the
    // account that holds it, and nothing is added.
    Reply TakeOrder(const std::filesystem::path& staging_dir,
                    const std::filesystem::path& body_file, std::string_view content_type,
                    std::string_view body_sha256);

    // 413 for a body that passes --max-body while it arrives.
    Reply BodyTooLarge() const;
    // 400 for an order body that ended or stalled before it was whole.
    static Reply IncompleteBody();
    // 500 for an order that could not be stored; `error` goes to stderr.
    static Reply OrderNotStored(const std::string& error);

private:
    Reply AccountPage(std::string_view target);
    Reply Picture(std::string_view target);
    Reply Thumbnail(std::string_view target);
    static Reply SignIn();
    // The file of the picture that the query's id names when the query's credentials open
    // the account it belongs to; otherwise nullopt with the refusal in `refusal`.
    std::optional<std::filesystem::path> OwnedPicture(std::string_view target, Reply& refusal);
    std::optional<std::int64_t> Authenticate(std::string_view target);

    const ServiceConfig& config_;
    Store& store_;
};

}  // namespace glimmer
