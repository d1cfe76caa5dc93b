#pragma once
// One-time links to every order of an account, as mailed on request: a 128-bit random token
// in the link, only its SHA-256 in the database, single use, valid for 30 minutes. This file
// holds the rules and the SQL; it keeps nothing itself.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "Sha256.h"

namespace glimmer {

inline constexpr std::chrono::minutes kLinkTokenLifetime{30};

// 16 bytes from getrandom as 32 lower-case hex digits; throws std::system_error when the
// kernel refuses.
std::string NewLinkToken();

// The token when `text` is exactly 32 lower-case hex digits; nullopt for anything else
// (upper case, blanks, other lengths), so one token has one spelling and one hash.
std::optional<std::string> ParseLinkToken(std::string_view text);

// What the database keeps instead of the token: a leaked database opens no link.
Sha256::Digest LinkTokenHash(std::string_view token);

// A time as the database keeps it: UTC, "YYYY-MM-DD HH:MM:SS", so texts compare as times.
std::string LinkTimeText(std::chrono::system_clock::time_point time);

// When a token made at `now` stops working.
std::string LinkExpiryText(std::chrono::system_clock::time_point now);

// The link of a mail: `public_url` (the configured base, never the request's Host header,
// so nobody can have the service mail a link to a host of theirs) with any trailing '/'
// removed, then "/orders?token=" and the token.
std::string OrdersLink(std::string_view public_url, std::string_view token);

// The table of issued links:
//   token_hash  LinkTokenHash of the token (32 bytes)
//   account_id  the account whose orders the link shows
//   expires     LinkExpiryText of the time it was made
//   used        1 once the link has been opened
extern const char* const kOrderLinksSchema;

// Adds a link: ?1 token_hash, ?2 account_id, ?3 expires.
extern const char* const kInsertOrderLink;

// Uses a link up: ?1 token_hash, ?2 LinkTimeText(now). Returns one row (account_id) when the
// link was unused and unexpired, and marks it used in the same statement, so two requests
// with one token cannot both succeed; no row otherwise.
extern const char* const kUseOrderLink;

// Removes links that were used or have expired: ?1 LinkTimeText(now). Neither can be opened
// any more, so nothing is lost; run it when a link is added to keep the table small.
extern const char* const kPurgeOrderLinks;

}  // namespace glimmer
