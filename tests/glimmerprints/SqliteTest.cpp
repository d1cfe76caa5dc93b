// The SQLite layer: every failure throws SqlError with SQLite's code and message, and a
// transaction that is not committed leaves nothing.

#include "Sqlite.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "Harness.h"

namespace {

using namespace gptest;
using glimmer::Database;
using glimmer::SqlError;
using glimmer::Statement;
using glimmer::Transaction;

// Every connection in these tests opens read-write, creates its file when it is missing, and is
// given a zero busy wait.
constexpr int kReadWrite = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// Each case runs a call that must throw SqlError. The test checks three things: the primary code,
// a fragment of SQLite's message, and that what() contains message().
TEST(Sqlite, FailuresThrowWithSqliteCodeAndMessage) {
    TempDir temp;
    const fs::path file = temp.path() / "test.db";
    Database db(file, kReadWrite, std::chrono::milliseconds(0));
    db.Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE)");
    // This seeded "ann" row gives the UNIQUE case something to collide with, and it is the single
    // row the count at the end expects.
    Statement(db, "INSERT INTO t(name) VALUES (?)").Bind(1, "ann").Run();

    const struct {
        const char* what;
        std::function<void()> call;
        int code;
        std::string message;  // a part of SQLite's message
    } kCases[] = {
        {"a statement that does not parse", [&] { Statement(db, "SELEKT 1"); }, SQLITE_ERROR,
         "syntax error"},
        {"an unknown table", [&] { Statement(db, "SELECT * FROM missing"); }, SQLITE_ERROR,
         "no such table: missing"},
        {"a broken constraint",
         [&] { Statement(db, "INSERT INTO t(name) VALUES (?)").Bind(1, "ann").Run(); },
         SQLITE_CONSTRAINT, "UNIQUE constraint failed: t.name"},
        {"a NULL where none may be",
         [&] { Statement(db, "INSERT INTO t(name) VALUES (?)").BindOptional(1, "").Run(); },
         SQLITE_CONSTRAINT, "NOT NULL constraint failed: t.name"},
        {"a bind past the parameters", [&] { Statement(db, "SELECT ?").Bind(2, std::int64_t{1}); },
         SQLITE_RANGE, "column index out of range"},
        {"a script that fails", [&] { db.Exec("SELECT 1; DROP TABLE missing"); }, SQLITE_ERROR,
         "no such table: missing"},
        {"a folder for a database",
         [&] { Database(temp.path(), kReadWrite, std::chrono::milliseconds(0)); }, SQLITE_CANTOPEN,
         "unable to open database file"},
        {"a missing database read-only",
         [&] {
             // No SQLITE_OPEN_CREATE flag is passed here, so the open fails instead of creating
             // the file, as the check after the loop confirms.
             Database(temp.path() / "none.db", SQLITE_OPEN_READONLY, std::chrono::milliseconds(0));
         },
         SQLITE_CANTOPEN, "unable to open database file"},
    };
    for (const auto& c : kCases) {
        try {
            c.call();
            // This line is reached only when the call returned without throwing.
            ADD_FAILURE() << c.what << ": no error";
        } catch (const SqlError& error) {
            // Masking with 0xff keeps the primary code. An extended code such as a UNIQUE
            // constraint failure still equals SQLITE_CONSTRAINT here.
            EXPECT_EQ(error.code() & 0xff, c.code) << c.what << ": " << error.what();
            EXPECT_NE(error.message().find(c.message), std::string::npos)
                << c.what << ": " << error.message();
            EXPECT_NE(std::string(error.what()).find(error.message()), std::string::npos) << c.what;
        }
    }
    EXPECT_FALSE(fs::exists(temp.path() / "none.db"));
    // The connection goes on after its failures, and they added nothing.
    Statement rows(db, "SELECT count(*) FROM t");
    ASSERT_TRUE(rows.Step());
    // A count of 1 means only the seeded row is left, so the two failed inserts added nothing.
    EXPECT_EQ(rows.Int(0), 1);
}

// A Transaction that is destroyed without Commit rolls back. Destroying it by stack unwinding from
// an exception behaves the same way.
TEST(Sqlite, OnlyACommittedTransactionStays) {
    TempDir temp;
    Database db(temp.path() / "test.db", kReadWrite, std::chrono::milliseconds(0));
    db.Exec("CREATE TABLE t (name TEXT)");
    const auto count = [&] {
        Statement query(db, "SELECT count(*) FROM t");
        return query.Step() ? query.Int(0) : -1;
    };
    try {
        Transaction transaction(db);
        Statement(db, "INSERT INTO t VALUES ('dropped')").Run();
        // This throw leaves the scope while the transaction is still open, so its destructor has
        // to undo the insert.
        throw std::runtime_error("failed half-way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(count(), 0);
    {
        Transaction transaction(db);
        Statement(db, "INSERT INTO t VALUES ('kept')").Run();
        // Commit runs before the scope ends, so the destructor that follows keeps the row.
        transaction.Commit();
    }
    EXPECT_EQ(count(), 1);

    // A write transaction holds the write lock from its start: a second writer that waits
    // no time is refused at once, not half-way through its changes.
    Database other(temp.path() / "test.db", kReadWrite, std::chrono::milliseconds(0));
    // `holding` lives until the end of the test, so the other connection meets its lock. With a
    // zero busy wait, that connection's Transaction constructor throws SQLITE_BUSY.
    Transaction holding(db);
    try {
        Transaction refused(other);
        ADD_FAILURE() << "two write transactions at once";
    } catch (const SqlError& error) {
        EXPECT_EQ(error.code() & 0xff, SQLITE_BUSY) << error.what();
    }
}

}  // namespace
