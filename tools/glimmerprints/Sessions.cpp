/*
 * Keeps every session in one map from id to its grants, expiry and opening number, behind one
 * mutex that Open and Grants each hold for their whole run. Open either adds a grant to a live
 * session or makes room and inserts a session under a fresh random id. Grants reads a session and
 * erases it only when it is found expired. CookieValue and SessionCookie read and build the cookie
 * text that carries the id.
 */
#include "Sessions.h"

#include <algorithm>
#include <tuple>

#include "Random.h"

namespace glimmer {

Sessions::Sessions(std::size_t max_sessions, std::chrono::seconds lifetime, std::size_t max_grants)
    : max_sessions_(max_sessions), lifetime_(lifetime), max_grants_(max_grants) {}

// Called only from Open with mutex_ held; erase returns the next iterator, so the loop advances
// whether or not it erased.
void Sessions::DropExpired(Clock::time_point now) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        it = it->second.expires <= now ? sessions_.erase(it) : std::next(it);
    }
}

std::string Sessions::Open(std::string_view id, const Grant& grant, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // An expired session counts as absent, so a stale id gets a new session rather than being
    // revived.
    if (auto it = sessions_.find(id); it != sessions_.end() && it->second.expires > now) {
        std::vector<Grant>& grants = it->second.grants;
        // Keeps the list at max_grants_: with the default 32, a 33rd grant pushes out the first
        // one added.
        if (grants.size() >= max_grants_) grants.erase(grants.begin());
        grants.push_back(grant);
        return it->first;
    }
    // Expired sessions are dropped first; only if the map is still full are live ones evicted
    // below.
    if (sessions_.size() >= max_sessions_) DropExpired(now);
    while (sessions_.size() >= max_sessions_) {
        // Picks the earliest expiry, ties going to the lower opening number, so with one shared
        // lifetime the session opened first goes.
        auto oldest =
            std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
                return std::tie(a.second.expires, a.second.opened) <
                       std::tie(b.second.expires, b.second.opened);
            });
        sessions_.erase(oldest);
    }
    // A new id is always drawn, even when `id` named an expired session still in the map.
    std::string fresh = RandomHex(16);
    sessions_.emplace(fresh, Session{{grant}, now + lifetime_, ++opened_});
    return fresh;
}

std::vector<Grant> Sessions::Grants(std::string_view id, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return {};
    if (it->second.expires <= now) {
        sessions_.erase(it);
        return {};
    }
    return it->second.grants;
}

// Splits on ';', trims spaces before each pair and after its value, and returns the first exact
// name match; "a=1; glimmerprints_session=ab " gives "ab". A pair with no '=' is skipped, and the
// result points into `header`.
std::string_view CookieValue(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const std::size_t semicolon = header.find(';');
        std::string_view pair = header.substr(0, semicolon);
        header =
            semicolon == std::string_view::npos ? std::string_view() : header.substr(semicolon + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
            std::string_view value = pair.substr(eq + 1);
            while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
            return value;
        }
    }
    return {};
}

std::string SessionCookie(std::string_view id, std::chrono::seconds lifetime, bool secure) {
    std::string cookie = std::string(kSessionCookie) + "=" + std::string(id) +
                         "; Max-Age=" + std::to_string(lifetime.count()) +
                         "; HttpOnly; SameSite=Strict";
    if (secure) cookie += "; Secure";
    return cookie;
}

}  // namespace glimmer
