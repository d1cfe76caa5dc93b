/*
 * Derives each order's password from its id with HMAC-SHA256 under the service key, and hashes
 * passwords for storage and checking. OrderPassword keys Hmac with the secret and turns its
 * 32-byte blocks into letters and digits, asking for further blocks only when rejection leaves too
 * few. TagOf and HashPassword are plain SHA-256, the latter over salt then password, and
 * CheckPassword compares a fresh HashPassword with the stored hash through EqualConstantTime.
 */
#include "Passwords.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

#include "Sha256.h"

namespace glimmer {
namespace {

using Block = std::array<std::uint8_t, 32>;

Block Hmac(const SecretKey& secret, std::string_view message) {
    Block block{};
    unsigned int length = 0;
    // HMAC returns null on failure; any length other than 32 counts as failure too, so a returned
    // block is always a full digest.
    if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), block.data(),
             &length) == nullptr ||
        length != block.size()) {
        throw std::runtime_error("HMAC-SHA256 failed in libcrypto");
    }
    return block;
}

}  // namespace

std::string OrderPassword(const SecretKey& secret, std::int64_t order_id) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr unsigned kSize = sizeof kAlphabet - 1;  // 62
    constexpr unsigned kLimit = 256 - 256 % kSize;    // 248 = 4 * 62: every character as likely
    // The length 15 takes in the literal's terminating '\0', so order 42 gives the message
    // "order-password\0" followed by "42".
    const std::string message = std::string("order-password", 15) + std::to_string(order_id);
    std::string password;
    password.reserve(kPasswordLength);
    for (unsigned counter = 0; password.size() < kPasswordLength; ++counter) {
        // Block 0 hashes the message as it is; block 1 hashes message + '\0' + "1", and so on,
        // until enough bytes survive rejection.
        const Block block =
            Hmac(secret, counter == 0 ? message : message + '\0' + std::to_string(counter));
        for (std::uint8_t byte : block) {
            if (byte >= kLimit) continue;
            // Byte 130 gives 130 % 62 = 6, which is 'G'; a byte of 250 was skipped above.
            password.push_back(kAlphabet[byte % kSize]);
            if (password.size() == kPasswordLength) break;
        }
    }
    return password;
}

PasswordTag TagOf(std::string_view password) {
    return Sha256::Of(password);
}

PasswordHash HashPassword(const Salt& salt, std::string_view password) {
    Sha256 sha;
    sha.Update(salt.data(), salt.size());
    sha.Update(password);
    return sha.Finish();
}

bool EqualConstantTime(const std::uint8_t* a, const std::uint8_t* b, std::size_t size) {
    // volatile keeps the compiler from turning the loop into an early-exit comparison.
    volatile std::uint8_t difference = 0;
    for (std::size_t i = 0; i < size; ++i) {
        difference = static_cast<std::uint8_t>(difference | (a[i] ^ b[i]));
    }
    return difference == 0;
}

bool CheckPassword(const StoredPassword& stored, std::string_view password) {
    PasswordHash hash = HashPassword(stored.salt, password);
    return EqualConstantTime(hash.data(), stored.hash.data(), hash.size());
}

}  // namespace glimmer
