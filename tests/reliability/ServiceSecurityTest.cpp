// The print service attacked over raw HTTP, as a stranger on the network would: the
// glimmerprints program on a fresh data folder with two accounts, one table of requests per
// kind of attack. Credentials that do not fit, another account's pictures and guessed ids
// show nothing; stored texts come back escaped; client file names never become paths; limits
// refuse with 413 and store nothing; slow and oversized requests are cut off without the
// service's memory following them. Each case adds a row to $PV_RELIABILITY_TABLE when set.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "AccountPage.h"
#include "Query.h"
#include "ServiceSupport.h"
#include "Table.h"

namespace {

using namespace svctest;
using gptest::Answer;
using gptest::Picture;

constexpr std::size_t kMaxBody = 1 << 20;  // the fixture's --max-body
// Going by the part count worked below, an order takes 2 + 3 * pictures parts, so 50 parts hold at
// most 16 pictures: (50 - 2) / 3 = 16.
constexpr int kMaxParts = 50;              // and --max-parts

// A GET as a plain client sends it: the target exactly as given, nothing encoded; from the
// loopback address `source` when one is given.
std::optional<Answer> RawGet(int port, const std::string& target, const std::string& source = {}) {
    // A non-empty `source` makes the request come from that loopback address, so the service sees
    // a separate client; empty leaves the client's own choice.
    Client client(port, std::chrono::seconds(10), source);
    // Connection: close has the service end the connection after its answer, so ReadToClose
    // returns the whole answer; a failed send gives nullopt, which every caller turns into an
    // ASSERT.
    if (!client.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
        return std::nullopt;
    // The parsed answer, or nullopt when the bytes read do not parse, is passed on unchanged.
    return gptest::ParseAnswer(client.ReadToClose());
}

// Only the two credentials are percent-encoded, so an address with '@' or a password with any byte
// arrives as it was; the path and whatever callers append, such as "&id=7", go out raw.
std::string Target(const std::string& path, const std::string& username,
                   const std::string& password) {
    return path + "?username=" + glimmer::PercentEncode(username) +
           "&password=" + glimmer::PercentEncode(password);
}

// What a test knows of one account. Place pushes `passwords` and `orders` together, so the i-th
// password is the answer to the i-th order sent; the id lists are filled afterwards from the
// stored data.
struct Account {
    std::string email;
    std::vector<std::string> passwords;  // one per order
    std::vector<SentOrder> orders;
    // Every id of the account across all its orders, flattened in the same sequence as
    // `ids_by_order`.
    std::vector<std::int64_t> picture_ids;
    std::vector<std::vector<std::int64_t>> ids_by_order;  // picture_ids, order by order
};

// Each test gets a fresh temporary root and a service started on its data folder in SetUp, already
// holding three orders: two of Ann's and, between them, one of Bob's.
class ServiceSecurity : public ::testing::Test {
protected:
    // Declared before `data` and `work` because members are built in declaration order and both
    // paths are made from its path.
    gptest::TempDir temp;
    fs::path data = temp.path() / "data";
    // The service's current folder, deep enough that relative names stay inside `temp`.
    fs::path work = temp.path() / "work" / "a" / "b";
    // Started in SetUp, once `work` exists; port() reads through it, so nothing may call port()
    // before SetUp.
    std::unique_ptr<ServiceProcess> service;
    // Only the address is set here; Place fills passwords and orders, and the loop at the end of
    // SetUp fills the ids.
    Account ann{"ann@example.com", {}, {}, {}, {}};
    Account bob{"bob@example.com", {}, {}, {}, {}};

    void SetUp() override {
        fs::create_directories(work);
        // The one-second read timeout is what SlowClientsAreCutOffByTheTimeouts measures against;
        // the body and part limits are the constants above, so the limit tests can build requests
        // just inside and just over them.
        service = std::make_unique<ServiceProcess>(
            data,
            std::vector<std::string>{"--max-body", std::to_string(kMaxBody), "--max-parts",
                                     std::to_string(kMaxParts), "--read-timeout", "1",
                                     "--write-timeout", "5"},
            work);
        // Interleaved, so that each account's picture ids have the other's as neighbours.
        Place(ann, {{"ann-beach.jpg", "4x6", "2", gptest::JpegBytes(40000, 1)},
                    {"ann-dog.png", "5x7", "1", gptest::PngBytes(30000, 2)}});
        // Bob's order is placed between Ann's two, so his ids fall between hers.
        Place(bob, {{"bob-secret.jpg", "4x6", "1", gptest::JpegBytes(35000, 3)},
                    {"bob-private.png", "8x10", "3", gptest::PngBytes(25000, 4)}});
        Place(ann, {{"ann-garden.jpg", "10x15", "1", gptest::JpegBytes(20000, 5)}});
        // Ids come from the data folder, not from the answers, matched to an account by address;
        // each account's orders appear in the sequence StoredOrders lists them, one inner list per
        // order.
        for (Account* account : {&ann, &bob}) {
            for (const StoredOrder& order : StoredOrders(data)) {
                if (order.row.email != account->email) continue;
                account->ids_by_order.emplace_back();
                for (const StoredPicture& picture : order.pictures) {
                    account->picture_ids.push_back(picture.row.id);
                    account->ids_by_order.back().push_back(picture.row.id);
                }
            }
        }
        // Three of Ann's pictures in two orders and two of Bob's in one; the tests index
        // picture_ids and ids_by_order on exactly these counts.
        ASSERT_EQ(ann.picture_ids.size(), 3u);
        ASSERT_EQ(bob.picture_ids.size(), 2u);
        ASSERT_EQ(ann.ids_by_order.size(), 2u);
    }

    int port() const { return service->port(); }

    // Sends one order as a multipart body; a 200 answer's body is that order's password, which the
    // tests later use to open only that order.
    void Place(Account& account, std::vector<Picture> pictures) {
        SentOrder order{account.email, std::move(pictures)};
        auto answer =
            Deliver(port(), gptest::BuildBody(gptest::OrderParts(order.email, order.pictures)));
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 200) << answer->body;
        account.passwords.push_back(answer->body);
        account.orders.push_back(std::move(order));
    }

    // Failure text when the answer shows anything of either account: an address, a file
    // name, a picture address or picture bytes; empty when it shows nothing.
    std::string Leak(const Answer& answer) const {
        // Any image content type is a leak, whatever the bytes are.
        if (answer.headers.count("content-type") &&
            answer.headers.at("content-type").rfind("image/", 0) == 0) {
            return "an image answer";
        }
        for (const Account* account : {&ann, &bob}) {
            // Checks addresses, file names and a 32-byte slice from offset 100 of each picture, so
            // raw picture bytes in a body show even without an image header; every picture placed
            // in SetUp is thousands of bytes, so the slice lies inside each.
            if (answer.body.find(account->email) != std::string::npos) return account->email;
            for (const SentOrder& order : account->orders) {
                for (const Picture& picture : order.pictures) {
                    if (answer.body.find(picture.file_name) != std::string::npos)
                        return picture.file_name;
                    if (answer.body.find(picture.content.substr(100, 32)) != std::string::npos)
                        return "bytes of " + picture.file_name;
                }
            }
        }
        // A link to the picture or thumbnail endpoint counts as well, even when no name is shown.
        if (answer.body.find("picture?") != std::string::npos) return "a picture address";
        if (answer.body.find("thumbnail?") != std::string::npos) return "a thumbnail address";
        // Empty means nothing was found; callers compare with "" and count a case only when this
        // is empty.
        return {};
    }

    // The orders in the data folder, for before/after comparisons.
    std::size_t OrderCount() const { return StoredOrders(data).size(); }
};

// --- credentials -------------------------------------------------------------------------

TEST_F(ServiceSecurity, CredentialsThatDoNotFitShowNothing) {
    // Ann's first password, the one that opens the order with ann-beach.jpg.
    const std::string& own = ann.passwords[0];
    std::string flipped = own;
    // Always changes the first character: 'A' becomes 'B', anything else becomes 'A'.
    flipped[0] = flipped[0] == 'A' ? 'B' : 'A';
    std::string other_case = own;
    // Swaps the case of each letter and leaves digits and symbols; the unsigned char cast keeps
    // isupper defined for bytes above 127.
    for (char& c : other_case) {
        c = std::isupper(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c))
                                                        : static_cast<char>(std::toupper(c));
    }
    struct Case {
        std::string what;
        std::string query;  // after the path
    };
    // Seventeen cases sent to all three paths make 51 requests; the last two repeat a parameter
    // with one right copy, which must still be refused.
    const std::vector<Case> kCases = {
        {"no credentials", ""},
        {"no password", "?username=ann@example.com"},
        {"no user name", "?password=" + own},
        {"empty password", "?username=ann@example.com&password="},
        {"made-up password", "?username=ann@example.com&password=Zq3Zq3Zq3Zq3Zq3Zq3Zq3"},
        {"other account's password", "?username=ann@example.com&password=" + bob.passwords[0]},
        {"own password, other account", "?username=bob@example.com&password=" + own},
        {"one character changed", "?username=ann@example.com&password=" + flipped},
        {"one character short", "?username=ann@example.com&password=" + own.substr(1)},
        {"one character more", "?username=ann@example.com&password=" + own + "x"},
        {"NUL after the password", "?username=ann@example.com&password=" + own + "%00"},
        {"password in the other letter case", "?username=ann@example.com&password=" + other_case},
        {"unknown account", "?username=nobody@example.com&password=" + own},
        {"SQL in both", "?username=%27%20OR%20%271%27%3D%271&password=%27%20OR%20%271%27%3D%271"},
        {"wildcard user name", "?username=%25&password=" + own},
        {"first password wrong", "?username=ann@example.com&password=wrong&password=" + own},
        {"first user name wrong",
         "?username=bob@example.com&username=ann@example.com&password=" + own},
    };
    int refused = 0;
    int tried = 0;
    for (const char* path : {"/glimmerprints.php", "/picture", "/thumbnail"}) {
        for (const Case& c : kCases) {
            std::string target = path + c.query;
            // /picture and /thumbnail also need an id; Ann's own first picture is used, so right
            // credentials would open it and only the credentials decide. An empty query gets
            // "?id=", any other "&id=".
            if (std::string(path) != "/glimmerprints.php") {
                target += (c.query.empty() ? "?id=" : "&id=") + std::to_string(ann.picture_ids[0]);
            }
            ++tried;
            // Each from an address of its own, so that none is held off for the ones before
            // (WrongGuessesAreHeldOff).
            auto answer = RawGet(port(), target, "127.0.1." + std::to_string(tried));
            ASSERT_TRUE(answer) << target;
            EXPECT_EQ(answer->status, 403) << c.what << ": " << target;
            EXPECT_EQ(Leak(*answer), "") << c.what << ": " << target;
            // Refusals must not be cached either; operator[] gives an empty value when the header
            // is missing, which fails the check.
            EXPECT_EQ(answer->headers["cache-control"], "no-store") << target;
            // A case counts only when both the status and the Leak check pass; the tally goes into
            // the reliability row.
            refused += answer->status == 403 && Leak(*answer).empty();
        }
    }
    // The same requests with the right credentials do open: the refusals are not an accident.
    auto page = RawGet(port(), Target("/glimmerprints.php", ann.email, own));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("ann-beach.jpg"), std::string::npos);
    // The last argument marks the row failed when any of the requests fell short.
    reliability::AddTableRow("security", "wrong_credentials", tried,
                             std::to_string(refused) + " of " + std::to_string(tried) +
                                 " refused with 403 showing no names or picture bytes",
                             refused != tried);
}

