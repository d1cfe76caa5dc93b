/*
 * Implements the one-time link rules declared alongside: NewLinkToken makes a random token,
 * ParseLinkToken accepts only that exact spelling, and LinkTokenHash gives what the SQL constants
 * store and look up. Times become fixed-width UTC text, so the SQL compares expiry as plain
 * strings. The SQL claims a link and marks it used in one statement, and purges dead rows.
 */
#include "LinkTokens.h"

#include <ctime>

#include "Random.h"

namespace glimmer {

const char* const kOrderLinksSchema = R"(
CREATE TABLE IF NOT EXISTS order_links (
    token_hash BLOB PRIMARY KEY,
    account_id INTEGER NOT NULL,
    expires    TEXT NOT NULL,
    used       INTEGER NOT NULL DEFAULT 0
);
)";

const char* const kInsertOrderLink =
    "INSERT INTO order_links(token_hash, account_id, expires) VALUES (?1, ?2, ?3)";

const char* const kUseOrderLink =
    "UPDATE order_links SET used = 1 WHERE token_hash = ?1 AND used = 0 AND expires > ?2 "
    "RETURNING account_id";

const char* const kPurgeOrderLinks = "DELETE FROM order_links WHERE used = 1 OR expires <= ?1";

std::string NewLinkToken() {
    return RandomHex(16);
}

std::optional<std::string> ParseLinkToken(std::string_view text) {
    // 32 is the 16 random bytes of NewLinkToken at two hex digits each; any other length cannot be
    // a token that was issued.
    if (text.size() != 32) return std::nullopt;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return std::string(text);
}

Sha256::Digest LinkTokenHash(std::string_view token) {
    return Sha256::Of(token);
}

std::string LinkTimeText(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
    // gmtime_r makes the text UTC whatever the process's time zone; the zero-padded fields make
    // string order equal to time order, so 09:05:00 sorts before 10:00:00.
    gmtime_r(&seconds, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

std::string LinkExpiryText(std::chrono::system_clock::time_point now) {
    return LinkTimeText(now + kLinkTokenLifetime);
}

std::string OrdersLink(std::string_view public_url, std::string_view token) {
    while (!public_url.empty() && public_url.back() == '/') public_url.remove_suffix(1);
    std::string link(public_url);
    link += "/orders?token=";
    link += token;
    return link;
}

}  // namespace glimmer
