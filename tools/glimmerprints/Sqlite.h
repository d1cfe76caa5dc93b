#pragma once
// A small RAII layer over SQLite's C API: a connection, a prepared statement and a
// transaction. Every failed call throws SqlError with SQLite's result code and message.

#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace glimmer {

// A failed SQLite call: "<what>: <SQLite's message>", with SQLite's result code.
class SqlError : public std::runtime_error {
public:
    SqlError(int code, const std::string& what, std::string message);
    int code() const { return code_; }
    const std::string& message() const { return message_; }

private:
    int code_;
    std::string message_;
};

class Database {
public:
    // Opens `file` with the sqlite3_open_v2 `flags` (SQLITE_OPEN_NOMUTEX is added: a
    // connection serves one thread). Writers wait up to `busy_timeout` for one another.
    Database(const std::filesystem::path& file, int flags, std::chrono::milliseconds busy_timeout);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs one or more statements that return no rows.
    void Exec(const char* sql);
    void Exec(const std::string& sql) { Exec(sql.c_str()); }
    std::int64_t LastInsertRowid() const;
    sqlite3* get() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

class Statement {
public:
    Statement(const Database& db, const char* sql);
    Statement(const Database& db, const std::string& sql) : Statement(db, sql.c_str()) {}
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& Bind(int index, std::string_view text);
    Statement& Bind(int index, std::int64_t value);
    Statement& BindNull(int index);
    Statement& BindBlob(int index, const void* data, std::size_t size);
    // The text, or NULL for nothing.
    Statement& BindOptional(int index, std::string_view text);

    // True while there is a row.
    bool Step();
    // Steps through every row.
    void Run();
    // Ready to run again, with no values bound.
    void Reset();

    std::int64_t Int(int column) const;
    std::string Text(int column) const;
    std::string Blob(int column) const;

private:
    void Check(int result);

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// A transaction that rolls back unless committed. A write transaction takes the write lock
// at once (BEGIN IMMEDIATE), so it never fails half-way for want of it; a read transaction
// sees the database as at its first statement.
class Transaction {
public:
    enum class Kind { kRead, kWrite };
    explicit Transaction(Database& db, Kind kind = Kind::kWrite);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void Commit();

private:
    Database& db_;
    bool done_ = false;
};

}  // namespace glimmer
