/*
 * Checks link tokens from making to use: NewLinkToken and ParseLinkToken fix one text form,
 * LinkTokenHash gives the digest that is stored, and the time and link helpers give the expiry and
 * URL text. A fixture then runs the header's SQL on an in-memory SQLite database, so insert, use
 * and purge are checked together. Only the token's hash reaches the table, and a use returns the
 * account id at most once and only before expiry.
 */
#include "LinkTokens.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <set>

#include "Hex.h"

namespace {

using namespace glimmer;
using namespace std::chrono_literals;

// Each token is 32 characters (128 bits as hex) and parses back to itself. 1000 distinct tokens
// that together use all 16 digits show the output is neither fixed nor missing any digit.
TEST(LinkTokens, NewTokensAre128RandomBitsInLowerCaseHex) {
    std::set<std::string> tokens;
    std::set<char> digits;
    for (int i = 0; i < 1000; ++i) {
        const std::string token = NewLinkToken();
        ASSERT_EQ(token.size(), 32u) << token;
        ASSERT_EQ(ParseLinkToken(token), token);
        tokens.insert(token);
        digits.insert(token.begin(), token.end());
    }
    EXPECT_EQ(tokens.size(), 1000u);
    EXPECT_EQ(digits.size(), 16u);
}

// Only exactly 32 lower-case hex characters parse. Upper case, one character short or long, a
// non-hex letter, a leading space, an embedded NUL byte, a percent sign and the empty string all
// give nothing.
TEST(LinkTokens, OnlyOneSpellingIsAccepted) {
    const std::string good = "00112233445566778899aabbccddeeff";
    EXPECT_EQ(ParseLinkToken(good), good);
    for (const std::string& bad : {
             std::string("00112233445566778899AABBCCDDEEFF"),
             std::string("00112233445566778899aabbccddeef"),
             std::string("00112233445566778899aabbccddeeff0"),
             std::string("00112233445566778899aabbccddeefg"),
             std::string(" 0112233445566778899aabbccddeeff"),
             std::string("00112233445566778899aabbccddeef\0", 32),
             std::string("0011223344556677%899aabbccddeeff"),
             std::string(""),
         }) {
        EXPECT_FALSE(ParseLinkToken(bad)) << ::testing::PrintToString(bad);
    }
}

// The same digest appears, upper-cased by SQL hex(), as the stored token_hash in
// OnlyTheHashIsStoredAndItIsUnique.
TEST(LinkTokens, HashIsSha256OfTheToken) {
    EXPECT_EQ(Hex(LinkTokenHash("00112233445566778899aabbccddeeff")),
              "5947d7c33d783f94b3b4c1a96ebc8991ed28f1b069b71e03376cba8caa98a720");
}

// Times are written as fixed-width "YYYY-MM-DD HH:MM:SS" from the epoch second, and expiry is now
// plus 30 minutes. For example, 2024-02-29 23:45:00 plus 30 minutes gives 2024-03-01 00:15:00.
TEST(LinkTokens, TimesAndExpiry) {
    EXPECT_EQ(kLinkTokenLifetime, 30min);
    struct Case {
        std::time_t now;
        const char* text;
        const char* expires;
    } const kCases[] = {
        {1714647000, "2024-05-02 10:50:00", "2024-05-02 11:20:00"},
        // Across the end of a day, of a leap February and of a year.
        {1709250300, "2024-02-29 23:45:00", "2024-03-01 00:15:00"},
        {1767225599, "2025-12-31 23:59:59", "2026-01-01 00:29:59"},
    };
    for (const Case& c : kCases) {
        const auto now = std::chrono::system_clock::from_time_t(c.now);
        EXPECT_EQ(LinkTimeText(now), c.text);
        EXPECT_EQ(LinkExpiryText(now), c.expires);
    }
}

TEST(LinkTokens, LinkStartsWithTheConfiguredBase) {
    struct Case {
        const char* base;
        const char* link;
    } const kCases[] = {
        {"https://prints.example", "https://prints.example/orders?token=ab"},
        {"https://prints.example/", "https://prints.example/orders?token=ab"},
        {"https://shop.example/prints//", "https://shop.example/prints/orders?token=ab"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/orders?token=ab"},
    };
    for (const Case& c : kCases) EXPECT_EQ(OrdersLink(c.base, "ab"), c.link) << c.base;
}

// The statements of LinkTokens.h on an in-memory database, as the store will run them.
class OrderLinksSql : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
        // Twice: the schema is run at every start.
        for (int i = 0; i < 2; ++i) {
            // The schema must succeed when run on tables that already exist.
            ASSERT_EQ(sqlite3_exec(db_, kOrderLinksSchema, nullptr, nullptr, nullptr), SQLITE_OK)
                << sqlite3_errmsg(db_);
        }
    }
    void TearDown() override { sqlite3_close(db_); }

