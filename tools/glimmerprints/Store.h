#pragma once
// Orders on disk: pictures under DATA/pictures/<random folder>/, everything else in SQLite
// (DATA/glimmerprints.db, WAL mode). An order is stored whole or not at all.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Orders.h"
#include "Passwords.h"
#include "Sha256.h"

namespace glimmer {

// How long an order key is recognised when the same order comes again.
inline constexpr std::chrono::seconds kDefaultResendWindow{7 * 24 * 3600};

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

class Store {
public:
    // Creates the folders and the database as needed and takes the data folder's lock (one
    // service per folder). Reads the secret key DATA/secret.key, or makes it on a first start.
    // Removes what an interrupted run left: staging folders and picture folders that no order
    // refers to. A database of an earlier version is upgraded: every order gets its password
    // tag, and nothing of before is recognised as sent again. Throws std::runtime_error
    // naming the cause and the file or folder concerned on failure.
    // Writers wait up to `busy_timeout` for one another. An order key is recognised for the
    // same account within `resend_window` (0: never).
    explicit Store(std::filesystem::path data_dir,
                   std::chrono::milliseconds busy_timeout = std::chrono::seconds(15),
                   std::chrono::seconds resend_window = kDefaultResendWindow);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::filesystem::path& data_dir() const { return dir_; }
    // Where requests stage their bodies and pictures (DATA/tmp).
    std::filesystem::path staging_root() const { return dir_ / "tmp"; }

    // Stores the order whose pictures lie in `staged_pictures` (named by their stored_name) and
    // gives its password. The account is created on the e-mail address's first order;
    // addresses compare without regard to ASCII letter case. `body_sha256` is the hex digest
    // of the whole body. With an `order_key` (empty: none) that the same account used within
    // the resend window, no order is added and the staged pictures go: for the same body the
    // answer is that order (kResent), for another body kKeyReused. On any failure nothing of
    // the order remains and std::runtime_error is thrown.
    StoredOrder AddOrder(const StagedOrder& order, const std::filesystem::path& staged_pictures,
                         std::string_view body_sha256, std::string_view order_key = {});

    // What `password` opens when `email` is the address of the account it belongs to: its own
    // order, or for a password of before, the account's orders up to its time.
    std::optional<Grant> Authenticate(std::string_view email, std::string_view password) const;

    // The account of the grant with the orders it opens.
    AccountView LoadAccount(const Grant& grant) const;

    // The file of picture `picture` when it belongs to an order the grant opens.
    std::optional<std::filesystem::path> PictureFile(const Grant& grant,
                                                     std::int64_t picture) const;

    // The password of an order (derived, never stored).
    std::string PasswordOf(std::int64_t order_id) const;

    // The account of `email` (ASCII letter case aside), or nullopt when it has none.
    std::optional<AccountRef> FindAccount(std::string_view email) const;

    // Keeps a one-time link to every order of `account`, by the hash of its token, valid
    // from `now` for kLinkTokenLifetime. Links used or expired go in the same transaction.
    void CreateOrdersLink(std::int64_t account, const Sha256::Digest& token_hash,
                          std::chrono::system_clock::time_point now);

    // Uses up the link of `token_hash`: its account when it was unused and unexpired at `now`,
    // else nullopt. One statement checks and marks it, so two requests cannot both use it.
    std::optional<std::int64_t> UseOrdersLink(const Sha256::Digest& token_hash,
                                              std::chrono::system_clock::time_point now);

    // Removes every order created before `cutoff`: its rows (pictures, order) in one
    // transaction, then its picture folder. Accounts and passwords of before stay. Returns
    // the number of orders removed.
    std::size_t RemoveOrdersBefore(std::chrono::system_clock::time_point cutoff);

    // The bytes of every stored picture, as the database records them.
    std::uint64_t StoredBytes() const;

private:
    // The part of the construction that runs with the lock file open.
    void Open();

    std::filesystem::path dir_;
    int busy_timeout_ms_;
    std::chrono::seconds resend_window_;
    SecretKey secret_{};
    int lock_fd_ = -1;
};

}  // namespace glimmer
