#pragma once
// The sessions that let a page's pictures and thumbnails load without the password in their
// addresses. The account page (and the page of a one-time link) opens one, or adds its grant
// to the one the browser holds, and sets its id in a cookie; /picture and /thumbnail then
// take the cookie. Kept in memory only: a restart ends every session, and the page opened
// again with its own address starts a new one. Safe to call from several threads at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrderStore.h"

namespace glimmer {

inline constexpr const char* kSessionCookie = "glimmerprints_session";

class Sessions {
public:
    using Clock = std::chrono::steady_clock;

    // At most `max_sessions` at once (the oldest go first) of `lifetime` each, and at most
    // `max_grants` grants in one (the oldest go first).
    Sessions(std::size_t max_sessions, std::chrono::seconds lifetime, std::size_t max_grants = 32);

    // Adds `grant` to the live session `id`, or opens a new one when `id` names none; returns
    // the session's id (32 hex digits, 128 random bits). A session keeps the lifetime it began
    // with.
    std::string Open(std::string_view id, const Grant& grant, Clock::time_point now = Clock::now());

    // The grants of the live session `id`; empty for an unknown or expired one.
    std::vector<Grant> Grants(std::string_view id, Clock::time_point now = Clock::now());

    std::chrono::seconds lifetime() const { return lifetime_; }

private:
    struct Session {
        std::vector<Grant> grants;
        Clock::time_point expires;
        std::uint64_t opened = 0;  // the order of opening: of two that expire together, the
                                   // one opened first is the older
    };
    void DropExpired(Clock::time_point now);

    const std::size_t max_sessions_;
    const std::chrono::seconds lifetime_;
    const std::size_t max_grants_;
    std::mutex mutex_;
    std::map<std::string, Session, std::less<>> sessions_;
    std::uint64_t opened_ = 0;
};

// The value of the cookie `name` in a Cookie header value; empty when absent.
std::string_view CookieValue(std::string_view cookie_header, std::string_view name);

// The Set-Cookie value for session `id`: HttpOnly, SameSite=Strict, Max-Age of `lifetime`,
// no Path (so the cookie belongs to the folder of the page, which under a proxy's sub-path is
// that sub-path), and Secure when the page came over TLS.
std::string SessionCookie(std::string_view id, std::chrono::seconds lifetime, bool secure);

}  // namespace glimmer
