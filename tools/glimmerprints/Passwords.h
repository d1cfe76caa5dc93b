#pragma once
// Order passwords. Each order's password is derived from the order's id under the service's
// secret key (HMAC-SHA256), so it can be given again for a resent order without being kept;
// the database holds only its SHA-256 (the password tag), looked up by index at a login.
// Passwords issued before that were random and are kept as a salted SHA-256; they are checked
// in constant time.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace glimmer {

constexpr std::size_t kPasswordLength = 20;  // 20 of 62 characters: about 119 bits
constexpr std::size_t kSecretKeyLength = 32;
constexpr std::size_t kSaltLength = 16;

using SecretKey = std::array<std::uint8_t, kSecretKeyLength>;
using PasswordTag = std::array<std::uint8_t, 32>;
using Salt = std::array<std::uint8_t, kSaltLength>;
using PasswordHash = std::array<std::uint8_t, 32>;

// The password of order `order_id`: HMAC-SHA256(secret, "order-password\0" + decimal id),
// mapped to kPasswordLength characters of A-Z a-z 0-9 by rejection sampling (bytes from 248
// up are skipped, the others taken modulo 62). Should the 32 bytes not suffice, block k = 1,
// 2, ... is HMAC-SHA256(secret, "order-password\0" + decimal id + "\0" + decimal k).
std::string OrderPassword(const SecretKey& secret, std::int64_t order_id);

// What the database keeps of an order's password: SHA-256 of it.
PasswordTag TagOf(std::string_view password);

// A password of before: stored as SHA-256 over a random salt then the password.
struct StoredPassword {
    Salt salt;
    PasswordHash hash;
};

// SHA-256 over salt then password.
PasswordHash HashPassword(const Salt& salt, std::string_view password);

// True when the password hashes to the stored value. The comparison takes the same time
// wherever the hashes differ.
bool CheckPassword(const StoredPassword& stored, std::string_view password);

bool EqualConstantTime(const std::uint8_t* a, const std::uint8_t* b, std::size_t size);

}  // namespace glimmer
