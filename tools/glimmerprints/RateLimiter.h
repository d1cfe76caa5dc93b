#pragma once
// Counts events per key (a client address, an e-mail address) in a sliding window and says
// when a key has had too many. The number of keys is bounded: past the bound, the key whose
// last event is oldest is forgotten. Safe to call from several threads at once.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace glimmer {

class RateLimiter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // At most `limit` events per key within `window`; at most `max_keys` keys remembered.
    // `clock` gives the time (the steady clock unless a test injects its own).
    RateLimiter(
        std::size_t limit, std::chrono::seconds window, std::size_t max_keys,
        Clock clock = [] { return std::chrono::steady_clock::now(); });

    // True while the key has had fewer than `limit` events within the window.
    bool Allow(const std::string& key);
    // Counts one event of the key now.
    void Record(const std::string& key);
    // How long until the key is allowed again, in whole seconds rounded up; 0 when it is.
    std::chrono::seconds RetryAfter(const std::string& key);

    std::size_t keys() const;

private:
    using Time = std::chrono::steady_clock::time_point;
    struct Entry {
        std::deque<Time> events;               // oldest first, all within the window
        std::list<std::string>::iterator age;  // its place in `by_age_`
    };

    // Drops the key's events that have left the window, and the key once it has none.
    // Returns the entry, or nullptr when the key is not (or no longer) remembered.
    Entry* Fresh(const std::string& key, Time now);
    std::chrono::seconds Wait(const Entry& entry, Time now) const;

    const std::size_t limit_;
    const std::chrono::seconds window_;
    const std::size_t max_keys_;
    const Clock clock_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::list<std::string> by_age_;  // keys by their last event, oldest first
};

}  // namespace glimmer
