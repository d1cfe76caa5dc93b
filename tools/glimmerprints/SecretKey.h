#pragma once
// The service's secret key (DATA/secret.key): 32 random bytes from which every order's
// password is derived. Without it no password of a stored order opens anything, so it goes
// with every backup of the data folder.

#include <filesystem>

#include "Passwords.h"

namespace glimmer {

// Reads the key from `file`. When the file does not exist and `may_create` is set, makes a
// new key from getrandom and writes it atomically (a scratch file beside it, fsync, rename,
// fsync of the folder), mode 0600. Throws std::runtime_error with a one-line message naming
// the file: unreadable, not exactly 32 bytes, missing when it may not be made, not writable.
SecretKey LoadSecretKey(const std::filesystem::path& file, bool may_create);

}  // namespace glimmer
