#pragma once
// The order key a client may send with an order (Idempotency-Key,
// draft-ietf-httpapi-idempotency-key-header-07): the same key with the same body within the
// resend window is the same order, placed once.

#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace glimmer {

constexpr std::size_t kMaxOrderKeyLength = 255;

// The key in a field value: a Structured Field string (RFC 8941: double-quoted, printable
// ASCII, \" and \\ the only escapes) of 1 to kMaxOrderKeyLength characters once unquoted,
// with nothing else around it but blanks. nullopt for anything else.
std::optional<std::string> ParseOrderKey(std::string_view field_value);

// The keys of the orders in progress in this process, from their request head until their
// answer. A claim holds its key until it goes.
class OrderKeys {
public:
    class Claim {
    public:
        Claim() = default;
        ~Claim() { Release(); }
        Claim(Claim&& other) noexcept;
        Claim& operator=(Claim&& other) noexcept;
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

        bool held() const { return keys_ != nullptr; }
        void Release();

    private:
        friend class OrderKeys;
        Claim(OrderKeys* keys, std::string key) : keys_(keys), key_(std::move(key)) {}
        OrderKeys* keys_ = nullptr;
        std::string key_;
    };

    // A claim on `key`, or one that holds nothing when another request holds it.
    Claim TryClaim(const std::string& key);
    bool InProgress(const std::string& key) const;

private:
    void Release(const std::string& key);

    mutable std::mutex mutex_;
    std::set<std::string> keys_;
};

}  // namespace glimmer
