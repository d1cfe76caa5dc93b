#pragma once
// What the endpoints and the service need of where orders are kept: storing an order, the
// credentials and what they open, the one-time links and the removal of old orders. The
// service keeps them in SQLite (SqliteOrderStore.h); every operation is safe from several
// threads at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Orders.h"
#include "Sha256.h"

namespace glimmer {

// What a set of credentials opens: orders of one account.
struct Grant {
    enum class Scope {
        kOrder,  // the one order `order` (an order's own password)
        kUpTo,   // the orders created at or before `up_to` (a password of before)
        kAll,    // every order of the account
    };
    std::int64_t account = 0;
    Scope scope = Scope::kOrder;
    std::int64_t order = 0;
    std::string up_to;  // UTC, "YYYY-MM-DD HH:MM:SS"

    static Grant Order(std::int64_t account, std::int64_t order) {
        return {account, Scope::kOrder, order, {}};
    }
    static Grant UpTo(std::int64_t account, std::string created) {
        return {account, Scope::kUpTo, 0, std::move(created)};
    }
    static Grant All(std::int64_t account) { return {account, Scope::kAll, 0, {}}; }
};

// An account found by its address: its id and the address as stored (its first order's).
struct AccountRef {
    std::int64_t id = 0;
    std::string email;
};

// What AddOrder did.
enum class OrderOutcome {
    kStored,     // a new order
    kResent,     // the order of the same key and body, sent again: nothing was added
    kKeyReused,  // the key belongs to an order with another body: nothing was added
};

struct StoredOrder {
    OrderOutcome outcome = OrderOutcome::kStored;
    std::int64_t order_id = 0;  // the order stored, or the one the key named
    std::string password;       // that order's password (none for kKeyReused)
};

class OrderStore {
public:
    virtual ~OrderStore() = default;

    // Where requests stage their bodies and the pictures handed to AddOrder.
    virtual std::filesystem::path staging_root() const = 0;

    // Stores the order whose pictures lie in `staged_pictures` (named by their stored_name) and
    // gives its password. The account is created on the e-mail address's first order;
    // addresses compare without regard to ASCII letter case. `body_sha256` is the hex digest
    // of the whole body. With an `order_key` (empty: none) that the same account used within
    // the resend window, no order is added and the staged pictures go: for the same body the
    // answer is that order (kResent), for another body kKeyReused. On any failure nothing of
    // the order remains and std::runtime_error is thrown.
    virtual StoredOrder AddOrder(const StagedOrder& order,
                                 const std::filesystem::path& staged_pictures,
                                 std::string_view body_sha256, std::string_view order_key = {}) = 0;

    // What `password` opens when `email` is the address of the account it belongs to: its own
    // order, or for a password of before, the account's orders up to its time.
    virtual std::optional<Grant> Authenticate(std::string_view email,
                                              std::string_view password) const = 0;

    // The account of the grant with the orders it opens.
    virtual AccountView LoadAccount(const Grant& grant) const = 0;

    // The file of picture `picture` when it belongs to an order the grant opens.
    virtual std::optional<std::filesystem::path> PictureFile(const Grant& grant,
                                                             std::int64_t picture) const = 0;

    // The password of an order (derived, never stored).
    virtual std::string PasswordOf(std::int64_t order_id) const = 0;

    // The account of `email` (ASCII letter case aside), or nullopt when it has none.
    virtual std::optional<AccountRef> FindAccount(std::string_view email) const = 0;

    // Keeps a one-time link to every order of `account`, by the hash of its token, valid
    // from `now` for kLinkTokenLifetime. Links used or expired go at the same time.
    virtual void CreateOrdersLink(std::int64_t account, const Sha256::Digest& token_hash,
                                  std::chrono::system_clock::time_point now) = 0;

    // Uses up the link of `token_hash`: its account when it was unused and unexpired at `now`,
    // else nullopt. Two requests cannot both use it.
    virtual std::optional<std::int64_t> UseOrdersLink(
        const Sha256::Digest& token_hash, std::chrono::system_clock::time_point now) = 0;

    // Removes every order created before `cutoff` with its pictures. Accounts and passwords of
    // before stay, and the ids of removed orders are never given again (passwords derive from
    // them). Returns the number of orders removed.
    virtual std::size_t RemoveOrdersBefore(std::chrono::system_clock::time_point cutoff) = 0;

    // The bytes of every stored picture.
    virtual std::uint64_t StoredBytes() const = 0;
};

}  // namespace glimmer