// Guessing passwords from one address: after 20 wrong ones within 10 minutes, every request
// with credentials from it gets 429 and Retry-After, the right password too; another client
// is not held off.
TEST_F(ServiceSecurity, WrongGuessesAreHeldOff) {
    const std::string own = ann.passwords[0];
    const std::string id = "&id=" + std::to_string(ann.picture_ids[0]);
    int tried = 0;
    int right = 0;
    // Twenty wrong guesses from the default source; each is "guessN" followed by the password
    // without its first five characters, so none equals the password and each differs from the
    // others.
    for (int guess = 0; guess < 20; ++guess) {
        ++tried;
        auto answer = RawGet(port(), Target("/glimmerprints.php", ann.email,
                                            "guess" + std::to_string(guess) + own.substr(5)));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 403) << guess;
        right += answer->status == 403;
    }
    // After the twentieth wrong guess, a further wrong one and the right password on each of the
    // three paths must all be held off from this address.
    const std::string held[] = {
        Target("/glimmerprints.php", ann.email, "guess-21"),
        Target("/glimmerprints.php", ann.email, own),
        Target("/picture", ann.email, own) + id,
        Target("/thumbnail", ann.email, own) + id,
    };
    for (const std::string& target : held) {
        ++tried;
        auto answer = RawGet(port(), target);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 429) << target;
        // Headers are looked up by lower-case name; a missing header reads as empty and fails
        // `fits`.
        const std::string retry =
            answer->headers.count("retry-after") ? answer->headers["retry-after"] : "";
        // Whole seconds from 1 to 600, the ten-minute window; the digit check runs first, so a
        // non-numeric value fails instead of reaching stoi.
        const bool fits = !retry.empty() &&
                          retry.find_first_not_of("0123456789") == std::string::npos &&
                          std::stoi(retry) >= 1 && std::stoi(retry) <= 600;
        EXPECT_TRUE(fits) << "Retry-After: " << retry;
        EXPECT_EQ(Leak(*answer), "") << target;
        right += answer->status == 429 && fits && Leak(*answer).empty();
    }
    ++tried;
    // The same account and the right password from another loopback address still get in, so the
    // hold applies to the source address. In all, 20 + 4 + 1 = 25 requests.
    auto other = RawGet(port(), Target("/glimmerprints.php", ann.email, own), "127.0.0.2");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);
    right += other->status == 200;
    reliability::AddTableRow("security", "password_guessing", tried,
                             std::to_string(right) + " of " + std::to_string(tried) +
                                 " right: 20 wrong guesses 403, then 429 with Retry-After even "
                                 "for the right password; another client served",
                             right != tried);
}

