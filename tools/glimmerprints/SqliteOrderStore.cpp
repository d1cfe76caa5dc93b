#include "SqliteOrderStore.h"

#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Durability.h"
#include "LinkTokens.h"
#include "Migrations.h"
#include "SecretKey.h"
#include "Sqlite.h"

namespace glimmer {
namespace {

namespace fs = std::filesystem;

// The store's connection to the database, one per operation.
class StoreDatabase : public Database {
public:
    StoreDatabase(const fs::path& file, std::chrono::milliseconds busy_timeout)
        : Database(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, busy_timeout) {
        Exec("PRAGMA foreign_keys = ON");
    }
};

// The orders a grant opens: bound as account, lowest and highest order id, latest time.
constexpr const char* kGrantFilter = "o.account_id = ? AND o.id BETWEEN ? AND ? AND o.created <= ?";

// A time as the database keeps it: UTC, "YYYY-MM-DD HH:MM:SS", so texts sort as times.
std::string UtcText(std::time_t time) {
    std::tm tm{};
    gmtime_r(&time, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// Binds the four values of kGrantFilter, the first at `first`.
void BindGrant(Statement& statement, int first, const Grant& grant) {
    std::int64_t lowest = 0;
    std::int64_t highest = std::numeric_limits<std::int64_t>::max();
    std::string latest = "9999-12-31 23:59:59";
    switch (grant.scope) {
        case Grant::Scope::kOrder:
            lowest = highest = grant.order;
            break;
        case Grant::Scope::kUpTo:
            latest = grant.up_to;
            break;
        case Grant::Scope::kAll:
            break;
    }
    statement.Bind(first, grant.account)
        .Bind(first + 1, lowest)
        .Bind(first + 2, highest)
        .Bind(first + 3, latest);
}

// What AddOrder knows before it writes.
struct NewOrder {
    const StagedOrder& order;
    std::string folder;
    std::time_t now = 0;
    std::string created;
    std::string_view body_sha256;
    std::string_view key;
    bool keyed = false;  // its key is to be recognised when it comes again
};

// The id of the account of `email`, created with its first order.
std::int64_t AccountOf(Database& db, const NewOrder& order) {
    Statement(db, "INSERT OR IGNORE INTO accounts(email, created) VALUES (?, ?)")
        .Bind(1, order.order.email)
        .Bind(2, order.created)
        .Run();
    Statement account(db, "SELECT id FROM accounts WHERE email = ?");
    account.Bind(1, order.order.email);
    if (!account.Step()) throw std::runtime_error("account missing after insert");
    return account.Int(0);
}

// Within the window, the account's key names the order it was first sent with: that order,
// kResent for the same body and kKeyReused for another; nullopt when the key names none.
std::optional<StoredOrder> OrderOfKey(Database& db, std::int64_t account_id, const NewOrder& order,
                                      std::chrono::seconds window) {
    Statement(db,
              "UPDATE orders SET recognisable = NULL WHERE account_id = ? AND "
              "idempotency_key = ? AND recognisable = 1 AND created <= ?")
        .Bind(1, account_id)
        .Bind(2, order.key)
        .Bind(3, UtcText(order.now - static_cast<std::time_t>(window.count())))
        .Run();
    Statement same(db,
                   "SELECT id, body_sha256 FROM orders WHERE account_id = ? AND "
                   "idempotency_key = ? AND recognisable = 1");
    same.Bind(1, account_id).Bind(2, order.key);
    if (!same.Step()) return std::nullopt;
    StoredOrder stored;
    stored.order_id = same.Int(0);
    stored.outcome =
        same.Text(1) == order.body_sha256 ? OrderOutcome::kResent : OrderOutcome::kKeyReused;
    return stored;
}

// The order's row with its password's tag; its id. Ids follow the highest ever given,
// removed orders' included, since the password derives from the id.
std::int64_t InsertOrder(Database& db, std::int64_t account_id, const NewOrder& order,
                         const SecretKey& secret) {
    Statement insert(db,
                     "INSERT INTO orders(id, account_id, email, created, folder, body_sha256, "
                     "recognisable, idempotency_key) VALUES ("
                     "max(coalesce((SELECT max(id) FROM orders), 0), "
                     "coalesce((SELECT max(highest) FROM removed_orders), 0)) + 1, "
                     "?, ?, ?, ?, ?, ?, ?)");
    insert.Bind(1, account_id)
        .Bind(2, order.order.email)
        .Bind(3, order.created)
        .Bind(4, order.folder)
        .BindOptional(5, order.body_sha256)
        .BindOptional(7, order.key);
    if (order.keyed) {
        insert.Bind(6, std::int64_t{1});
    } else {
        insert.BindNull(6);
    }
    insert.Run();
    const std::int64_t id = db.LastInsertRowid();
    const PasswordTag tag = TagOf(OrderPassword(secret, id));
    Statement(db, "UPDATE orders SET password_tag = ? WHERE id = ?")
        .BindBlob(1, tag.data(), tag.size())
        .Bind(2, id)
        .Run();
    return id;
}

void InsertPictures(Database& db, std::int64_t order_id, const StagedOrder& order) {
    Statement picture(db,
                      "INSERT INTO pictures(order_id, position, format, quantity, "
                      "file_name, size, stored_name) VALUES (?, ?, ?, ?, ?, ?, ?)");
    std::int64_t position = 0;
    for (const StagedPicture& staged : order.pictures) {
        picture.Bind(1, order_id)
            .Bind(2, ++position)
            .Bind(3, staged.format)
            .Bind(4, std::int64_t{staged.quantity})
            .Bind(5, staged.file_name)
            .Bind(6, static_cast<std::int64_t>(staged.size))
            .Bind(7, staged.stored_name)
            .Run();
        picture.Reset();
    }
}

// Removes a picture folder whose order is not (or no longer) stored.
void DropFolder(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

}  // namespace

SqliteOrderStore::SqliteOrderStore(fs::path data_dir, std::chrono::milliseconds busy_timeout,
                                   std::chrono::seconds resend_window)
    : folder_(std::move(data_dir)), busy_timeout_(busy_timeout), resend_window_(resend_window) {
    folder_.Sweep(OpenDatabase());
}

std::set<std::string> SqliteOrderStore::OpenDatabase() {
    const fs::path file = folder_.database_file();
    std::set<std::string> folders;
    try {
        StoreDatabase db(file, busy_timeout_);
        RefuseNewerSchema(db, file);
        db.Exec("PRAGMA journal_mode = WAL");
        Transaction transaction(db);
        // A new key is made only while no order's password derives from an earlier one: a
        // key lost from a restored backup must not silently turn every link dead.
        bool tagged = false;
        if (SchemaVersion(db) >= kPasswordTagsVersion) {
            Statement any(db, "SELECT 1 FROM orders WHERE password_tag IS NOT NULL LIMIT 1");
            tagged = any.Step();
        }
        std::optional<SecretKey> key;
        const auto load = [&]() -> const SecretKey& {
            if (!key) key = LoadSecretKey(folder_.secret_key_file(), !tagged);
            return *key;
        };
        Migrate(db, load);
        secret_ = load();
        transaction.Commit();
        Statement select(db, "SELECT folder FROM orders");
        while (select.Step()) folders.insert(select.Text(0));
    } catch (const SqlError& error) {
        if (error.code() == SQLITE_NOTADB) {
            throw std::runtime_error(file.string() + " is not a database (" +
                                     sqlite3_errstr(SQLITE_NOTADB) + ")");
        }
        throw std::runtime_error("cannot use the database " + file.string() + ": " +
                                 error.message());
    }
    return folders;
}

StoredOrder SqliteOrderStore::AddOrder(const StagedOrder& order, const fs::path& staged_pictures,
                                       std::string_view body_sha256, std::string_view order_key) {
    const std::time_t now = std::time(nullptr);
    const NewOrder fresh{
        .order = order,
        .folder = DataFolder::NewPictureFolderName(),
        .now = now,
        .created = UtcText(now),
        .body_sha256 = body_sha256,
        .key = order_key,
        .keyed = resend_window_.count() > 0 && !order_key.empty() && !body_sha256.empty(),
    };
    const fs::path target = folder_.picture_folder(fresh.folder);

    // The pictures move first, in one rename; the rows follow in one transaction. A crash in
    // between leaves a folder without an order, which the next start removes.
    fs::rename(staged_pictures, target);
    StoredOrder stored;
    try {
        // The picture files were flushed as they arrived (OrderIntake); their names in the
        // folder and the folder's in pictures/ go to disk before the rows that point at them
        // commit, so that no power cut leaves an order whose pictures are missing or empty.
        FlushFolder(target);
        FlushFolder(folder_.pictures_root());
        StoreDatabase db(folder_.database_file(), busy_timeout_);
        // The commit itself is flushed (the write-ahead log); FULL says so whatever the
        // library's build default.
        db.Exec("PRAGMA synchronous = FULL");
        Transaction transaction(db);
        const std::int64_t account_id = AccountOf(db, fresh);
        std::optional<StoredOrder> earlier;
        if (fresh.keyed) earlier = OrderOfKey(db, account_id, fresh, resend_window_);
        if (earlier) {
            stored = *earlier;
            if (stored.outcome == OrderOutcome::kResent) {
                stored.password = OrderPassword(secret_, stored.order_id);
            }
        } else {
            stored.order_id = InsertOrder(db, account_id, fresh, secret_);
            stored.password = OrderPassword(secret_, stored.order_id);
            InsertPictures(db, stored.order_id, order);
        }
        transaction.Commit();
    } catch (...) {
        DropFolder(target);
        throw;
    }
    // An order sent again has its pictures stored already; a refused one has none.
    if (stored.outcome != OrderOutcome::kStored) DropFolder(target);
    return stored;
}

std::optional<Grant> SqliteOrderStore::Authenticate(std::string_view email,
                                                    std::string_view password) const {
    StoreDatabase db(folder_.database_file(), busy_timeout_);
    // An order's own password: one hash and one indexed lookup, whatever the number of orders.
    const PasswordTag tag = TagOf(password);
    Statement own(db,
                  "SELECT o.id, o.account_id FROM orders o JOIN accounts a ON a.id = o.account_id "
                  "WHERE o.password_tag = ? AND a.email = ?");
    own.BindBlob(1, tag.data(), tag.size()).Bind(2, email);
    if (own.Step()) return Grant::Order(own.Int(1), own.Int(0));

    // A password of before: hashed with each of that account's salts.
    Statement account(db, "SELECT id FROM accounts WHERE email = ?");
    account.Bind(1, email);
    if (!account.Step()) {
        // Hash once anyway, so that an unknown address takes about as long as a wrong password.
        [[maybe_unused]] volatile bool ignored = CheckPassword(StoredPassword{}, password);
        return std::nullopt;
    }
    const std::int64_t account_id = account.Int(0);
    Statement passwords(db, "SELECT salt, hash, created FROM passwords WHERE account_id = ?");
    passwords.Bind(1, account_id);
    std::optional<std::string> up_to;
    while (passwords.Step()) {
        std::string salt = passwords.Blob(0);
        std::string hash = passwords.Blob(1);
        StoredPassword stored{};
        if (salt.size() != stored.salt.size() || hash.size() != stored.hash.size()) continue;
        std::memcpy(stored.salt.data(), salt.data(), salt.size());
        std::memcpy(stored.hash.data(), hash.data(), hash.size());
        if (CheckPassword(stored, password)) {
            std::string created = passwords.Text(2);
            if (!up_to || created > *up_to) up_to = std::move(created);
        }
    }
    if (!up_to) return std::nullopt;
    return Grant::UpTo(account_id, std::move(*up_to));
}

AccountView SqliteOrderStore::LoadAccount(const Grant& grant) const {
    StoreDatabase db(folder_.database_file(), busy_timeout_);
    AccountView view;
    Statement email(db, "SELECT email FROM accounts WHERE id = ?");
    email.Bind(1, grant.account);
    if (email.Step()) view.email = email.Text(0);

    Statement orders(db, std::string("SELECT o.id, o.created, o.email FROM orders o WHERE ") +
                             kGrantFilter + " ORDER BY o.id");
    BindGrant(orders, 1, grant);
    while (orders.Step()) {
        OrderView order;
        order.id = orders.Int(0);
        order.created = orders.Text(1);
        order.email = orders.Text(2);
        view.orders.push_back(std::move(order));
    }
    Statement pictures(db, std::string("SELECT p.id, p.order_id, p.position, p.format, "
                                       "p.quantity, p.file_name, p.size FROM pictures p JOIN "
                                       "orders o ON o.id = p.order_id WHERE ") +
                               kGrantFilter + " ORDER BY p.order_id, p.position");
    BindGrant(pictures, 1, grant);
    std::size_t next = 0;
    while (pictures.Step()) {
        PictureView picture;
        picture.id = pictures.Int(0);
        const std::int64_t order_id = pictures.Int(1);
        picture.position = static_cast<int>(pictures.Int(2));
        picture.format = pictures.Text(3);
        picture.quantity = static_cast<int>(pictures.Int(4));
        picture.file_name = pictures.Text(5);
        picture.size = static_cast<std::uint64_t>(pictures.Int(6));
        while (next < view.orders.size() && view.orders[next].id != order_id) ++next;
        if (next == view.orders.size()) break;
        view.orders[next].pictures.push_back(std::move(picture));
    }
    return view;
}

std::optional<fs::path> SqliteOrderStore::PictureFile(const Grant& grant,
                                                      std::int64_t picture) const {
    StoreDatabase db(folder_.database_file(), busy_timeout_);
    Statement query(db, std::string("SELECT o.folder, p.stored_name FROM pictures p JOIN "
                                    "orders o ON o.id = p.order_id WHERE p.id = ? AND ") +
                            kGrantFilter);
    query.Bind(1, picture);
    BindGrant(query, 2, grant);
    if (!query.Step()) return std::nullopt;
    return folder_.picture_folder(query.Text(0)) / query.Text(1);
}

std::string SqliteOrderStore::PasswordOf(std::int64_t order_id) const {
    return OrderPassword(secret_, order_id);
}

std::optional<AccountRef> SqliteOrderStore::FindAccount(std::string_view email) const {
    StoreDatabase db(folder_.database_file(), busy_timeout_);
    Statement account(db, "SELECT id, email FROM accounts WHERE email = ?");
    account.Bind(1, email);
    if (!account.Step()) return std::nullopt;
    return AccountRef{account.Int(0), account.Text(1)};
}

void SqliteOrderStore::CreateOrdersLink(std::int64_t account, const Sha256::Digest& token_hash,
                                        std::chrono::system_clock::time_point now) {
    StoreDatabase db(folder_.database_file(), busy_timeout_);
    Transaction transaction(db);
    Statement(db, kPurgeOrderLinks).Bind(1, LinkTimeText(now)).Run();
    Statement(db, kInsertOrderLink)
        .BindBlob(1, token_hash.data(), token_hash.size())
        .Bind(2, account)
        .Bind(3, LinkExpiryText(now))
        .Run();
    transaction.Commit();
}

std::optional<std::int64_t> SqliteOrderStore::UseOrdersLink(
    const Sha256::Digest& token_hash, std::chrono::system_clock::time_point now) {
    StoreDatabase db(folder_.database_file(), busy_timeout_);
    Statement use(db, kUseOrderLink);
    use.BindBlob(1, token_hash.data(), token_hash.size()).Bind(2, LinkTimeText(now));
    if (!use.Step()) return std::nullopt;
    const std::int64_t account = use.Int(0);
    use.Run();
    return account;
}

std::size_t SqliteOrderStore::RemoveOrdersBefore(std::chrono::system_clock::time_point cutoff) {
    std::vector<std::string> folders;
    {
        StoreDatabase db(folder_.database_file(), busy_timeout_);
        Transaction transaction(db);
        const std::string before = UtcText(std::chrono::system_clock::to_time_t(cutoff));
        Statement select(db, "SELECT folder FROM orders WHERE created < ?");
        select.Bind(1, before);
        while (select.Step()) folders.push_back(select.Text(0));
        Statement(
            db, "DELETE FROM pictures WHERE order_id IN (SELECT id FROM orders WHERE created < ?)")
            .Bind(1, before)
            .Run();
        Statement(db,
                  "INSERT INTO removed_orders(highest) SELECT max(id) FROM orders WHERE "
                  "created < ? HAVING max(id) IS NOT NULL")
            .Bind(1, before)
            .Run();
        Statement(db, "DELETE FROM orders WHERE created < ?").Bind(1, before).Run();
        transaction.Commit();
    }
    for (const std::string& folder : folders) DropFolder(folder_.picture_folder(folder));
    return folders.size();
}

std::uint64_t SqliteOrderStore::StoredBytes() const {
    StoreDatabase db(folder_.database_file(), busy_timeout_);
    Statement sum(db, "SELECT coalesce(sum(size), 0) FROM pictures");
    return sum.Step() ? static_cast<std::uint64_t>(sum.Int(0)) : 0;
}

}  // namespace glimmer
