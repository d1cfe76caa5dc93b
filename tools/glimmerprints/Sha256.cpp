/*
 * Wraps one OpenSSL digest context per object: the constructor starts SHA-256, Update feeds bytes,
 * Finish writes the 32-byte digest, and Of runs all three over one text. Every libcrypto call
 * whose result is not 1 throws.
 */
#include "Sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace glimmer {

// The destructor frees the context even when the constructor throws after this member was built.
struct Sha256::Context {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(md); }
};

namespace {
// The library fails only when it cannot allocate or has no SHA-256 at all.
void Check(int ok) {
    if (ok != 1) throw std::runtime_error("SHA-256 failed in libcrypto");
}
}  // namespace

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    if (context_->md == nullptr) throw std::bad_alloc();
    Check(EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr));
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(const void* data, std::size_t size) {
    Check(EVP_DigestUpdate(context_->md, data, size));
}

Sha256::Digest Sha256::Finish() {
    Digest digest{};
    unsigned int length = 0;
    Check(EVP_DigestFinal_ex(context_->md, digest.data(), &length));
    // Guards the fixed 32-byte Digest against any other length the library reports.
    if (length != digest.size()) throw std::runtime_error("SHA-256 of an unexpected length");
    return digest;
}

Sha256::Digest Sha256::Of(std::string_view text) {
    Sha256 sha;
    sha.Update(text);
    return sha.Finish();
}

}  // namespace glimmer