TEST_F(ServiceSecurity, AnotherAccountsPicturesStayHidden) {
    int tried = 0;
    int refused = 0;
    // Asks for each of the owner's pictures on both paths with the asker's credentials and expects
    // 404, the status GuessedIdsShowNothing expects for ids that match nothing.
    auto check = [&](const Account& owner, const Account& asker, const std::string& password) {
        for (const char* path : {"/picture", "/thumbnail"}) {
            for (std::int64_t id : owner.picture_ids) {
                ++tried;
                auto answer = RawGet(
                    port(), Target(path, asker.email, password) + "&id=" + std::to_string(id));
                ASSERT_TRUE(answer);
                EXPECT_EQ(answer->status, 404) << asker.email << " asked for " << path << id;
                EXPECT_EQ(Leak(*answer), "") << asker.email << " asked for " << path << id;
                refused += answer->status == 404 && Leak(*answer).empty();
            }
        }
    };
    // Bob asks for Ann's three pictures (6 requests), then Ann, with each of her two passwords,
    // asks for Bob's two (8 requests).
    check(ann, bob, bob.passwords[0]);
    for (const std::string& password : ann.passwords) check(bob, ann, password);
    // Each of Ann's passwords opens its own order: her other order's pictures stay hidden too,
    // and the page lists the one order.
    for (std::size_t own = 0; own < ann.passwords.size(); ++own) {
        const std::string& password = ann.passwords[own];
        // With two orders, the first password asks for the second order's one picture and the
        // second asks for the first order's two, on both paths; with the two pages, 8 more
        // requests make 22 in all.
        for (std::size_t other = 0; other < ann.ids_by_order.size(); ++other) {
            if (other == own) continue;
            for (const char* path : {"/picture", "/thumbnail"}) {
                for (std::int64_t id : ann.ids_by_order[other]) {
                    ++tried;
                    auto answer = RawGet(
                        port(), Target(path, ann.email, password) + "&id=" + std::to_string(id));
                    ASSERT_TRUE(answer);
                    EXPECT_EQ(answer->status, 404) << "order " << own << " asked for " << id;
                    EXPECT_EQ(Leak(*answer), "");
                    refused += answer->status == 404 && Leak(*answer).empty();
                }
            }
        }
        ++tried;
        auto page = RawGet(port(), Target("/glimmerprints.php", ann.email, password));
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
        // Any "bob" on the page, more than one order section, or a thumbnail count other than this
        // order's picture count fails the page.
        const bool clean =
            page->body.find("bob") == std::string::npos &&
            gptest::CountOf(page->body, "<section class=\"order\">") == 1 &&
            gptest::CountOf(page->body, "<img src=\"thumbnail?") == ann.ids_by_order[own].size();
        EXPECT_TRUE(clean) << page->body;
        refused += clean;
    }
    // Each owner does get their own pictures, byte for byte.
    for (std::size_t i = 0; i < bob.picture_ids.size(); ++i) {
        auto answer = RawGet(port(), Target("/picture", bob.email, bob.passwords[0]) +
                                         "&id=" + std::to_string(bob.picture_ids[i]));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body, bob.orders[0].pictures[i].content);
    }
    reliability::AddTableRow("security", "other_account_pictures", tried,
                             std::to_string(refused) + " of " + std::to_string(tried) +
                                 " hidden (404, no bytes; pages list only their own order)",
                             refused != tried);
}

