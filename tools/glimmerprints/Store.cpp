/*
 * Keeps orders in a data folder: each order's pictures sit in pictures/<random folder>/ and its
 * rows in the SQLite file glimmerprints.db, which every operation opens as a fresh Database
 * connection wrapped by Statement and, for writes, Transaction. The constructor holds an exclusive
 * flock on glimmerprints.lock for the Store's lifetime. Open then brings the schema up to date in
 * one transaction, loads the secret key, tags untagged orders, and removes staging leftovers and
 * picture folders that no order row names. AddOrder moves and flushes the staged pictures before
 * the order and picture rows commit, so a crash leaves at most a folder without an order. An
 * order's password derives from the secret key and its id, so ids are never reused; Authenticate
 * turns a password into a Grant, which BindGrant expands into the four values of kGrantFilter that
 * limit LoadAccount and PictureFile.
 */
#include "Store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Durability.h"
#include "ErrorReason.h"
#include "LinkTokens.h"
#include "Passwords.h"
#include "Random.h"
#include "SecretKey.h"

namespace glimmer {
namespace {

namespace fs = std::filesystem;

// Every created column holds UtcText, so string comparisons in RemoveOrdersBefore and kGrantFilter
// compare times. The NOCASE collation on accounts.email makes every email lookup and the UNIQUE
// constraint ignore case. Because of that constraint, AddOrder's INSERT OR IGNORE reuses an
// address's existing account.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
    id       INTEGER PRIMARY KEY,
    email    TEXT NOT NULL UNIQUE COLLATE NOCASE,
    created  TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS passwords (
    id         INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id),
    salt       BLOB NOT NULL,
    hash       BLOB NOT NULL,
    created    TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS passwords_account ON passwords(account_id);
CREATE TABLE IF NOT EXISTS orders (
    id           INTEGER PRIMARY KEY,
    account_id   INTEGER NOT NULL REFERENCES accounts(id),
    email        TEXT NOT NULL,
    created      TEXT NOT NULL,
    folder          TEXT NOT NULL UNIQUE,
    body_sha256     TEXT,     -- hex digest of the order's body; none for orders of before
    recognisable    INTEGER,  -- 1 while its order key is recognised, else NULL
    password_tag    BLOB,     -- SHA-256 of the order's password
    idempotency_key TEXT      -- the order key the client sent, if any
);
CREATE INDEX IF NOT EXISTS orders_account ON orders(account_id);
CREATE TABLE IF NOT EXISTS pictures (
    id          INTEGER PRIMARY KEY,
    order_id    INTEGER NOT NULL REFERENCES orders(id),
    position    INTEGER NOT NULL,
    format      TEXT NOT NULL,
    quantity    INTEGER NOT NULL CHECK (quantity > 0),
    file_name   TEXT NOT NULL,
    size        INTEGER NOT NULL,
    stored_name TEXT NOT NULL,
    UNIQUE (order_id, position)
);
-- The highest id of an order removed (retention): ids are never given twice, since an
-- order's password derives from its id.
CREATE TABLE IF NOT EXISTS removed_orders (
    highest INTEGER NOT NULL
);
)sql";

// The columns a database of an earlier version lacks, added at start.
constexpr struct {
    // Open splices the three strings verbatim into "ALTER TABLE <table> ADD COLUMN <column>
    // <definition>", so each must be a valid SQL fragment.
    const char* table;
    const char* column;
    const char* definition;
} kAddedColumns[] = {
    {"orders", "body_sha256", "TEXT"},
    {"orders", "recognisable", "INTEGER"},
    {"orders", "password_tag", "BLOB"},
    {"orders", "idempotency_key", "TEXT"},
};

// Run at every start, after the columns are there. Orders of before were recognised by their
// body alone; now only by their key, so they lose it (and the index that went with it). At
// most one recognisable order per account and key: two requests with the same key at the
// same moment store one order, whatever the timing. A login finds its order by the tag.
constexpr const char* kUpgrade = R"sql(
DROP INDEX IF EXISTS orders_resend;
UPDATE orders SET recognisable = NULL WHERE recognisable = 1 AND idempotency_key IS NULL;
CREATE UNIQUE INDEX IF NOT EXISTS orders_key ON orders(account_id, idempotency_key)
    WHERE recognisable = 1;
CREATE UNIQUE INDEX IF NOT EXISTS orders_password ON orders(password_tag);
)sql";

