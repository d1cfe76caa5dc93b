#include "Migrations.h"

#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "LinkTokens.h"

namespace glimmer {

const char* const kRemovedOrdersTable =
    "CREATE TABLE IF NOT EXISTS removed_orders (highest INTEGER NOT NULL)";

namespace {

using KeySource = std::function<const SecretKey&()>;

// The first schema: accounts with their passwords, orders and their pictures.
void CreateTables(Database& db, const KeySource&) {
    db.Exec(R"sql(
CREATE TABLE accounts (
    id       INTEGER PRIMARY KEY,
    email    TEXT NOT NULL UNIQUE COLLATE NOCASE,
    created  TEXT NOT NULL
);
CREATE TABLE passwords (
    id         INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id),
    salt       BLOB NOT NULL,
    hash       BLOB NOT NULL,
    created    TEXT NOT NULL
);
CREATE INDEX passwords_account ON passwords(account_id);
CREATE TABLE orders (
    id           INTEGER PRIMARY KEY,
    account_id   INTEGER NOT NULL REFERENCES accounts(id),
    email        TEXT NOT NULL,
    created      TEXT NOT NULL,
    folder       TEXT NOT NULL UNIQUE
);
CREATE INDEX orders_account ON orders(account_id);
CREATE TABLE pictures (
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
)sql");
}

// The body's digest of each order; `recognisable` is 1 while an order sent again is
// recognised as this one.
void AddBodyDigests(Database& db, const KeySource&) {
    db.Exec(R"sql(
ALTER TABLE orders ADD COLUMN body_sha256 TEXT;
ALTER TABLE orders ADD COLUMN recognisable INTEGER;
)sql");
}

// Orders of before were recognised by their body alone; now only by the order key the client
// sends, so they lose it (and the index that went with it). At most one recognisable order
// per account and key: two requests with the same key at the same moment store one order,
// whatever the timing. Every order gets its own password, found by its tag; only the mailed
// link tells the passwords of the orders of before to anyone.
void AddOrderKeysAndPasswordTags(Database& db, const KeySource& key) {
    db.Exec(R"sql(
ALTER TABLE orders ADD COLUMN password_tag BLOB;
ALTER TABLE orders ADD COLUMN idempotency_key TEXT;
DROP INDEX IF EXISTS orders_resend;
UPDATE orders SET recognisable = NULL WHERE recognisable = 1 AND idempotency_key IS NULL;
CREATE UNIQUE INDEX orders_key ON orders(account_id, idempotency_key) WHERE recognisable = 1;
CREATE UNIQUE INDEX orders_password ON orders(password_tag);
)sql");
    std::vector<std::int64_t> untagged;
    {
        Statement select(db, "SELECT id FROM orders WHERE password_tag IS NULL");
        while (select.Step()) untagged.push_back(select.Int(0));
    }
    Statement tag(db, "UPDATE orders SET password_tag = ? WHERE id = ?");
    for (const std::int64_t id : untagged) {
        const PasswordTag value = TagOf(OrderPassword(key(), id));
        tag.BindBlob(1, value.data(), value.size()).Bind(2, id).Run();
        tag.Reset();
    }
}

void AddOrderLinks(Database& db, const KeySource&) {
    db.Exec(kOrderLinksSchema);
}

void AddRemovedOrders(Database& db, const KeySource&) {
    db.Exec(kRemovedOrdersTable);
}

// Resumable uploads (Uploads.h): `received` is the offset whose bytes are flushed, `length`
// NULL until known, `created` in milliseconds since the epoch, `order_id` set once complete.
void AddUploads(Database& db, const KeySource&) {
    db.Exec(R"sql(
CREATE TABLE uploads (
    id           TEXT PRIMARY KEY,
    created      INTEGER NOT NULL,
    received     INTEGER NOT NULL,
    length       INTEGER,
    complete     INTEGER NOT NULL,
    order_id     INTEGER,
    content_type TEXT NOT NULL,
    order_key    TEXT NOT NULL
);
)sql");
}

// Step n takes a database from version n to n + 1. Append only: a step once released never
// changes, since databases out there have had it.
constexpr void (*kSteps[])(Database&, const KeySource&) = {
    CreateTables,  AddBodyDigests,   AddOrderKeysAndPasswordTags,
    AddOrderLinks, AddRemovedOrders, AddUploads,
};
static_assert(kSteps[kPasswordTagsVersion - 1] == AddOrderKeysAndPasswordTags);

bool HasTable(const Database& db, const char* table) {
    Statement query(db, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?");
    query.Bind(1, table);
    return query.Step();
}

bool HasColumn(const Database& db, const char* table, const char* column) {
    Statement query(db, "SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
    query.Bind(1, table).Bind(2, column);
    return query.Step();
}

int UserVersion(const Database& db) {
    Statement query(db, "PRAGMA user_version");
    return query.Step() ? static_cast<int>(query.Int(0)) : 0;
}

// The version of a database made before the versions were kept, which added what was
// missing at every start: the last step whose marks it has, each step's after the one before.
int DetectedVersion(const Database& db) {
    const bool marks[] = {
        HasTable(db, "orders"),
        HasColumn(db, "orders", "body_sha256"),
        HasColumn(db, "orders", "password_tag"),
        HasTable(db, "order_links"),
        HasTable(db, "removed_orders"),
    };
    int version = 0;
    while (version < static_cast<int>(std::size(marks)) && marks[version]) ++version;
    return version;
}

}  // namespace

int NewestSchemaVersion() {
    return static_cast<int>(std::size(kSteps));
}

int SchemaVersion(const Database& db) {
    const int version = UserVersion(db);
    return version != 0 ? version : DetectedVersion(db);
}

void RefuseNewerSchema(const Database& db, const std::filesystem::path& file) {
    const int version = UserVersion(db);
    if (version > NewestSchemaVersion()) {
        throw std::runtime_error(file.string() + " is of a newer glimmerprints (schema version " +
                                 std::to_string(version) + ", this one knows up to " +
                                 std::to_string(NewestSchemaVersion()) + "); it was left as it is");
    }
}

void Migrate(Database& db, const KeySource& key) {
    const int from = SchemaVersion(db);
    for (int step = from; step < NewestSchemaVersion(); ++step) {
        kSteps[step](db, key);
    }
    if (UserVersion(db) != NewestSchemaVersion()) {
        db.Exec("PRAGMA user_version = " + std::to_string(NewestSchemaVersion()));
    }
}

}  // namespace glimmer