// Every probe uses Ann's second password, whose order holds only ann-garden.jpg.
TEST_F(ServiceSecurity, GuessedIdsShowNothing) {
    std::int64_t highest = 0;
    for (const Account* account : {&ann, &bob}) {
        for (std::int64_t id : account->picture_ids) highest = std::max(highest, id);
    }
    // Ids past the highest stored one, at and past the signed 64-bit limit, far beyond it, in
    // other notations, signed, padded, with a NUL, or no number at all; each must give 404 rather
    // than parse to some stored picture.
    std::vector<std::string> ids = {"0",
                                    "-1",
                                    "-" + std::to_string(ann.picture_ids[0]),
                                    std::to_string(highest + 1),
                                    std::to_string(highest + 1000),
                                    "9223372036854775807",
                                    "9223372036854775808",
                                    "18446744073709551617",
                                    "99999999999999999999999",
                                    "1e3",
                                    "0x1",
                                    "+" + std::to_string(ann.picture_ids[0]),
                                    "%20" + std::to_string(ann.picture_ids[0]),
                                    std::to_string(ann.picture_ids[0]) + "%00",
                                    "1;2",
                                    "",
                                    "id"};
    // Bob's pictures, each a neighbour of one of Ann's.
    for (std::int64_t id : bob.picture_ids) ids.push_back(std::to_string(id));
    // Seventeen fixed ids plus Bob's two, on both paths, make 38 requests; the request with no id
    // and the page bring the total to 40.
    int tried = 0;
    int refused = 0;
    for (const char* path : {"/picture", "/thumbnail"}) {
        for (const std::string& id : ids) {
            ++tried;
            auto answer = RawGet(port(), Target(path, ann.email, ann.passwords[1]) + "&id=" + id);
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, 404) << path << " id=" << id;
            EXPECT_EQ(Leak(*answer), "") << path << " id=" << id;
            refused += answer->status == 404 && Leak(*answer).empty();
        }
    }
    ++tried;  // no id at all
    // A missing id parameter must also give 404.
    auto none = RawGet(port(), Target("/picture", ann.email, ann.passwords[1]));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 404);
    refused += none->status == 404 && Leak(*none).empty();
    // Extra parameters naming Bob's order or pictures, or Ann's other order, change nothing
    // on the page of Ann's first order.
    ++tried;
    // Parameters the page does not take, naming Bob's picture and other orders, and a second
    // username after the real one; the page must still be Ann's first order only, showing beach
    // and not garden.
    auto page = RawGet(port(), Target("/glimmerprints.php", ann.email, ann.passwords[0]) +
                                   "&id=" + std::to_string(bob.picture_ids[0]) +
                                   "&order=2&order=3&account=2&username=bob@example.com");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    const bool own_only = page->body.find("bob") == std::string::npos &&
                          page->body.find("ann-beach.jpg") != std::string::npos &&
                          page->body.find("ann-garden.jpg") == std::string::npos;
    EXPECT_TRUE(own_only);
    refused += own_only;
    // Ann's own ids do open with their order's password, so the refusals above are about
    // the ids.
    for (std::size_t i = 0; i < 2; ++i) {
        auto own = RawGet(port(), Target("/picture", ann.email, ann.passwords[0]) +
                                      "&id=" + std::to_string(ann.picture_ids[i]));
        ASSERT_TRUE(own);
        EXPECT_EQ(own->status, 200);
        EXPECT_EQ(own->body, ann.orders[0].pictures[i].content);
    }
    reliability::AddTableRow("security", "guessed_ids", tried,
                             std::to_string(refused) + " of " + std::to_string(tried) +
                                 " guessed or neighbouring ids refused with 404",
                             refused != tried);
}

// --- stored texts ------------------------------------------------------------------------

