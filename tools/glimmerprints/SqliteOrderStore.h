#pragma once
// Orders in a data folder (see DataFolder.h): pictures under DATA/pictures/<random folder>/,
// everything else in SQLite (DATA/glimmerprints.db, WAL mode, its schema in Migrations.h). An
// order is stored whole or not at all. Each operation opens its own connection, so that
// requests on several threads never share one.

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "Config.h"
#include "DataFolder.h"
#include "OrderStore.h"
#include "Passwords.h"

namespace glimmer {

class SqliteOrderStore final : public OrderStore {
public:
    // Takes the data folder (see DataFolder), creates or upgrades the database (Migrations.h)
    // and reads the secret key DATA/secret.key, or makes it while no order's password
    // derives from one. Removes what an interrupted run left (DataFolder::Sweep). Throws
    // std::runtime_error naming the cause and the file or folder concerned on failure; a
    // database of a newer version is refused and left as it is.
    // Writers wait up to `busy_timeout` for one another. An order key is recognised for the
    // same account within `resend_window` (0: never).
    explicit SqliteOrderStore(std::filesystem::path data_dir,
                              std::chrono::milliseconds busy_timeout = kDefaultDbBusyTimeout,
                              std::chrono::seconds resend_window = kDefaultResendWindow);

    const std::filesystem::path& data_dir() const { return folder_.path(); }
    std::filesystem::path staging_root() const override { return folder_.staging_root(); }

    StoredOrder AddOrder(const StagedOrder& order, const std::filesystem::path& staged_pictures,
                         std::string_view body_sha256, std::string_view order_key = {}) override;
    std::optional<Grant> Authenticate(std::string_view email,
                                      std::string_view password) const override;
    AccountView LoadAccount(const Grant& grant) const override;
    std::optional<std::filesystem::path> PictureFile(const Grant& grant,
                                                     std::int64_t picture) const override;
    std::string PasswordOf(std::int64_t order_id) const override;
    std::optional<AccountRef> FindAccount(std::string_view email) const override;
    // Purges the links used or expired in the same transaction.
    void CreateOrdersLink(std::int64_t account, const Sha256::Digest& token_hash,
                          std::chrono::system_clock::time_point now) override;
    // One statement checks and marks the link.
    std::optional<std::int64_t> UseOrdersLink(const Sha256::Digest& token_hash,
                                              std::chrono::system_clock::time_point now) override;
    // The rows (pictures, order) go in one transaction, then the picture folders; a folder
    // left by a failure there has no order any more, and the next start removes it.
    std::size_t RemoveOrdersBefore(std::chrono::system_clock::time_point cutoff) override;
    // As the database records them.
    std::uint64_t StoredBytes() const override;

private:
    // Brings the database to the newest schema and loads the key; the names of the orders'
    // picture folders.
    std::set<std::string> OpenDatabase();

    DataFolder folder_;
    std::chrono::milliseconds busy_timeout_;
    std::chrono::seconds resend_window_;
    SecretKey secret_{};
};

}  // namespace glimmer
