/*
 * Database owns a connection, Statement a prepared statement made on that connection's raw handle,
 * and Transaction a BEGIN with COMMIT or ROLLBACK on a Database. A Statement keeps only the raw
 * handle, so its Database must outlive it. Failures throw SqlError with SQLite's code and message.
 */
#include "Sqlite.h"

#include <utility>

namespace glimmer {
namespace {

// With no handle there is no error to read, so it reports SQLITE_NOMEM and "out of memory".
[[noreturn]] void Throw(sqlite3* db, const std::string& what) {
    throw SqlError(db ? sqlite3_errcode(db) : SQLITE_NOMEM, what,
                   db ? sqlite3_errmsg(db) : "out of memory");
}

}  // namespace

SqlError::SqlError(int code, const std::string& what, std::string message)
    : std::runtime_error(what + ": " + message), code_(code), message_(std::move(message)) {}

Database::Database(const std::filesystem::path& file, int flags,
                   std::chrono::milliseconds busy_timeout) {
    // A failed open can still return a handle holding the message; it is read first and then
    // closed.
    const int result = sqlite3_open_v2(file.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (result != SQLITE_OK) {
        std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(result);
        sqlite3_close(db_);
        throw SqlError(result, "cannot open " + file.string(), std::move(message));
    }
    sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout.count()));
}

Database::~Database() {
    sqlite3_close(db_);
}

void Database::Exec(const char* sql) {
    char* error = nullptr;
    // The message from sqlite3_exec is copied before sqlite3_free releases it, and falls back to
    // the connection's own message.
    if (const int result = sqlite3_exec(db_, sql, nullptr, nullptr, &error); result != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errmsg(db_);
        sqlite3_free(error);
        throw SqlError(result, "sql failed", std::move(message));
    }
}

std::int64_t Database::LastInsertRowid() const {
    return sqlite3_last_insert_rowid(db_);
}

Statement::Statement(const Database& db, const char* sql) : db_(db.get()) {
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) Throw(db_, "prepare");
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

Statement& Statement::Bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the call.
    Check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                            SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::Bind(int index, std::int64_t value) {
    Check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::BindNull(int index) {
    Check(sqlite3_bind_null(stmt_, index));
    return *this;
}

Statement& Statement::BindBlob(int index, const void* data, std::size_t size) {
    Check(sqlite3_bind_blob(stmt_, index, data, static_cast<int>(size), SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::BindOptional(int index, std::string_view text) {
    // An empty text binds NULL, never an empty string.
    return text.empty() ? BindNull(index) : Bind(index, text);
}

bool Statement::Step() {
    const int result = sqlite3_step(stmt_);
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) return false;
    // Any result other than a row or done throws; Throw never returns.
    Throw(db_, "step");
}

void Statement::Run() {
    while (Step()) {
    }
}

void Statement::Reset() {
    // Reset keeps the bound values; clearing sets them all to NULL, so each run must bind every
    // parameter again.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

std::int64_t Statement::Int(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

std::string Statement::Text(int column) const {
    // A NULL column yields a null pointer and so an empty string.
    const auto* text = sqlite3_column_text(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size))
                : std::string();
}

std::string Statement::Blob(int column) const {
    const void* blob = sqlite3_column_blob(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    return blob ? std::string(static_cast<const char*>(blob), static_cast<std::size_t>(size))
                : std::string();
}

void Statement::Check(int result) {
    if (result != SQLITE_OK) Throw(db_, "bind");
}

Transaction::Transaction(Database& db, Kind kind) : db_(db) {
    db_.Exec(kind == Kind::kWrite ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
    // The rollback's result is ignored so that the destructor never throws, also while another
    // exception unwinds.
    if (!done_) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::Commit() {
    // done_ is set only after COMMIT succeeds; if COMMIT throws, the destructor still rolls back.
    db_.Exec("COMMIT");
    done_ = true;
}

}  // namespace glimmer
