/*
 * Keeps, per key, the times of its recent events in a deque and the key's place in a list ordered
 * by last event. Every public call takes the mutex and first runs Fresh, which drops events past
 * the window and forgets a key left with none, so Allow, Record and RetryAfter see only events
 * inside the window.
 */
#include "RateLimiter.h"

#include <utility>

namespace glimmer {

RateLimiter::RateLimiter(std::size_t limit, std::chrono::seconds window, std::size_t max_keys,
                         Clock clock)
    : limit_(limit), window_(window), max_keys_(max_keys), clock_(std::move(clock)) {}

RateLimiter::Entry* RateLimiter::Fresh(const std::string& key, Time now) {
    const auto found = entries_.find(key);
    if (found == entries_.end()) return nullptr;
    Entry& entry = found->second;
    while (!entry.events.empty() && entry.events.front() + window_ <= now) {
        entry.events.pop_front();
    }
    if (entry.events.empty()) {
        by_age_.erase(entry.age);
        entries_.erase(found);
        return nullptr;
    }
    return &entry;
}

std::chrono::seconds RateLimiter::Wait(const Entry& entry, Time now) const {
    if (entry.events.size() < limit_) return std::chrono::seconds(0);
    // Allowed again once all but limit - 1 of its events have left the window.
    const Time free = entry.events[entry.events.size() - limit_] + window_;
    const auto left = std::chrono::ceil<std::chrono::seconds>(free - now);
    // A key that is still blocked is never told 0 s.
    return left.count() > 0 ? left : std::chrono::seconds(1);
}

bool RateLimiter::Allow(const std::string& key) {
    std::lock_guard lock(mutex_);
    const Entry* entry = Fresh(key, clock_());
    return entry == nullptr || entry->events.size() < limit_;
}

void RateLimiter::Record(const std::string& key) {
    std::lock_guard lock(mutex_);
    const Time now = clock_();
    Entry* entry = Fresh(key, now);
    if (entry == nullptr) {
        // When the bound is reached, the key with the oldest last event is forgotten; it cannot be
        // the new key, since Fresh did not find that one.
        if (entries_.size() >= max_keys_ && !by_age_.empty()) {
            entries_.erase(by_age_.front());
            by_age_.pop_front();
        }
        entry = &entries_[key];
        entry->age = by_age_.insert(by_age_.end(), key);
    } else {
        // A new event moves the key to the end of the list, as its most recent.
        by_age_.splice(by_age_.end(), by_age_, entry->age);
    }
    entry->events.push_back(now);
    // Events past the limit tell nothing more, so they are not kept.
    while (entry->events.size() > limit_) entry->events.pop_front();
}

std::chrono::seconds RateLimiter::RetryAfter(const std::string& key) {
    std::lock_guard lock(mutex_);
    const Time now = clock_();
    const Entry* entry = Fresh(key, now);
    return entry == nullptr ? std::chrono::seconds(0) : Wait(*entry, now);
}

std::size_t RateLimiter::keys() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace glimmer