// The orders a grant opens: bound as account, lowest and highest order id, latest time.
constexpr const char* kGrantFilter = "o.account_id = ? AND o.id BETWEEN ? AND ? AND o.created <= ?";

// A failed SQLite call: "<what>: <SQLite's message>", with SQLite's result code.
class SqlError : public std::runtime_error {
public:
    // what() carries the "<what>: " prefix, while message() keeps SQLite's text alone so Open can
    // rephrase it without the prefix.
    SqlError(int code, const std::string& what, std::string message)
        : std::runtime_error(what + ": " + message), code_(code), message_(std::move(message)) {}
    int code() const { return code_; }
    const std::string& message() const { return message_; }

private:
    int code_;
    std::string message_;
};

// The code and message are read from the connection's last error. A null connection is reported as
// SQLITE_NOMEM, "out of memory".
[[noreturn]] void Throw(sqlite3* db, const std::string& what) {
    throw SqlError(db ? sqlite3_errcode(db) : SQLITE_NOMEM, what,
                   db ? sqlite3_errmsg(db) : "out of memory");
}

// Owns one prepared statement, finalized on destruction; copying is deleted so finalize runs once.
// Binds return *this for chaining, and every failure throws SqlError.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) Throw(db, "prepare");
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // SQLITE_TRANSIENT makes SQLite copy the bytes, so temporaries bound inside a chain, such as
    // UtcText results, may die before Step. The explicit length means the view need not be
    // null-terminated.
    Statement& Bind(int index, std::string_view text) {
        Check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    Statement& Bind(int index, std::int64_t value) {
        Check(sqlite3_bind_int64(stmt_, index, value));
        return *this;
    }
    Statement& BindNull(int index) {
        Check(sqlite3_bind_null(stmt_, index));
        return *this;
    }
    // Copied like text, so the caller's buffer need not outlive the call.
    Statement& BindBlob(int index, const void* data, std::size_t size) {
        Check(sqlite3_bind_blob(stmt_, index, data, static_cast<int>(size), SQLITE_TRANSIENT));
        return *this;
    }

    // True while there is a row.
    bool Step() {
        // Any result other than a row or done, such as SQLITE_BUSY after the timeout or a
        // constraint failure, throws; Throw never returns, so no value is needed after it.
        int result = sqlite3_step(stmt_);
        if (result == SQLITE_ROW) return true;
        if (result == SQLITE_DONE) return false;
        Throw(db_, "step");
    }
    // Steps to the end and discards rows. Used for writes, and in UseOrdersLink to finish a
    // statement after its first row was read.
    void Run() {
        while (Step()) {
        }
    }
    // Reset and clearing the bindings let one prepared statement serve each pass of a loop, as in
    // the tag update and the picture inserts.
    void Reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }

    // A NULL column reads as 0.
    std::int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
    // The byte count is taken after sqlite3_column_text, so it measures the text form. A NULL
    // column gives an empty string.
    std::string Text(int column) const {
        const auto* text = sqlite3_column_text(stmt_, column);
        int size = sqlite3_column_bytes(stmt_, column);
        return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size))
                    : std::string();
    }
    // An empty blob and a NULL both come back as a null pointer, and so as an empty string.
    std::string Blob(int column) const {
        const void* blob = sqlite3_column_blob(stmt_, column);
        int size = sqlite3_column_bytes(stmt_, column);
        return blob ? std::string(static_cast<const char*>(blob), static_cast<size_t>(size))
                    : std::string();
    }