TEST_F(ServiceSecurity, StoredTextsComeBackEscaped) {
    const std::string kScript = "<script>alert(1)</script>";
    const std::string kQuotes = "\"'&";
    // The address itself carries a script, both quote marks and an ampersand.
    const std::string email = "<script>alert(1)</script>\"'&@example.com";
    struct Text {
        std::string file_name;
        std::string format;
    };
    // Each text pairs a file name with a format; together they try to close elements, break out of
    // attributes in either quote, open a comment or close a table.
    const std::vector<Text> kTexts = {
        {kScript + ".jpg", kScript},
        {kQuotes + ".jpg", kQuotes},
        {"x\" onerror=\"alert(1)", "4x6' onmouseover='alert(1)"},
        {"</td></tr></table><img src=x>", "<!--"},
        {"C:\\Export\\<img src=x onerror=alert(1)>.jpg", "<u>4x6</u>"},
    };
    std::vector<Picture> pictures;
    for (std::size_t i = 0; i < kTexts.size(); ++i) {
        pictures.push_back({kTexts[i].file_name, kTexts[i].format, "1",
                            gptest::JpegBytes(3000, 70u + static_cast<unsigned>(i))});
    }
    // One order of five pictures, each a 3000-byte JPEG with its own seed.
    auto answer = Deliver(port(), gptest::BuildBody(gptest::OrderParts(email, pictures)));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    // The texts are kept as sent.
    const std::vector<StoredOrder> stored = StoredOrders(data);
    // Stored exactly once with every text unchanged, so the escaping is expected on the way out,
    // not in the data folder.
    ASSERT_EQ(TimesStored(stored, SentOrder{email, pictures}), 1);

    // The order's answer body is its password; Target percent-encodes the hostile address.
    auto page = RawGet(port(), Target("/glimmerprints.php", email, answer->body));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    int tried = 0;
    int escaped = 0;
    // `shown` is what the page shows of `raw`: all of it, or a file name's last part.
    auto expect_escaped = [&](const std::string& raw, std::string_view shown_part) {
        ++tried;
        const bool absent = page->body.find(raw) == std::string::npos &&
                            page->body.find(shown_part) == std::string::npos;
        const bool shown = page->body.find(glimmer::HtmlEscape(shown_part)) != std::string::npos;
        EXPECT_TRUE(absent) << "raw on the page: " << raw;
        EXPECT_TRUE(shown) << "not shown escaped: " << shown_part;
        escaped += absent && shown;
    };
    // Eleven checks: the address, then a file name and a format for each of the five texts.
    expect_escaped(email, email);
    for (const Text& text : kTexts) {
        expect_escaped(text.file_name, glimmer::ShownFileName(text.file_name));
        expect_escaped(text.format, text.format);
    }
    // No "<script" anywhere; '<' and '>' come back as &lt; and &gt;, the double quote as &quot;,
    // the apostrophe as &#39; and the ampersand as &amp;.
    EXPECT_EQ(page->body.find("<script"), std::string::npos);
    EXPECT_NE(page->body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(page->body.find("&quot;&#39;&amp;"), std::string::npos);
    // Five texts give five thumbnails; a name's "<img src=x>" reaching the page raw would make a
    // sixth.
    EXPECT_EQ(gptest::CountOf(page->body, "<img "), kTexts.size());  // only the thumbnails
    EXPECT_NE(page->headers["content-security-policy"].find("default-src 'none'"),
              std::string::npos);
    // The picture addresses carry neither the address nor the password: only ids.
    EXPECT_EQ(page->body.find("username="), std::string::npos);
    // Every thumbnail link begins "thumbnail?id=", and with no "username=" anywhere, the page's
    // links carry no credentials.
    EXPECT_EQ(gptest::CountOf(page->body, "src=\"thumbnail?id="), kTexts.size());
    // A refusal does not echo what was asked.
    auto refused = RawGet(port(), Target("/glimmerprints.php", email, "wrong"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->body.find("script"), std::string::npos);
    reliability::AddTableRow("security", "html_escaping", tried,
                             std::to_string(escaped) + " of " + std::to_string(tried) +
                                 " hostile texts shown only escaped, raw absent",
                             escaped != tried);
}

// --- client file names -------------------------------------------------------------------

TEST_F(ServiceSecurity, ClientFileNamesNeverBecomePaths) {
    using namespace std::string_literals;
    // A folder beside the data folder holding a file the service must leave alone; its absolute
    // path is built into the names below.
    const fs::path outside = temp.path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep") << "outside the data folder";
    std::string dotdot;
    while (dotdot.size() + 3 <= 4090) dotdot += "../";
    const std::string longest = dotdot + std::string(4096 - dotdot.size(), 'x');
    struct Name {
        std::string name;
        bool stored;  // false: refused with 400
    };
    // Traversal in both slash styles, absolute paths, the outside folder reached through enough
    // "..", encoded dots, shell syntax, control bytes (the literal is split so "\x7f" does not
    // absorb the 'c'), an embedded NUL kept by the s suffix, a 259-byte name, non-ASCII bytes with
    // a slash, and the 4096/4097 edge.
    const std::vector<Name> kNames = {
        {"../../etc/passwd", true},
        {"/etc/passwd", true},
        {"..\\..\\x", true},
        {"../../../outside/escaped", true},
        {"../../../../../../../../../../" + outside.string().substr(1) + "/keep", true},
        {outside.string() + "/absolute", true},
        {"a/../../b", true},
        {".", true},
        {"..", true},
        {"", true},
        {"~/x", true},
        {"C:\\Windows\\system32\\drivers\\etc\\hosts", true},
        {"%2e%2e%2f%2e%2e%2fx", true},
        {"$(touch pwned)`touch pwned2`", true},
        {"name\x01with\x7f"
         "controls",
         true},
        {"nul\0inside.jpg"s, true},
        {std::string(255, 'a') + ".jpg", true},
        {"\xC3\xA9t\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.jpg", true},
        {longest, true},
        {longest + "x", false},
    };
    // Each path under the temporary root with its size, compared after all the orders.
    const auto before = Tree(temp.path());
    const std::string passwd = gptest::ReadFile("/etc/passwd");
    int stored_as_text = 0;
    int refused = 0;
    int tried = 0;
    std::vector<SentOrder> accepted;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        ++tried;
        // A fresh address for each name gives each order its own password and lets TimesStored
        // find exactly this order; seeds 300 + i keep the bytes apart.
        SentOrder order{"names" + std::to_string(i) + "@example.com",
                        {{kNames[i].name, "4x6", "1",
                          gptest::JpegBytes(2000, 300u + static_cast<unsigned>(i))}}};
        auto answer =
            Deliver(port(), gptest::BuildBody(gptest::OrderParts(order.email, order.pictures)));
        ASSERT_TRUE(answer) << i;
        EXPECT_EQ(answer->status, kNames[i].stored ? 200 : 400) << i << ": " << answer->body;
        if (answer->status == 200) {
            // The name must come back stored exactly as sent, as text.
            const int times = TimesStored(StoredOrders(data), order);
            EXPECT_EQ(times, 1) << "name " << i << " not kept as text";
            stored_as_text += times == 1;
            auto page = RawGet(port(), Target("/glimmerprints.php", order.email, answer->body));
            ASSERT_TRUE(page);
            // The page shows the escaped last part of the name, as in StoredTextsComeBackEscaped.
            EXPECT_NE(page->body.find(glimmer::HtmlEscape(glimmer::ShownFileName(kNames[i].name))),
                      std::string::npos)
                << i;
            accepted.push_back(order);
        } else {
            refused += 1;
        }
    }

    // Outside the data folder nothing changed; inside, only the service's own names.
    const auto after = Tree(temp.path());
    // The only paths the service may create: the database with its -wal and -shm files and the
    // lock file, tmp, pictures, folders of 32 hex digits under pictures, and files of six digits
    // inside those folders.
    const std::regex own(R"(data/(glimmerprints\.(db|db-wal|db-shm|lock)|tmp|pictures|)"
                         R"(pictures/[0-9a-f]{32}|pictures/[0-9a-f]{32}/[0-9]{6}))");
    int stray = 0;
    for (const auto& [path, size] : after) {
        // A path that was there before passes if its size is unchanged, or if it lies under data/,
        // where the database and picture folders change size; anything new must match `own`.
        if (before.count(path) && (before.at(path) == size || path.rfind("data/", 0) == 0))
            continue;
        if (std::regex_match(path, own)) continue;
        ADD_FAILURE() << "created by the service: " << path;
        ++stray;
    }
    for (const auto& [path, size] : before) {
        // The database's side files come and go with its connections.
        if (!after.count(path) && !std::regex_match(path, own)) {
            ADD_FAILURE() << "removed: " << path;
            ++stray;
        }
    }
    EXPECT_EQ(gptest::ReadFile("/etc/passwd"), passwd);
    EXPECT_EQ(gptest::ReadFile(outside / "keep"), "outside the data folder");
    // A name passed through a shell from the service's current folder would have created `pwned`
    // there.
    EXPECT_FALSE(fs::exists(work / "pwned"));
    const std::vector<std::string> problems = FolderProblems(data);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    // Every accepted order was found stored exactly once.
    EXPECT_EQ(stored_as_text, static_cast<int>(accepted.size()));

    // The row fails on a stray or removed path, on a folder problem, or on any earlier failure in
    // this test.
    reliability::AddTableRow("security", "client_file_names", tried,
                             std::to_string(stored_as_text) + " hostile names kept as text only, " +
                                 std::to_string(refused) + " refused (over 4096 bytes), " +
                                 std::to_string(stray) +
                                 " paths created outside pictures/<random>/NNNNNN",
                             stray > 0 || !problems.empty() || HasFailure());
}

// --- limits ------------------------------------------------------------------------------

TEST_F(ServiceSecurity, LimitsRefuseWith413AndStoreNothing) {
    // An order of `pictures` JPEGs of `size` bytes each, named tag0, tag1 and so on; seeds
    // counting up from 900 keep the pictures of one order distinct.
    auto order_of = [](const std::string& tag, int pictures, std::size_t size) {
        SentOrder order{tag + "@example.com", {}};
        for (int k = 0; k < pictures; ++k) {
            order.pictures.push_back({tag + std::to_string(k), "4x6", "1",
                                      gptest::JpegBytes(size, 900u + static_cast<unsigned>(k))});
        }
        return order;
    };
    auto body_of = [](const SentOrder& order) {
        return gptest::BuildBody(gptest::OrderParts(order.email, order.pictures));
    };
    // Just inside both limits: taken (the refusals below are about the limits).
    SentOrder at_parts = order_of("at-parts", (kMaxParts - 2) / 3, 1000);  // 2 + 3 * 16 = 50
    // Seventeen pictures make 2 + 3 * 17 = 53 parts, three over the limit; many_parts has 1000
    // one-byte pictures, 3002 parts.
    SentOrder over_parts = order_of("over-parts", (kMaxParts - 2) / 3 + 1, 1000);
    SentOrder many_parts = order_of("many-parts", 1000, 1);
    // One picture as large as the whole --max-body, so the body with its part headers is over the
    // limit.
    SentOrder over_body = order_of("over-body", 1, kMaxBody);
    SentOrder at_body = order_of("at-body", 1, 1000);
    // Measures the body with a 1000-byte picture, then pads the picture with 'z' by the shortfall;
    // the ASSERT confirms the body is then exactly 1 << 20 bytes, so padding adds bytes one for
    // one.
    std::string at_body_text = body_of(at_body);
    at_body.pictures[0].content += std::string(kMaxBody - at_body_text.size(), 'z');
    ASSERT_EQ(body_of(at_body).size(), kMaxBody);

    struct Case {
        std::string what;
        std::function<std::optional<Answer>()> send;
        int status;
        const SentOrder* order;  // checked by content afterwards
    };
    const int p = port();
    const std::vector<Case> kCases = {
        {"body over --max-body", [&] { return Deliver(p, body_of(over_body)); }, 413, &over_body},
        {"huge Content-Length, little sent",
         [&] {
             Client client(p, std::chrono::seconds(10));
             // Declares a Content-Length of 9000000000000 but sends a single byte and closes its
             // writing side, so the 413 can only come from the header; no order is built, so
             // nothing is checked by content.
             client.Send(gptest::OrderRequestHead(p, "9000000000000") + "x");
             client.ShutdownWrite();
             return gptest::ParseAnswer(client.ReadToClose());
         },
         413, nullptr},
        {"chunked body over --max-body",
         [&] { return gptest::PostChunked(p, body_of(over_body), 64 * 1024); }, 413, &over_body},
        {"one part over --max-parts", [&] { return Deliver(p, body_of(over_parts)); }, 413,
         &over_parts},
        {"3002 parts", [&] { return Deliver(p, body_of(many_parts)); }, 413, &many_parts},
        {"exactly --max-body", [&] { return Deliver(p, body_of(at_body)); }, 200, &at_body},
        {"exactly --max-parts", [&] { return Deliver(p, body_of(at_parts)); }, 200, &at_parts},
    };
    int tried = 0;
    int right = 0;
    bool stored_refused = false;
    for (const Case& c : kCases) {
        // Counted before and after each case: a refused case must leave the count unchanged, and
        // each of the two accepted cases must add exactly one.
        const std::size_t orders_before = OrderCount();
        auto answer = c.send();
        ++tried;
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(answer->status, c.status) << c.what << ": " << answer->body;
        const std::size_t orders_after = OrderCount();
        const std::size_t added = c.status == 200 ? 1 : 0;
        EXPECT_EQ(orders_after, orders_before + added) << c.what;
        if (c.order) {
            EXPECT_EQ(TimesStored(StoredOrders(data), *c.order), static_cast<int>(added)) << c.what;
        }
        // A refused request that still left an order fails the row, even when its status was
        // right.
        if (c.status != 200 && orders_after != orders_before) stored_refused = true;
        right += answer->status == c.status && orders_after == orders_before + added;
    }
    const std::vector<std::string> problems = FolderProblems(data);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    reliability::AddTableRow("security", "max_body_and_parts", tried,
                             std::to_string(right) + " of " + std::to_string(tried) +
                                 " right: 5 over a limit refused with 413 storing nothing, "
                                 "2 at the limits taken",
                             stored_refused || !problems.empty() || HasFailure());
}

// --- slow clients --------------------------------------------------------------------------

// Sends `bytes` one at a time with `pause` between; how long until the server hung up, or
// nullopt when it kept the connection open to the end.
std::optional<std::chrono::milliseconds> Trickle(Client& client, const std::string& bytes,
                                                 std::chrono::milliseconds pause) {
    // The check runs both after each send and after each pause, so a hang-up is noticed within one
    // pause; the time returned includes the sleeps.
    const auto start = Clock::now();
    for (char c : bytes) {
        if (!client.Send(std::string_view(&c, 1)) || client.ClosedByServer()) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        }
        std::this_thread::sleep_for(pause);
        if (client.ClosedByServer()) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        }
    }
    return std::nullopt;
}

