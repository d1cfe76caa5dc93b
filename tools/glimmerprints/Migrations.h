#pragma once
// The database's schema as an ordered list of steps; `PRAGMA user_version` says how many of
// them a database has had. A new database takes them all, an older one the steps it lacks.

#include <filesystem>
#include <functional>

#include "Passwords.h"
#include "Sqlite.h"

namespace glimmer {

// The table of the highest id of an order removed, made when missing: ids are never given
// twice, since an order's password derives from its id.
extern const char* const kRemovedOrdersTable;

// The first version whose orders carry the tag of their password.
inline constexpr int kPasswordTagsVersion = 3;

// The version of a database that has had every step this code knows.
int NewestSchemaVersion();

// The database's version. A database of before the versions (user_version 0 with tables) is
// recognised by its tables and columns and given the version it has.
int SchemaVersion(const Database& db);

// Throws std::runtime_error naming `file` when the database is of a newer version than this
// code knows; such a database is never changed.
void RefuseNewerSchema(const Database& db, const std::filesystem::path& file);

// Runs the steps the database lacks and sets its version; the caller holds a write
// transaction, so that either every step stays or none. `key` gives the secret key when a
// step needs it (the orders' password tags).
void Migrate(Database& db, const std::function<const SecretKey&()>& key);

}  // namespace glimmer