private:
    void Check(int result) {
        if (result != SQLITE_OK) Throw(db_, "bind");
    }

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// One connection. With SQLITE_OPEN_NOMUTEX it must stay on one thread, which is why each operation
// opens its own. Foreign keys are off by default in SQLite and the setting is per connection, so
// it is turned on at every open; this is why RemoveOrdersBefore deletes pictures before their
// orders.
class Database {
public:
    Database(const fs::path& file, int busy_timeout_ms) {
        int result = sqlite3_open_v2(
            file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
            nullptr);
        // A failed open can still return a handle, which must be closed. The message is read
        // before closing.
        if (result != SQLITE_OK) {
            std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            throw SqlError(result, "cannot open " + file.string(), message);
        }
        // A locked database is retried for up to this many milliseconds before SQLITE_BUSY.
        sqlite3_busy_timeout(db_, busy_timeout_ms);
        Exec("PRAGMA foreign_keys = ON");
    }
    ~Database() { sqlite3_close(db_); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs every semicolon-separated statement in sql, as kSchema and kUpgrade need. SQLite's
    // message buffer is freed with sqlite3_free.
    void Exec(const char* sql) {
        char* error = nullptr;
        if (const int result = sqlite3_exec(db_, sql, nullptr, nullptr, &error);
            result != SQLITE_OK) {
            std::string message = error ? error : "unknown error";
            sqlite3_free(error);
            throw SqlError(result, "sql failed", message);
        }
    }
    sqlite3* get() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// A write transaction that rolls back unless committed.
class Transaction {
public:
    // BEGIN IMMEDIATE takes the write lock at once, so a second writer waits out the busy timeout
    // at BEGIN rather than failing while upgrading a read lock halfway through.
    explicit Transaction(Database& db) : db_(db) { db_.Exec("BEGIN IMMEDIATE"); }
    ~Transaction() {
        // A destructor must not throw, so the rollback's result is ignored.
        if (!done_) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    // done_ is set only after COMMIT succeeds, so a failed commit still rolls back in the
    // destructor.
    void Commit() {
        db_.Exec("COMMIT");
        done_ = true;
    }

private:
    Database& db_;
    bool done_ = false;
};

// A time as the database keeps it: UTC, "YYYY-MM-DD HH:MM:SS", so texts sort as times.
std::string UtcText(std::time_t time) {
    std::tm tm{};
    gmtime_r(&time, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

bool HasColumn(sqlite3* db, const char* table, const char* column) {
    const std::string sql =
        std::string("SELECT 1 FROM pragma_table_info('") + table + "') WHERE name = ?";
    Statement query(db, sql.c_str());
    query.Bind(1, column);
    return query.Step();
}

// Binds the four values of kGrantFilter, the first at `first`.
void BindGrant(Statement& statement, int first, const Grant& grant) {
    // The defaults let everything through: ids 0 to INT64_MAX and a latest time that sorts after
    // any UtcText. kOrder narrows to one id, so order 7 binds BETWEEN 7 AND 7. kUpTo keeps every
    // id but only orders created at or before grant.up_to.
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

// Every connection, and Open's error messages, use this one path.
fs::path DatabaseFile(const fs::path& dir) {
    return dir / "glimmerprints.db";
}

// Runs a start-up step; a filesystem error becomes "<what> <path>: <reason>".
template <class Step>
void StartupStep(const std::string& what, const fs::path& path, Step step) {
    // Only filesystem_error is rewritten; other exceptions pass through unchanged.
    try {
        step();
    } catch (const fs::filesystem_error& error) {
        throw std::runtime_error(what + " " + path.string() + ": " + ErrorReason(error.code()));
    }
}

}  // namespace

Store::Store(fs::path data_dir, std::chrono::milliseconds busy_timeout,
             std::chrono::seconds resend_window)
    : dir_(std::move(data_dir)),
      busy_timeout_ms_(static_cast<int>(busy_timeout.count())),
      resend_window_(resend_window) {
    // Every failure names its cause and the file or folder concerned.
    StartupStep("cannot create the data folder", dir_, [&] { fs::create_directories(dir_); });
    // O_CREAT creates the lock file on a first start, and O_CLOEXEC keeps the descriptor out of
    // child processes.
    fs::path lock = dir_ / "glimmerprints.lock";
    lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd_ < 0) {
        throw std::runtime_error("cannot open " + lock.string() + ": " +
                                 ErrorReason(std::error_code(errno, std::generic_category())));
    }
    // A constructor that throws runs no destructor, so the descriptor is closed here, which also
    // releases any flock taken in Open.
    try {
        Open();
    } catch (...) {
        ::close(lock_fd_);
        throw;
    }
}

void Store::Open() {
    // LOCK_NB fails at once rather than waiting. The lock lasts until lock_fd_ is closed, so the
    // sweeps below never touch a folder another running instance is using.
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        throw std::runtime_error(dir_.string() + " is in use by another glimmerprints");
    }

    const fs::path file = DatabaseFile(dir_);
    std::set<std::string> folders;
    try {
        Database db(file, busy_timeout_ms_);
        // WAL mode is stored in the database file, and the journal mode cannot change inside a
        // transaction, so it is set first.
        db.Exec("PRAGMA journal_mode = WAL");
        // Schema, added columns, upgrade and tagging commit together, so any failure leaves the
        // database as it was.
        Transaction transaction(db);
        db.Exec(kSchema);
        db.Exec(kOrderLinksSchema);
        for (const auto& added : kAddedColumns) {
            // ADD COLUMN fails on a column that exists, so only missing ones are added. They must
            // exist before kUpgrade, which indexes them.
            if (HasColumn(db.get(), added.table, added.column)) continue;
            const std::string alter = std::string("ALTER TABLE ") + added.table + " ADD COLUMN " +
                                      added.column + " " + added.definition;
            db.Exec(alter.c_str());
        }
        db.Exec(kUpgrade);
        // A new key is made only while no order's password derives from an earlier one: a
        // key lost from a restored backup must not silently turn every link dead.
        bool tagged = false;
        {
            // Whether any tag exists decides whether LoadSecretKey may create a new key file.
            Statement any(db.get(), "SELECT 1 FROM orders WHERE password_tag IS NOT NULL LIMIT 1");
            tagged = any.Step();
        }
        secret_ = LoadSecretKey(dir_ / "secret.key", !tagged);
        // Orders of an earlier version get their own password now; only the mailed link
        // tells it to anyone.
        std::vector<std::int64_t> untagged;
        {
            // The ids are collected before updating, so the select never steps over rows it is
            // changing. The tags depend on secret_, so the key must be loaded first.
            Statement select(db.get(), "SELECT id FROM orders WHERE password_tag IS NULL");
            while (select.Step()) untagged.push_back(select.Int(0));
        }
        Statement tag(db.get(), "UPDATE orders SET password_tag = ? WHERE id = ?");
        for (const std::int64_t id : untagged) {
            const PasswordTag value = TagOf(OrderPassword(secret_, id));
            tag.BindBlob(1, value.data(), value.size()).Bind(2, id).Run();
            tag.Reset();
        }
        // The folder names are read after the commit, so they include every order that exists from
        // now on.
        transaction.Commit();
        Statement select(db.get(), "SELECT folder FROM orders");
        while (select.Step()) folders.insert(select.Text(0));
    } catch (const SqlError& error) {
        // SQLITE_NOTADB means the file exists but is not a SQLite database. Other SQL errors keep
        // only SQLite's message. Exceptions other than SqlError, such as those from LoadSecretKey,
        // pass through unchanged.
        if (error.code() == SQLITE_NOTADB) {
            throw std::runtime_error(file.string() + " is not a database (" +
                                     sqlite3_errstr(SQLITE_NOTADB) + ")");
        }
        throw std::runtime_error("cannot use the database " + file.string() + ": " +
                                 error.message());
    }

    // Leftovers of a run that ended abruptly: staged requests, and picture folders whose
    // order never committed.
    StartupStep("cannot empty the staging folder", staging_root(), [&] {
        // Every staged request of an earlier run is dropped. Doing this under the flock ensures no
        // running instance is still writing here.
        fs::remove_all(staging_root());
        fs::create_directories(staging_root());
    });
    const fs::path pictures = dir_ / "pictures";
    StartupStep("cannot sweep the picture folder", pictures, [&] {
        fs::create_directories(pictures);
        // An entry of pictures/ that no order row names is removed. Such entries come from an
        // AddOrder cut off between rename and commit, or from a RemoveOrdersBefore that could not
        // delete a folder.
        for (const auto& entry : fs::directory_iterator(pictures)) {
            if (!folders.count(entry.path().filename().string())) fs::remove_all(entry.path());
        }
        // The folders made on a first start, and the database's file, stay after a power cut.
        FlushFolder(dir_);
    });
}

// Closing the descriptor releases the flock.
Store::~Store() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

StoredOrder Store::AddOrder(const StagedOrder& order, const fs::path& staged_pictures,
                            std::string_view body_sha256, std::string_view order_key) {
    // folder is UNIQUE in the schema, so a repeated name fails the insert and the whole order
    // rolls back.
    const std::string folder = RandomHex(16);
    const fs::path target = dir_ / "pictures" / folder;
    StoredOrder stored;
    const std::time_t now = std::time(nullptr);
    const std::string created = UtcText(now);
    // An order is recognisable only when the window is positive, a key was sent and the body hash
    // is known. With resend_window 0, every send stores a new order.
    const bool keyed = resend_window_.count() > 0 && !order_key.empty() && !body_sha256.empty();

    // The pictures move first, in one rename; the rows follow in one transaction. A crash in
    // between leaves a folder without an order, which the next start removes.
    fs::rename(staged_pictures, target);
    // From here on, any failure removes target. The staged folder is gone after the rename either
    // way.
    try {
        // The picture files were flushed as they arrived (OrderIntake); their names in the
        // folder and the folder's in pictures/ go to disk before the rows that point at them
        // commit, so that no power cut leaves an order whose pictures are missing or empty.
        FlushFolder(target);
        FlushFolder(dir_ / "pictures");
        // The connection opens only after the flushes, so no transaction is held during disk
        // waits.
        Database db(DatabaseFile(dir_), busy_timeout_ms_);
        // The commit itself is flushed (the write-ahead log); FULL says so whatever the
        // library's build default.
        db.Exec("PRAGMA synchronous = FULL");
        Transaction transaction(db);
        // On the first order for an address this creates its account. Later ones, even in other
        // case, hit the NOCASE UNIQUE constraint and are ignored, and the select finds the
        // existing row.
        Statement(db.get(), "INSERT OR IGNORE INTO accounts(email, created) VALUES (?, ?)")
            .Bind(1, order.email)
            .Bind(2, created)
            .Run();
        Statement account(db.get(), "SELECT id FROM accounts WHERE email = ?");
        account.Bind(1, order.email);
        // Throwing here rolls the transaction back and removes target.
        if (!account.Step()) throw std::runtime_error("account missing after insert");
        const std::int64_t account_id = account.Int(0);

        if (keyed) {
            // Within the window, the account's key names the order it was first sent with.
            const auto window = static_cast<std::time_t>(resend_window_.count());
            // Expires the key's older orders first. With a 600 s window and now at 12:10:00, a
            // keyed order created at or before 12:00:00 loses recognisable, and the key starts a
            // new order.
            Statement(db.get(),
                      "UPDATE orders SET recognisable = NULL WHERE account_id = ? AND "
                      "idempotency_key = ? AND recognisable = 1 AND created <= ?")
                .Bind(1, account_id)
                .Bind(2, order_key)
                .Bind(3, UtcText(now - window))
                .Run();
            // After expiry, orders_key allows at most one row. Writers are serialised by BEGIN
            // IMMEDIATE, so a concurrent send with the same key sees the first one's committed
            // row.
            Statement same(db.get(),
                           "SELECT id, body_sha256 FROM orders WHERE account_id = ? AND "
                           "idempotency_key = ? AND recognisable = 1");
            same.Bind(1, account_id).Bind(2, order_key);
            // Same body hash: the earlier order is reported as resent. Different body: the key is
            // reported as reused. In neither case is a new order stored.
            if (same.Step()) {
                stored.order_id = same.Int(0);
                stored.outcome =
                    same.Text(1) == body_sha256 ? OrderOutcome::kResent : OrderOutcome::kKeyReused;
            }
        }
        if (stored.outcome == OrderOutcome::kStored) {
            // The id is one above both the highest existing id and the highest removed one. If
            // existing orders reach 12 and removed_orders holds 15, the new id is 16, so retention
            // never lets an id, and so a password, repeat.
            Statement insert(
                db.get(),
                "INSERT INTO orders(id, account_id, email, created, folder, body_sha256, "
                "recognisable, idempotency_key) VALUES ("
                "max(coalesce((SELECT max(id) FROM orders), 0), "
                "coalesce((SELECT max(highest) FROM removed_orders), 0)) + 1, "
                "?, ?, ?, ?, ?, ?, ?)");
            insert.Bind(1, account_id).Bind(2, order.email).Bind(3, created).Bind(4, folder);
            if (body_sha256.empty()) {
                insert.BindNull(5);
            } else {
                insert.Bind(5, body_sha256);
            }
            if (keyed) {
                insert.Bind(6, std::int64_t{1});
            } else {
                insert.BindNull(6);
            }
            if (order_key.empty()) {
                insert.BindNull(7);
            } else {
                insert.Bind(7, order_key);
            }
            insert.Run();
            // The rowid equals the explicit id chosen above.
            stored.order_id = sqlite3_last_insert_rowid(db.get());
            // The password derives from the order's id, known only now.
            stored.password = OrderPassword(secret_, stored.order_id);
            // The tag is written in a second statement because the id is fixed only by the insert.
            // orders_password is UNIQUE, so a colliding tag fails the whole order.
            const PasswordTag tag = TagOf(stored.password);
            Statement(db.get(), "UPDATE orders SET password_tag = ? WHERE id = ?")
                .BindBlob(1, tag.data(), tag.size())
                .Bind(2, stored.order_id)
                .Run();

            Statement picture(db.get(),
                              "INSERT INTO pictures(order_id, position, format, quantity, "
                              "file_name, size, stored_name) VALUES (?, ?, ?, ?, ?, ?, ?)");
            // Positions run from 1 in the order of order.pictures, matching UNIQUE (order_id,
            // position).
            std::int64_t position = 0;
            for (const StagedPicture& staged : order.pictures) {
                picture.Bind(1, stored.order_id)
                    .Bind(2, ++position)
                    .Bind(3, staged.format)
                    .Bind(4, std::int64_t{staged.quantity})
                    .Bind(5, staged.file_name)
                    .Bind(6, static_cast<std::int64_t>(staged.size))
                    .Bind(7, staged.stored_name)
                    .Run();
                picture.Reset();
            }
        } else if (stored.outcome == OrderOutcome::kResent) {
            // A resent order gets the same password as its first send, recomputed from the key and
            // id; a reused key gets none.
            stored.password = OrderPassword(secret_, stored.order_id);
        }
        transaction.Commit();
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(target, ignored);
        throw;
    }
    // An order sent again has its pictures stored already; a refused one has none.
    if (stored.outcome != OrderOutcome::kStored) {
        std::error_code ignored;
        fs::remove_all(target, ignored);
    }
    return stored;
}

std::optional<Grant> Store::Authenticate(std::string_view email, std::string_view password) const {
    Database db(DatabaseFile(dir_), busy_timeout_ms_);
    // An order's own password: one hash and one indexed lookup, whatever the number of orders.
    const PasswordTag tag = TagOf(password);
    Statement own(db.get(),
                  "SELECT o.id, o.account_id FROM orders o JOIN accounts a ON a.id = o.account_id "
                  "WHERE o.password_tag = ? AND a.email = ?");
    own.BindBlob(1, tag.data(), tag.size()).Bind(2, email);
    if (own.Step()) return Grant::Order(own.Int(1), own.Int(0));

    // A password of before: hashed with each of that account's salts.
    Statement account(db.get(), "SELECT id FROM accounts WHERE email = ?");
    account.Bind(1, email);
    if (!account.Step()) {
        // Hash once anyway, so that an unknown address takes about as long as a wrong password.
        [[maybe_unused]] volatile bool ignored = CheckPassword(StoredPassword{}, password);
        return std::nullopt;
    }
    const std::int64_t account_id = account.Int(0);
    Statement passwords(db.get(), "SELECT salt, hash, created FROM passwords WHERE account_id = ?");
    passwords.Bind(1, account_id);
    std::optional<std::string> up_to;
    // Every stored password of the account is tried. Rows whose salt or hash has the wrong size
    // are skipped, not treated as errors.
    while (passwords.Step()) {
        std::string salt = passwords.Blob(0);
        std::string hash = passwords.Blob(1);
        StoredPassword stored{};
        if (salt.size() != stored.salt.size() || hash.size() != stored.hash.size()) continue;
        std::memcpy(stored.salt.data(), salt.data(), salt.size());
        std::memcpy(stored.hash.data(), hash.data(), hash.size());
        if (CheckPassword(stored, password)) {
            std::string created = passwords.Text(2);
            // The newest matching row wins. If rows created at T1 and T2 (T2 later) both match,
            // the grant opens orders created up to T2.
            if (!up_to || created > *up_to) up_to = std::move(created);
        }
    }
    if (!up_to) return std::nullopt;
    return Grant::UpTo(account_id, std::move(*up_to));
}

AccountView Store::LoadAccount(const Grant& grant) const {
    Database db(DatabaseFile(dir_), busy_timeout_ms_);
    AccountView view;
    Statement email(db.get(), "SELECT email FROM accounts WHERE id = ?");
    email.Bind(1, grant.account);
    if (email.Step()) view.email = email.Text(0);

    Statement orders(db.get(),
                     (std::string("SELECT o.id, o.created, o.email FROM orders o WHERE ") +
                      kGrantFilter + " ORDER BY o.id")
                         .c_str());
    BindGrant(orders, 1, grant);
    while (orders.Step()) {
        OrderView order;
        order.id = orders.Int(0);
        order.created = orders.Text(1);
        order.email = orders.Text(2);
        view.orders.push_back(std::move(order));
    }
    Statement pictures(db.get(),
                       (std::string("SELECT p.id, p.order_id, p.position, p.format, p.quantity, "
                                    "p.file_name, p.size FROM pictures p JOIN orders o ON "
                                    "o.id = p.order_id WHERE ") +
                        kGrantFilter + " ORDER BY p.order_id, p.position")
                           .c_str());
    BindGrant(pictures, 1, grant);
    // Orders and pictures both come sorted by order id, so one forward cursor pairs them. For
    // orders [3, 5] and pictures of 3, 3, 5, next stays at 0 twice, then moves to 1.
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

std::optional<fs::path> Store::PictureFile(const Grant& grant, std::int64_t picture) const {
    Database db(DatabaseFile(dir_), busy_timeout_ms_);
    Statement query(db.get(), (std::string("SELECT o.folder, p.stored_name FROM pictures p JOIN "
                                           "orders o ON o.id = p.order_id WHERE p.id = ? AND ") +
                               kGrantFilter)
                                  .c_str());
    // The picture id takes parameter 1 and the grant the next four. A picture outside the grant
    // returns nullopt, just like one that does not exist.
    query.Bind(1, picture);
    BindGrant(query, 2, grant);
    if (!query.Step()) return std::nullopt;
    // The path is built from the stored folder and stored_name, never from the client's file_name.
    return dir_ / "pictures" / query.Text(0) / query.Text(1);
}

std::string Store::PasswordOf(std::int64_t order_id) const {
    // No database access: the password is derived from the key and the id alone, whether or not
    // the order exists.
    return OrderPassword(secret_, order_id);
}

std::optional<AccountRef> Store::FindAccount(std::string_view email) const {
    Database db(DatabaseFile(dir_), busy_timeout_ms_);
    Statement account(db.get(), "SELECT id, email FROM accounts WHERE email = ?");
    account.Bind(1, email);
    if (!account.Step()) return std::nullopt;
    // The email comes back as stored, which may differ in case from the one asked for.
    return AccountRef{account.Int(0), account.Text(1)};
}

void Store::CreateOrdersLink(std::int64_t account, const Sha256::Digest& token_hash,
                             std::chrono::system_clock::time_point now) {
    Database db(DatabaseFile(dir_), busy_timeout_ms_);
    Transaction transaction(db);
    // Purge and insert share one write transaction, so the table is trimmed on every new link.
    Statement(db.get(), kPurgeOrderLinks).Bind(1, LinkTimeText(now)).Run();
    Statement(db.get(), kInsertOrderLink)
        .BindBlob(1, token_hash.data(), token_hash.size())
        .Bind(2, account)
        .Bind(3, LinkExpiryText(now))
        .Run();
    transaction.Commit();
}

std::optional<std::int64_t> Store::UseOrdersLink(const Sha256::Digest& token_hash,
                                                 std::chrono::system_clock::time_point now) {
    Database db(DatabaseFile(dir_), busy_timeout_ms_);
    Statement use(db.get(), kUseOrderLink);
    // Only the token's hash is bound and compared.
    use.BindBlob(1, token_hash.data(), token_hash.size()).Bind(2, LinkTimeText(now));
    if (!use.Step()) return std::nullopt;
    const std::int64_t account = use.Int(0);
    // The first row gives the account; Run finishes the statement so its change is complete before
    // the connection closes. Without an explicit transaction, it commits on its own.
    use.Run();
    return account;
}

std::size_t Store::RemoveOrdersBefore(std::chrono::system_clock::time_point cutoff) {
    std::vector<std::string> folders;
    {
        Database db(DatabaseFile(dir_), busy_timeout_ms_);
        Transaction transaction(db);
        // to_time_t drops the cutoff's fraction of a second, and the comparison is a strict
        // less-than on UtcText.
        const std::string before = UtcText(std::chrono::system_clock::to_time_t(cutoff));
        // Read in the same transaction, the folder list matches exactly the rows deleted.
        Statement select(db.get(), "SELECT folder FROM orders WHERE created < ?");
        select.Bind(1, before);
        while (select.Step()) folders.push_back(select.Text(0));
        // Pictures go first because foreign keys are enforced on every connection.
        Statement(
            db.get(),
            "DELETE FROM pictures WHERE order_id IN (SELECT id FROM orders WHERE created < ?)")
            .Bind(1, before)
            .Run();
        // max over no rows is NULL, and HAVING then inserts nothing. Removing orders 1 to 4
        // records 4, so AddOrder continues at 5 or higher even if no order is left.
        Statement(db.get(),
                  "INSERT INTO removed_orders(highest) SELECT max(id) FROM orders WHERE "
                  "created < ? HAVING max(id) IS NOT NULL")
            .Bind(1, before)
            .Run();
        Statement(db.get(), "DELETE FROM orders WHERE created < ?").Bind(1, before).Run();
        transaction.Commit();
    }
    // A folder left by a failure here has no order any more: the next start removes it.
    for (const std::string& folder : folders) {
        std::error_code ignored;
        fs::remove_all(dir_ / "pictures" / folder, ignored);
    }
    // The count is the number of orders removed.
    return folders.size();
}

std::uint64_t Store::StoredBytes() const {
    Database db(DatabaseFile(dir_), busy_timeout_ms_);
    // The result is the sum of the sizes the rows record, not disk usage; coalesce makes it 0 when
    // there are no pictures.
    Statement sum(db.get(), "SELECT coalesce(sum(size), 0) FROM pictures");
    return sum.Step() ? static_cast<std::uint64_t>(sum.Int(0)) : 0;
}

}  // namespace glimmer