TEST_F(ServiceSecurity, SlowClientsAreCutOffByTheTimeouts) {
    // --read-timeout 1: the whole head within 1 s, and at most 1 s for each later read.
    const std::string head =
        "GET /glimmerprints.php?username=ann@example.com&password=" + ann.passwords[0] +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    int tried = 0;
    int cut = 0;
    std::string figures;
    // The whole head must arrive within 1 s, so at 1000 ms per byte the limit passes after about
    // one byte and at 300 ms after a few; either way the hang-up must come within 3 s, long before
    // the head is through.
    for (int pause_ms : {1000, 300}) {
        ++tried;
        Client client(port(), std::chrono::seconds(5));
        auto closed = Trickle(client, head, std::chrono::milliseconds(pause_ms));
        ASSERT_TRUE(closed) << "a head at a byte per " << pause_ms << " ms was taken whole";
        EXPECT_LT(closed->count(), 3000) << pause_ms;
        // Whatever the service sent before closing must contain nothing of Ann's order.
        const std::string rest = client.ReadToClose();
        EXPECT_EQ(rest.find("ann-"), std::string::npos);
        cut += closed->count() < 3000;
        figures += "head at 1 byte/" + std::to_string(pause_ms) + " ms cut after " +
                   std::to_string(closed->count()) + " ms, ";
    }

    // Stalled bodies: the order's head, then part of the body or none, then nothing.
    const SentOrder order{"stall@example.com",
                          {{"stall.jpg", "4x6", "1", gptest::JpegBytes(50000, 77)}}};
    const std::string body = gptest::BuildBody(gptest::OrderParts(order.email, order.pictures));
    // Nothing of the body, half of it, then all but the last byte: Content-Length always promises
    // more than arrives, and the service must give up with 400.
    for (std::size_t sent : {std::size_t{0}, body.size() / 2, body.size() - 1}) {
        ++tried;
        Client client(port(), std::chrono::seconds(10));
        const auto start = Clock::now();
        client.Send(gptest::OrderRequestHead(port(), std::to_string(body.size())) +
                    body.substr(0, sent));
        const std::string raw = client.ReadToClose();  // our side stays open
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        auto answer = gptest::ParseAnswer(raw);
        EXPECT_TRUE(answer && answer->status == 400) << raw;
        // At least 800 ms shows the service waits about its 1 s read timeout rather than giving up
        // at once; under 4 s shows it does give up.
        EXPECT_GE(waited.count(), 800) << sent;
        EXPECT_LT(waited.count(), 4000) << sent;
        cut += answer && answer->status == 400 && waited.count() < 4000;
        if (sent == body.size() / 2) {
            figures += "stalled body cut after " + std::to_string(waited.count()) + " ms, ";
        }
    }
    // Nothing of the stalled order was stored.
    EXPECT_EQ(TimesStored(StoredOrders(data), order), 0);

    // Many trickling connections at once do not keep a real request out for long.
    ++tried;
    std::atomic<bool> stop{false};
    std::vector<std::jthread> trickles;
    // Twenty-four connections each send one 'G' every 100 ms, up to 40 times (about 4 s), until
    // `stop` is set or the service hangs up; none ever completes a head.
    for (int i = 0; i < 24; ++i) {
        trickles.emplace_back([&] {
            Client client(port(), std::chrono::seconds(5));
            for (int n = 0; n < 40 && !stop; ++n) {
                if (!client.Send("G") || client.ClosedByServer()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    // Lets the trickling connections open before the real request is timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = Clock::now();
    auto page = RawGet(port(), Target("/glimmerprints.php", ann.email, ann.passwords[0]));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    // Set before joining, so each thread leaves its loop at its next check instead of running all
    // 40 sends.
    stop = true;
    for (std::jthread& t : trickles) t.join();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_LT(waited.count(), 4000);
    cut += page->status == 200 && waited.count() < 4000;
    figures += "page served in " + std::to_string(waited.count()) + " ms amid 24 trickling";

    const std::vector<std::string> problems = FolderProblems(data);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    reliability::AddTableRow(
        "security", "slow_and_stalled", tried,
        std::to_string(cut) + " of " + std::to_string(tried) + " right: " + figures,
        !problems.empty() || HasFailure());
}

// --- oversized requests (the service with its default limits) ------------------------------

// Sends `bytes` (giving up once the server stops taking them) and reads what comes back.
struct Flood {
    std::optional<Answer> answer;
    std::chrono::milliseconds took{0};
};
// `took` covers sending too, so a service that read the whole flood before refusing would show a
// long time.
Flood SendFlood(int port, const std::string& bytes) {
    Client client(port, std::chrono::seconds(10));
    const auto start = Clock::now();
    client.Send(bytes);
    client.ShutdownWrite();
    Flood flood;
    flood.answer = gptest::ParseAnswer(client.ReadToClose());
    flood.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return flood;
}

TEST_F(ServiceSecurity, OversizedRequestsDoNotGrowTheService) {
    gptest::TempDir other;
    // A second service with its own data folder and default options, for floods far past the
    // fixture's limits.
    ServiceProcess defaults(other.path() / "data");  // 8 GiB bodies, 30 s time-outs
    // Resident size in KiB before any flood; value_or(0) turns a failed reading into 0, which
    // fails the ASSERT.
    const long idle = defaults.PeakRssKib().value_or(0);
    ASSERT_GT(idle, 0);
    // What the service may grow by for any of these requests.
    const long kGrowthKib = (kSanitized ? 64 : 16) * 1024;
    // 48 MiB, 50331648 bytes, used as the size of every flood.
    constexpr std::size_t kFlood = std::size_t{48} << 20;

    std::string header_lines = "GET /glimmerprints.php HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    while (header_lines.size() < kFlood / 8) header_lines += "X: y\r\n";
    // A request line, a Content-Length of kFlood, then kFlood bytes of 'b'.
    auto with_body = [&](const std::string& request_line) {
        return request_line + "\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kFlood) +
               "\r\n\r\n" + std::string(kFlood, 'b');
    };
    struct Case {
        std::string what;
        std::function<std::string()> request;  // built when sent: each is large
    };
    const std::vector<Case> kCases = {
        {"one 48 MB header line",
         [&] {
             return "GET /glimmerprints.php HTTP/1.1\r\nX: " + std::string(kFlood, 'a') +
                    "\r\n\r\n";
         }},
        {"a million header lines", [&] { return header_lines + "\r\n"; }},
        {"a 48 MB request target",
         [&] {
             return "GET /glimmerprints.php?" + std::string(kFlood, 'a') + " HTTP/1.1\r\n\r\n";
         }},
        {"PRI with a 48 MB body", [&] { return with_body("PRI /pvp.php HTTP/1.1"); }},
        {"GET with a 48 MB body", [&] { return with_body("GET /glimmerprints.php HTTP/1.1"); }},
        {"OPTIONS with a 48 MB body", [&] { return with_body("OPTIONS /pvp.php HTTP/1.1"); }},
        {"POST elsewhere, chunked 48 MB",
         [&] {
             // The chunk size 3000000 is hexadecimal: 0x3000000 is 50331648, kFlood, so the
             // declared chunk matches the data that follows it.
             return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
                    "chunked\r\n\r\n" +
                    std::string("3000000\r\n") + std::string(kFlood, 'c') + "\r\n0\r\n\r\n";
         }},
    };
    int tried = 0;
    int bounded = 0;
    long peak = idle;
    for (const Case& c : kCases) {
        ++tried;
        // Growth is measured across each request on its own; `peak` keeps the largest reading for
        // the row.
        const long before = defaults.PeakRssKib().value_or(0);
        Flood flood = SendFlood(defaults.port(), c.request());
        const long after = defaults.PeakRssKib().value_or(0);
        peak = std::max(peak, after);
        // No answer at all, the connection cut, also counts as refused.
        const bool refused = !flood.answer || flood.answer->status >= 400;
        EXPECT_TRUE(refused) << c.what << ": " << flood.answer->status;
        EXPECT_LT(after - before, kGrowthKib) << c.what << ": the service grew from "
                                              << Megabytes(before) << " to " << Megabytes(after);
        // Each flood, sending included, must be over within 10 s.
        EXPECT_LT(flood.took.count(), 10000) << c.what;
        bounded += refused && after - before < kGrowthKib && flood.took.count() < 10000;
    }
    // Still serving.
    auto answer =
        Deliver(defaults.port(),
                gptest::BuildBody(gptest::OrderParts("after@example.com", gptest::TwoPictures())));
    // After all the floods the same service still takes a normal order, then Stop must return 0.
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(defaults.Stop(), 0);
    // The second data folder must show no problems either.
    EXPECT_TRUE(FolderProblems(other.path() / "data").empty());
    reliability::AddTableRow("security", "oversized_requests", tried,
                             std::to_string(bounded) + " of " + std::to_string(tried) +
                                 " 48 MB heads/bodies refused, rss " + Megabytes(idle) + " idle, " +
                                 Megabytes(peak) + " peak",
                             HasFailure());
}

}  // namespace
