// The schema's steps: a database of every earlier shape opens with all its orders and
// passwords and ends at the newest version, shaped as a new one; a newer one is refused and
// left as it is.

#include "Migrations.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stdexcept>

#include "Harness.h"
#include "Hex.h"
#include "Passwords.h"
#include "Random.h"
#include "SecretKey.h"
#include "SqliteOrderStore.h"

namespace {

using namespace gptest;
using glimmer::Grant;
using glimmer::SqliteOrderStore;

constexpr const char* kLegacyPassword = "pw-of-before-0000001";

std::string FixtureSql(const char* name) {
    return ReadFile(fs::path(PV_GLIMMERPRINTS_DATA_DIR) / name);
}

// An account password of the earliest versions, as a salted hash.
std::string LegacyPasswordRow() {
    glimmer::Salt salt{};
    glimmer::RandomBytes(salt.data(), salt.size());
    const glimmer::PasswordHash hash = glimmer::HashPassword(salt, kLegacyPassword);
    return "INSERT INTO passwords VALUES (1, 1, x'" + glimmer::Hex(salt) + "', x'" +
           glimmer::Hex(hash) + "', '2026-03-01 10:00:00');";
}

std::string ReplaceHash(std::string text, int id) {
    for (std::size_t at = text.find('#'); at != std::string::npos; at = text.find('#', at)) {
        text.replace(at, 1, std::to_string(id));
    }
    return text;
}

// Two orders of ann (ids 1 and 2), one picture each, in a folder on disk; `extra_columns`
// the values of the columns after the folder, "#" standing for the order's id.
std::string OrdersOfBefore(const fs::path& data, const std::string& extra_columns) {
    std::string sql = "INSERT INTO accounts VALUES (1, 'ann@example.com', '2026-01-01 10:00:00');";
    for (int id = 1; id <= 2; ++id) {
        const std::string folder = "old000000000000" + std::to_string(id);
        fs::create_directories(data / "pictures" / folder);
        std::ofstream(data / "pictures" / folder / "000001") << "picture " << id;
        sql += "INSERT INTO orders VALUES (" + std::to_string(id) +
               ", 1, 'ann@example.com', '2026-0" + std::to_string(id) + "-01 10:00:00', '" +
               folder + "'" + ReplaceHash(extra_columns, id) + ");";
        sql += "INSERT INTO pictures VALUES (" + std::to_string(id) + ", " + std::to_string(id) +
               ", 1, '4x6', 1, 'photo" + std::to_string(id) + ".jpg', 9, '000001');";
    }
    return sql + LegacyPasswordRow();
}

// The shape the code made before the versions were kept: every column and table there,
// user_version 0, the orders tagged with passwords of the folder's key, one order removed.
std::string CurrentShapeWithoutVersion(const fs::path& data) {
    const glimmer::SecretKey key = glimmer::LoadSecretKey(data / "secret.key", true);
    std::string sql = FixtureSql("schema-before-order-passwords.sql") + R"sql(
ALTER TABLE orders ADD COLUMN password_tag BLOB;
ALTER TABLE orders ADD COLUMN idempotency_key TEXT;
DROP INDEX orders_resend;
CREATE UNIQUE INDEX orders_key ON orders(account_id, idempotency_key) WHERE recognisable = 1;
CREATE UNIQUE INDEX orders_password ON orders(password_tag);
CREATE TABLE order_links (
    token_hash BLOB PRIMARY KEY,
    account_id INTEGER NOT NULL,
    expires    TEXT NOT NULL,
    used       INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE removed_orders (highest INTEGER NOT NULL);
INSERT INTO removed_orders VALUES (7);
)sql";
    sql += OrdersOfBefore(data, ", NULL, NULL, NULL, NULL");
    for (int id = 1; id <= 2; ++id) {
        sql += "UPDATE orders SET password_tag = x'" +
               glimmer::Hex(glimmer::TagOf(glimmer::OrderPassword(key, id))) +
               "' WHERE id = " + std::to_string(id) + ";";
    }
    return sql;
}

// Every table and index with its columns: what the steps made, whatever their SQL's text.
std::string Shape(const fs::path& data) {
    std::string shape;
    sqlite3* db = nullptr;
    sqlite3_open_v2(glimmer::DatabaseFile(data).c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* query = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT s.type, s.name, c.name, c.type, c.\"notnull\", c.pk "
                       "FROM sqlite_schema s LEFT JOIN pragma_table_info(s.name) c "
                       "WHERE s.name NOT LIKE 'sqlite_%' ORDER BY s.name, c.cid",
                       -1, &query, nullptr);
    while (sqlite3_step(query) == SQLITE_ROW) {
        for (int column = 0; column < 6; ++column) {
            const auto* text = sqlite3_column_text(query, column);
            shape += text ? reinterpret_cast<const char*>(text) : "-";
            shape += column == 5 ? "\n" : " ";
        }
    }
    sqlite3_finalize(query);
    sqlite3_close(db);
    return shape;
}

TEST(Migrations, EveryEarlierShapeOpensWholeAtTheNewestVersion) {
    TempDir fresh_dir;
    { SqliteOrderStore fresh(fresh_dir.path()); }
    const std::string newest = Shape(fresh_dir.path());
    ASSERT_NE(newest.find("order_links"), std::string::npos);
    ASSERT_EQ(QueryNumber(fresh_dir.path(), "PRAGMA user_version"), glimmer::NewestSchemaVersion());

    const struct {
        const char* what;
        std::function<std::string(const fs::path&)> sql;
        std::int64_t next_id;  // the id the next order gets
    } kShapes[] = {
        {"the earliest",
         [](const fs::path& data) {
             return FixtureSql("schema-before-digests.sql") + OrdersOfBefore(data, "");
         },
         3},
        {"before password tags",
         [](const fs::path& data) {
             return FixtureSql("schema-before-order-passwords.sql") +
                    OrdersOfBefore(data, ", 'digest#', 1");
         },
         3},
        {"the current one without user_version", CurrentShapeWithoutVersion, 8},
    };
    for (const auto& shape : kShapes) {
        SCOPED_TRACE(shape.what);
        TempDir temp;
        const fs::path data = temp.path();
        ExecuteSql(data, shape.sql(data));
        ASSERT_EQ(QueryNumber(data, "PRAGMA user_version"), 0);
        const std::string key_before =
            fs::exists(data / "secret.key") ? ReadFile(data / "secret.key") : "";

        // Twice: the second start finds nothing to do.
        for (int start = 0; start < 2; ++start) {
            SCOPED_TRACE(start);
            SqliteOrderStore store(data);
            if (!key_before.empty()) {
                EXPECT_EQ(ReadFile(data / "secret.key"), key_before);
            }
            EXPECT_EQ(QueryNumber(data, "PRAGMA user_version"), glimmer::NewestSchemaVersion());
            EXPECT_EQ(Shape(data), newest);
            EXPECT_EQ(IntegrityCheck(data), "ok");
            EXPECT_EQ(QueryNumber(data, "SELECT count(*) FROM orders WHERE recognisable = 1"), 0);

            const glimmer::AccountView all = store.LoadAccount(Grant::All(1));
            ASSERT_EQ(all.orders.size(), 2u);
            for (std::int64_t id = 1; id <= 2; ++id) {
                const auto& order = all.orders[static_cast<std::size_t>(id - 1)];
                EXPECT_EQ(order.id, id);
                ASSERT_EQ(order.pictures.size(), 1u);
                EXPECT_EQ(order.pictures[0].file_name, "photo" + std::to_string(id) + ".jpg");
                const auto file = store.PictureFile(Grant::All(1), order.pictures[0].id);
                ASSERT_TRUE(file);
                EXPECT_EQ(ReadFile(*file), "picture " + std::to_string(id));
                // Each order's own password opens that order alone.
                const auto own = store.Authenticate("ANN@example.com", store.PasswordOf(id));
                ASSERT_TRUE(own);
                EXPECT_EQ(own->scope, Grant::Scope::kOrder);
                EXPECT_EQ(own->order, id);
            }
            // The password of before still opens the orders up to its time.
            const auto legacy = store.Authenticate("ann@example.com", kLegacyPassword);
            ASSERT_TRUE(legacy);
            EXPECT_EQ(legacy->scope, Grant::Scope::kUpTo);
            EXPECT_EQ(store.LoadAccount(*legacy).orders.size(), 2u);
        }
        // New orders follow every id ever given.
        SqliteOrderStore store(data);
        const fs::path staged = store.staging_root() / "request";
        fs::create_directories(staged);
        std::ofstream(staged / "000001") << "new";
        const glimmer::StagedOrder order{"ann@example.com", {{"000001", "new.jpg", "4x6", 1, 3}}};
        EXPECT_EQ(store.AddOrder(order, staged, "").order_id, shape.next_id);
    }
}

TEST(Migrations, ANewerDatabaseIsRefusedAndLeftAsItIs) {
    TempDir temp;
    const fs::path data = temp.path();
    const int newer = glimmer::NewestSchemaVersion() + 1;
    ExecuteSql(data,
               "CREATE TABLE orders (id INTEGER PRIMARY KEY, shape_of_tomorrow TEXT);"
               "INSERT INTO orders VALUES (1, 'kept');"
               "PRAGMA user_version = " +
                   std::to_string(newer));
    const fs::path file = glimmer::DatabaseFile(data);
    const std::string before = ReadFile(file);
    try {
        SqliteOrderStore store(data);
        ADD_FAILURE() << "a database of version " << newer << " was opened";
    } catch (const std::runtime_error& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find(file.string()), std::string::npos) << message;
        EXPECT_NE(message.find("newer"), std::string::npos) << message;
        EXPECT_NE(message.find("version " + std::to_string(newer)), std::string::npos) << message;
    }
    EXPECT_EQ(ReadFile(file), before);
    EXPECT_FALSE(fs::exists(data / "secret.key"));
    // The folder's lock went with the refusal: a later start of the right version may run.
    ExecuteSql(data, "PRAGMA user_version = 0; DROP TABLE orders;");
    EXPECT_NO_THROW(SqliteOrderStore{data});
}

}  // namespace