    sqlite3_stmt* Prepare(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db_);
        return statement;
    }

    void BindHash(sqlite3_stmt* statement, const std::string& token) {
        const Sha256::Digest hash = LinkTokenHash(token);
        // The digest is a local value, so SQLITE_TRANSIENT makes SQLite copy it before the binding
        // outlives it.
        sqlite3_bind_blob(statement, 1, hash.data(), static_cast<int>(hash.size()),
                          SQLITE_TRANSIENT);
    }

    // Returns sqlite3_step's status: SQLITE_DONE for a new row, or SQLITE_CONSTRAINT when the hash
    // is already stored.
    int Insert(const std::string& token, std::int64_t account, const std::string& expires) {
        sqlite3_stmt* statement = Prepare(kInsertOrderLink);
        BindHash(statement, token);
        sqlite3_bind_int64(statement, 2, account);
        sqlite3_bind_text(statement, 3, expires.c_str(), -1, SQLITE_TRANSIENT);
        const int status = sqlite3_step(statement);
        sqlite3_finalize(statement);
        return status;
    }

    // The account id of the row that kUseOrderLink hands back for this hash at time `now`, or
    // nullopt when no row comes back.
    std::optional<std::int64_t> Use(const std::string& token, const std::string& now) {
        sqlite3_stmt* statement = Prepare(kUseOrderLink);
        BindHash(statement, token);
        sqlite3_bind_text(statement, 2, now.c_str(), -1, SQLITE_TRANSIENT);
        std::optional<std::int64_t> account;
        if (sqlite3_step(statement) == SQLITE_ROW) account = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        return account;
    }

    std::int64_t Rows() {
        sqlite3_stmt* statement = Prepare("SELECT count(*) FROM order_links");
        sqlite3_step(statement);
        const std::int64_t rows = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        return rows;
    }

    sqlite3* db_ = nullptr;
};

TEST_F(OrderLinksSql, ALinkOpensOnceBeforeItExpires) {
    const auto made = std::chrono::system_clock::from_time_t(1714647000);
    const std::string token = NewLinkToken();
    ASSERT_EQ(Insert(token, 42, LinkExpiryText(made)), SQLITE_DONE);
    // A token that was never inserted opens nothing.
    EXPECT_EQ(Use(NewLinkToken(), LinkTimeText(made)), std::nullopt);
    EXPECT_EQ(Use(token, LinkTimeText(made + 29min + 59s)), 42);
    // A second use fails even at an earlier time, so the first use spends the link.
    EXPECT_EQ(Use(token, LinkTimeText(made + 1min)), std::nullopt);
}

TEST_F(OrderLinksSql, AnExpiredLinkOpensNothing) {
    const auto made = std::chrono::system_clock::from_time_t(1714647000);
    const std::string token = NewLinkToken();
    ASSERT_EQ(Insert(token, 42, LinkExpiryText(made)), SQLITE_DONE);
    // At exactly the expiry text the link is already closed, so expiry is exclusive. The
    // comparison is on the fixed-width text.
    EXPECT_EQ(Use(token, LinkTimeText(made + 30min)), std::nullopt);
    EXPECT_EQ(Use(token, LinkTimeText(made + 24h)), std::nullopt);
}

TEST_F(OrderLinksSql, OnlyTheHashIsStoredAndItIsUnique) {
    const std::string token = "00112233445566778899aabbccddeeff";
    ASSERT_EQ(Insert(token, 1, "2024-05-02 11:20:00"), SQLITE_DONE);
    // A second row with the same hash is refused, whatever account it names.
    EXPECT_EQ(Insert(token, 2, "2024-05-02 11:20:00"), SQLITE_CONSTRAINT);
    sqlite3_stmt* statement = Prepare("SELECT hex(token_hash), used FROM order_links");
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))),
              "5947D7C33D783F94B3B4C1A96EBC8991ED28F1B069B71E03376CBA8CAA98A720");
    // A new link starts out unused.
    EXPECT_EQ(sqlite3_column_int(statement, 1), 0);
    sqlite3_finalize(statement);
}

TEST_F(OrderLinksSql, PurgeRemovesOnlyWhatCannotOpenAnyMore) {
    const auto now = std::chrono::system_clock::from_time_t(1714647000);
    const std::string used = NewLinkToken();
    const std::string expired = NewLinkToken();
    const std::string live = NewLinkToken();
    ASSERT_EQ(Insert(used, 1, LinkExpiryText(now)), SQLITE_DONE);
    // The expiry is 31 minutes before now plus the 30-minute lifetime, so it is one minute in the
    // past.
    ASSERT_EQ(Insert(expired, 2, LinkExpiryText(now - 31min)), SQLITE_DONE);
    ASSERT_EQ(Insert(live, 3, LinkExpiryText(now)), SQLITE_DONE);
    ASSERT_EQ(Use(used, LinkTimeText(now)), 1);
    sqlite3_stmt* purge = Prepare(kPurgeOrderLinks);
    const std::string now_text = LinkTimeText(now);
    sqlite3_bind_text(purge, 1, now_text.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(purge), SQLITE_DONE);
    sqlite3_finalize(purge);
    // The used and the expired rows are gone; the live one stays and can still be opened.
    EXPECT_EQ(Rows(), 1);
    EXPECT_EQ(Use(live, LinkTimeText(now)), 3);
}

}  // namespace
