#pragma once
// SHA-256 through OpenSSL's libcrypto: account passwords are hashed with their salt, and an
// order's body while it streams in (a resent order is recognised by it).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace glimmer {

class Sha256 {
public:
    using Digest = std::array<std::uint8_t, 32>;

    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void Update(const void* data, std::size_t size);
    void Update(std::string_view text) { Update(text.data(), text.size()); }
    // Finishes the hash; the object must not be updated afterwards.
    Digest Finish();

    static Digest Of(std::string_view text);

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace glimmer
