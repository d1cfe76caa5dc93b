#pragma once
// Orders on disk: pictures under DATA/pictures/<random folder>/, everything else in SQLite
// (DATA/glimmerprints.db, WAL mode). An order is stored whole or not at all.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Orders.h"

namespace glimmer {

// How long a stored order's body is recognised when it comes again.
inline constexpr std::chrono::seconds kDefaultResendWindow{7 * 24 * 3600};

// What AddOrder did.
struct StoredOrder {
    std::string password;   // a new password of the order's account
    std::int64_t order_id;  // the order stored, or the one the body was recognised as
    bool resent;            // the body was that order's, sent again: nothing was added
};

class Store {
public:
    // Creates the folders and the database as needed and takes the data folder's lock (one
    // service per folder). Removes what an interrupted run left: staging folders and picture
    // folders that no order refers to. Throws std::runtime_error naming the cause and the
    // file or folder concerned on failure.
    // Writers wait up to `busy_timeout` for one another. A databases of an earlier version is
    // upgraded (its orders have no body digest). An order whose body was stored for the same
    // account within `resend_window` is recognised as sent again (0: never).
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
    // gives a new password for its account. The account is created on the e-mail address's
    // first order; addresses compare without regard to ASCII letter case. `body_sha256` is
    // the hex digest of the whole body (empty: unknown): when the same account stored the
    // same body within the resend window, no order is added (the staged pictures go) and the
    // password opens the account that holds it. On any failure nothing of the order remains
    // and std::runtime_error is thrown.
    StoredOrder AddOrder(const StagedOrder& order, const std::filesystem::path& staged_pictures,
                         std::string_view body_sha256 = {});

    // The account whose address is `email` when `password` is one of the passwords issued to it.
    std::optional<std::int64_t> Authenticate(std::string_view email,
                                             std::string_view password) const;

    AccountView LoadAccount(std::int64_t account) const;

    // The file of picture `picture` when it belongs to an order of `account`.
    std::optional<std::filesystem::path> PictureFile(std::int64_t account,
                                                     std::int64_t picture) const;

private:
    // The part of the construction that runs with the lock file open.
    void Open();

    std::filesystem::path dir_;
    int busy_timeout_ms_;
    std::chrono::seconds resend_window_;
    int lock_fd_ = -1;
};

}  // namespace glimmer
