/*
 * Parses the order-key field value and keeps the keys of orders in progress in a set guarded by
 * one mutex. TryClaim inserts a key and returns a Claim that points back at the set. The key
 * leaves the set when its Claim is released, assigned over or destroyed, so no two Claims hold the
 * same key at once.
 */
#include "OrderKey.h"

#include <utility>

namespace glimmer {

std::optional<std::string> ParseOrderKey(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // The value is checked only after spaces and tabs are trimmed from both ends.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    std::string key;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        // The closing quote was cut off above, so any quote left here is unescaped.
        if (c < 0x20 || c > 0x7e) return std::nullopt;
        if (c == '"') return std::nullopt;  // a closing quote before the end
        // A backslash must escape a quote or another backslash: the quoted a\"b gives the key a"b,
        // and a trailing lone backslash is refused.
        if (c == '\\') {
            if (++i == value.size()) return std::nullopt;
            c = value[i];
            if (c != '"' && c != '\\') return std::nullopt;
        }
        key.push_back(c);
    }
    // The length is counted after unescaping.
    if (key.empty() || key.size() > kMaxOrderKeyLength) return std::nullopt;
    return key;
}

OrderKeys::Claim::Claim(Claim&& other) noexcept
    : keys_(std::exchange(other.keys_, nullptr)), key_(std::move(other.key_)) {}

OrderKeys::Claim& OrderKeys::Claim::operator=(Claim&& other) noexcept {
    if (this != &other) {
        // Gives up this claim's own key before taking the other's.
        Release();
        keys_ = std::exchange(other.keys_, nullptr);
        key_ = std::move(other.key_);
    }
    return *this;
}

void OrderKeys::Claim::Release() {
    // Clearing keys_ first makes a second Release, or the destructor, do nothing.
    if (keys_ != nullptr) std::exchange(keys_, nullptr)->Release(key_);
}

OrderKeys::Claim OrderKeys::TryClaim(const std::string& key) {
    std::lock_guard lock(mutex_);
    // The insert fails when another claim holds the key; the empty Claim's held() is then false.
    if (!keys_.insert(key).second) return Claim();
    return Claim(this, key);
}

bool OrderKeys::InProgress(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return keys_.count(key) != 0;
}

void OrderKeys::Release(const std::string& key) {
    std::lock_guard lock(mutex_);
    keys_.erase(key);
}

}  // namespace glimmer
