// Each password opens its own order only: a stranger who orders in a customer's name sees
// nothing of hers. Passwords of an earlier version open what they opened then and no more.
// A client with too many wrong credentials is held off.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "Harness.h"
#include "Hex.h"
#include "Passwords.h"
#include "Photos.h"
#include "Query.h"
#include "Random.h"

namespace {

using namespace gptest;

// Wraps Get so that a failed connection is recorded as a test failure, tagged with its target. The
// test then carries on with an empty Answer instead of dereferencing a missing one, so the later
// checks fail rather than crash.
Answer Fetch(int port, const std::string& target) {
    auto answer = Get(port, target);
    EXPECT_TRUE(answer) << target;
    return answer ? *answer : Answer{};
}

// Puts the address and password in the query, each percent-encoded so that characters such as &, +
// or # cannot split the query or end it early. Callers append "&id=..." after it, which works
// because the password parameter comes last.
std::string Credentials(const std::string& path, const std::string& email,
                        const std::string& password) {
    return path + "?username=" + glimmer::PercentEncode(email) +
           "&password=" + glimmer::PercentEncode(password);
}

// Holds what one placed order gives back. The password is taken from the answer body, and the
// pictures are kept as they were sent. The ids are the order's picture rows, and
// EachPasswordOpensItsOwnOrderOnly pairs ids[i] with pictures[i].
struct Placed {
    std::string password;
    std::vector<Picture> pictures;
    std::vector<std::int64_t> ids;  // of its pictures
};

// Each test gets a fresh temporary folder and a service running on its "data" subfolder. Members
// are initialised in declaration order, so temp and data exist before service is built from
// Config(data).
class Access : public ::testing::Test {
protected:
    TempDir temp;
    fs::path data = temp.path() / "data";
    RunningService service{Config(data)};

    // Counts the picture rows before posting, then treats every row from index `before` onward as
    // this order's. This is why orders must be placed one at a time.
    Placed Place(const std::string& email, std::vector<Picture> pictures) {
        Placed placed{{}, std::move(pictures), {}};
        const std::int64_t before = CountRows(data, "pictures");
        auto answer = PostOrder(service.port(), BuildBody(OrderParts(email, placed.pictures)));
        EXPECT_TRUE(answer);
        // When the post fails, the returned Placed has an empty password and no ids; the EXPECT
        // above has already recorded the failure.
        if (!answer) return placed;
        EXPECT_EQ(answer->status, 200) << answer->body;
        // A successful order answers with its password as the whole body.
        placed.password = answer->body;
        const std::vector<PictureRow> rows = PictureRows(data);
        for (std::size_t i = static_cast<std::size_t>(before); i < rows.size(); ++i)
            placed.ids.push_back(rows[i].id);
        return placed;
    }
};

// A stranger orders one picture in Ann's name: the password he gets shows his order and
// nothing of hers, and hers does not show his.
TEST_F(Access, AStrangersOrderForAKnownAddressSeesNothingOfHers) {
    // The same photo bytes go into two of the first customer's orders. A 64-byte slice from offset
    // 300 serves below as a fingerprint that must not appear in any refused answer.
    const std::string photo = PhotoBytes(400, 300, ".jpg");
    const Placed ann =
        Place("ann@example.com", {{"/tmp/ann-beach.jpg", "4x6", "2", photo},
                                  {"/tmp/ann-dog.png", "5x7", "1", PngBytes(9000, 7)}});
    const Placed later = Place("ann@example.com", {{"/tmp/ann-later.jpg", "4x6", "1", photo}});
    // This address differs only in letter case, so the order joins the same account, as checked
    // below. Only the password keeps this view apart from hers.
    const Placed stranger =
        Place("ANN@example.com", {{"/tmp/stranger.jpg", "4x6", "1", JpegBytes(3000, 9)}});
    ASSERT_EQ(CountRows(data, "accounts"), 1);  // the same account, by address

    // Her address with the stranger's password shows exactly one order section: his own, with none
    // of her file names.
    const Answer page = Fetch(
        service.port(), Credentials("/glimmerprints.php", "ann@example.com", stranger.password));
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(CountOf(page.body, "<section class=\"order\">"), 1u);
    EXPECT_NE(page.body.find(">stranger.jpg<"), std::string::npos);
    for (const char* hers : {"ann-beach", "ann-dog", "ann-later"})
        EXPECT_EQ(page.body.find(hers), std::string::npos) << hers;
    // Every picture id of both of her orders, asked for as a full picture or as a thumbnail with
    // the stranger's password, gets 404 and never the photo's fingerprint.
    for (const Placed* order : {&ann, &later}) {
        for (std::int64_t id : order->ids) {
            for (const char* path : {"/picture", "/thumbnail"}) {
                const Answer answer =
                    Fetch(service.port(), Credentials(path, "ann@example.com", stranger.password) +
                                              "&id=" + std::to_string(id));
                EXPECT_EQ(answer.status, 404) << path << id;
                EXPECT_EQ(answer.body.find(photo.substr(300, 64)), std::string::npos);
            }
        }
    }
    // Her first order's password hides both the stranger's picture and her own later order,
    // because a password opens only the order it came with.
    const Answer hers =
        Fetch(service.port(), Credentials("/glimmerprints.php", "ann@example.com", ann.password));
    ASSERT_EQ(hers.status, 200);
    EXPECT_EQ(hers.body.find("stranger.jpg"), std::string::npos);
    EXPECT_EQ(hers.body.find("ann-later"), std::string::npos);  // her later order has its own
}

// Every password against every picture: only its own order's open.
TEST_F(Access, EachPasswordOpensItsOwnOrderOnly) {
    // Places two orders in one account and one in another, in this order, so that index asker or
    // owner also picks the matching address in emails.
    const std::vector<Placed> orders = {
        Place("ann@example.com", TwoPictures()),
        Place("ann@example.com", {{"/tmp/c.jpg", "8x10", "5", JpegBytes(100, 3)}}),
        Place("bob@example.com", {{"/tmp/bob.jpg", "4x6", "1", JpegBytes(200, 4)}}),
    };
    const char* emails[] = {"ann@example.com", "ann@example.com", "bob@example.com"};
    // New orders leave the passwords table empty. The Upgrade test shows that this table holds
    // only rows migrated from the earlier version.
    EXPECT_EQ(CountRows(data, "passwords"), 0);  // none kept
    for (std::size_t asker = 0; asker < orders.size(); ++asker) {
        const std::string& password = orders[asker].password;
        // Every new order password is 20 characters long.
        ASSERT_EQ(password.size(), 20u);
        // The address in any letter case; the page lists the one order.
        for (const char* user :
             {emails[asker], asker < 2 ? "ANN@Example.COM" : "Bob@EXAMPLE.com"}) {
            // The address as sent and a mixed-case form of it both sign in. The page lists exactly
            // one order, with one thumbnail per picture of it.
            const Answer page =
                Fetch(service.port(), Credentials("/glimmerprints.php", user, password));
            ASSERT_EQ(page.status, 200) << user;
            EXPECT_EQ(CountOf(page.body, "<section class=\"order\">"), 1u);
            EXPECT_EQ(CountOf(page.body, "<img src=\"thumbnail?"), orders[asker].ids.size());
            EXPECT_NE(page.body.find("Each order has its own link"), std::string::npos);
        }
        // Tries each password against every picture of every order. The thumbnail target reuses
        // the picture target's query by swapping its "/picture" prefix. The owning password gets
        // 200 and the exact bytes sent; any other password gets 404, even one from the same
        // account.
        for (std::size_t owner = 0; owner < orders.size(); ++owner) {
            for (std::size_t i = 0; i < orders[owner].ids.size(); ++i) {
                const std::string target = Credentials("/picture", emails[asker], password) +
                                           "&id=" + std::to_string(orders[owner].ids[i]);
                const Answer picture = Fetch(service.port(), target);
                const Answer thumbnail = Fetch(
                    service.port(), "/thumbnail" + target.substr(std::string("/picture").size()));
                if (owner == asker) {
                    EXPECT_EQ(picture.status, 200) << target;
                    EXPECT_EQ(picture.body, orders[owner].pictures[i].content);
                    EXPECT_EQ(thumbnail.status, 200) << target;
                } else {
                    EXPECT_EQ(picture.status, 404) << target;
                    EXPECT_EQ(thumbnail.status, 404) << target;
                }
            }
        }
    }
    // Another account's address with a password: refused outright.
    EXPECT_EQ(Fetch(service.port(),
                    Credentials("/glimmerprints.php", "bob@example.com", orders[0].password))
                  .status,
              403);
}

// An order is placed first, so that a right password and a real picture id exist before any wrong
// attempt is made.
TEST(Throttle, TooManyWrongCredentialsFromOneClientGet429) {
    TempDir temp;
    RunningService service(Config(temp.path()));
    auto answer =
        PostOrder(service.port(), BuildBody(OrderParts("ann@example.com", TwoPictures())));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
    const std::string right = answer->body;
    const std::int64_t id = PictureRows(temp.path())[0].id;
    const std::string wrong = Credentials("/glimmerprints.php", "ann@example.com", "guess");
    // 404s for unknown ids are not wrong credentials.
    for (int i = 0; i < 25; ++i) {
        // Twenty-five requests with the right password but an unknown id each get 404. They must
        // not count toward the hold, or the twenty wrong attempts below would be cut short.
        EXPECT_EQ(
            Fetch(service.port(), Credentials("/picture", "ann@example.com", right) + "&id=999999")
                .status,
            404);
    }
    // Each of twenty wrong passwords gets an ordinary 403, so the hold starts only after the
    // twentieth.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(Fetch(service.port(), wrong).status, 403) << i;

    // From now on every request with credentials from this client, right or wrong.
    const std::string targets[] = {
        wrong,
        Credentials("/glimmerprints.php", "ann@example.com", right),
        Credentials("/picture", "ann@example.com", right) + "&id=" + std::to_string(id),
        Credentials("/thumbnail", "ann@example.com", right) + "&id=" + std::to_string(id),
    };
    // Once held, every credentialed request gets 429, even with the right password. Retry-After
    // lies between 590 and 600 seconds, which leaves room for time elapsed since the hold began.
    // Cache-Control is no-store, and the body never names the order's picture.
    for (const std::string& target : targets) {
        const Answer held = Fetch(service.port(), target);
        EXPECT_EQ(held.status, 429) << target;
        ASSERT_TRUE(held.headers.count("retry-after")) << target;
        const int seconds = std::stoi(held.headers.at("retry-after"));
        EXPECT_GE(seconds, 590);
        EXPECT_LE(seconds, 600);
        EXPECT_EQ(held.headers.at("cache-control"), "no-store");
        EXPECT_EQ(held.body.find("PV0001"), std::string::npos);
    }
    // The sign-in page and orders take no credentials and stay open.
    EXPECT_EQ(Fetch(service.port(), "/").status, 200);
    // Posting an order carries no credentials, so it still succeeds from the held client.
    auto order = PostOrder(service.port(), BuildBody(OrderParts("bob@example.com", TwoPictures())));
    ASSERT_TRUE(order);
    EXPECT_EQ(order->status, 200);

    // Another client: the right password works, a wrong one is merely wrong.
    auto other = GetFrom("127.0.0.2", service.port(),
                         Credentials("/glimmerprints.php", "ann@example.com", right));
    ASSERT_TRUE(other) << "no connection from 127.0.0.2";
    EXPECT_EQ(other->status, 200);
    auto other_wrong = GetFrom("127.0.0.2", service.port(), wrong);
    ASSERT_TRUE(other_wrong);
    EXPECT_EQ(other_wrong->status, 403);
}

// A password row of the earlier version: hex salt and hash for the SQL.
std::string LegacyRow(int id, int account, const std::string& password, const char* created) {
    // Builds one INSERT for the earlier passwords table, with columns id, account, salt, hash and
    // created. It uses a fresh random salt and the HashPassword result, both written as SQL blob
    // literals x'...' through Hex.
    glimmer::Salt salt{};
    glimmer::RandomBytes(salt.data(), salt.size());
    const glimmer::PasswordHash hash = glimmer::HashPassword(salt, password);
    return "INSERT INTO passwords VALUES (" + std::to_string(id) + ", " + std::to_string(account) +
           ", x'" + glimmer::Hex(salt) + "', x'" + glimmer::Hex(hash) + "', '" + created + "');";
}

// Copies secret.key from the data folder into a SecretKey. A file of the wrong size is reported,
// and the key is then either truncated or left zero-filled at the end.
glimmer::SecretKey SecretOf(const fs::path& data) {
    const std::string bytes = ReadFile(data / "secret.key");
    glimmer::SecretKey key{};
    EXPECT_EQ(bytes.size(), key.size());
    std::copy_n(bytes.begin(), std::min(bytes.size(), key.size()), key.begin());
    return key;
}

// A data folder of the version before: random passwords kept as salted hashes, orders
// recognised by their body. An old password opens the orders up to its own time, never a
// later one; every order gets its own password; nothing old is recognised any more.
TEST(Upgrade, PasswordsOfBeforeOpenTheOrdersUpToTheirTime) {
    TempDir temp;
    const fs::path data = temp.path();
    // Three folders of the earlier layout, each with one picture file "000001" whose content names
    // its folder. The picture rows below point at these files.
    const char* folders[] = {"old0000000000001", "old0000000000002", "old0000000000003"};
    for (const char* folder : folders) {
        fs::create_directories(data / "pictures" / folder);
        std::ofstream(data / "pictures" / folder / "000001") << "picture of " << folder;
    }
    fs::create_directories(data);
    // The three old passwords are 20 characters each, the length new passwords have.
    const std::string january = "pw-of-january-000001";
    const std::string february = "pw-of-february-00002";
    const std::string bobs = "pw-of-bob-0000000003";
    // Loads the earlier schema plus two accounts and three orders, one per folder; the third order
    // is in the first account under a different letter case. Each order gets one picture and a
    // password row carrying the order's own creation time.
    ExecuteSql(
        data,
        ReadFile(fs::path(PV_GLIMMERPRINTS_DATA_DIR) / "schema-before-order-passwords.sql") +
            "INSERT INTO accounts VALUES (1, 'Ann@example.com', '2026-01-01 10:00:00');"
            "INSERT INTO accounts VALUES (2, 'bob@example.com', '2026-01-15 10:00:00');"
            "INSERT INTO orders VALUES (1, 1, 'Ann@example.com', '2026-01-01 10:00:00', "
            "'old0000000000001', 'aaaa', 1);"
            "INSERT INTO orders VALUES (2, 2, 'bob@example.com', '2026-01-15 10:00:00', "
            "'old0000000000002', 'bbbb', 1);"
            "INSERT INTO orders VALUES (3, 1, 'ann@example.com', '2026-02-01 10:00:00', "
            "'old0000000000003', 'cccc', 1);"
            "INSERT INTO pictures VALUES (1, 1, 1, '4x6', 1, '/tmp/january.jpg', 27, '000001');"
            "INSERT INTO pictures VALUES (2, 2, 1, '4x6', 1, '/tmp/bobs.jpg', 27, '000001');"
            "INSERT INTO pictures VALUES (3, 3, 1, '4x6', 1, '/tmp/february.jpg', 27, "
            "'000001');" +
            LegacyRow(1, 1, january, "2026-01-01 10:00:00") +
            LegacyRow(2, 2, bobs, "2026-01-15 10:00:00") +
            LegacyRow(3, 1, february, "2026-02-01 10:00:00"));

    // Starting the service upgrades the database. Every order gets a password tag, no order keeps
    // a recognisable value, the orders_resend table is gone, and SQLite's integrity check passes.
    RunningService service(Config(data));
    EXPECT_EQ(IntegrityCheck(data), "ok");
    EXPECT_EQ(QueryNumber(data, "SELECT count(*) FROM orders WHERE password_tag IS NULL"), 0);
    EXPECT_EQ(QueryNumber(data, "SELECT count(*) FROM orders WHERE recognisable IS NOT NULL"), 0);
    EXPECT_EQ(QueryNumber(data, "SELECT count(*) FROM sqlite_master WHERE name = 'orders_resend'"),
              0);

    // A new order: its own password, and no old one opens it.
    auto answer =
        PostOrder(service.port(), BuildBody(OrderParts("ann@example.com", TwoPictures())));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
    const std::string fresh = answer->body;
    // The new order adds no password row; the three present are the migrated ones.
    EXPECT_EQ(CountRows(data, "passwords"), 3);  // nothing added to the old passwords

    // The key the service keeps in the data folder lets the test derive, through OrderPassword,
    // the password that old order 3 now has.
    const glimmer::SecretKey secret = SecretOf(data);
    // Each case lists what a password shows. An old password opens every order of its account up
    // to its own creation time: the January one opens order 1, while the February one opens orders
    // 1 and 3. No old password opens the new order, and a password paired with another account's
    // address gets 403.
    const struct {
        const char* what;
        std::string email, password;
        std::vector<std::string> shown;  // file names on the page; none: 403
    } kCases[] = {
        {"January's password", "ann@example.com", january, {"january.jpg"}},
        {"February's password", "ANN@example.com", february, {"january.jpg", "february.jpg"}},
        {"the new order's password", "ann@example.com", fresh, {"PV0001.jpg"}},
        {"an old order's derived password",
         "ann@example.com",
         glimmer::OrderPassword(secret, 3),
         {"february.jpg"}},
        {"Bob's old password", "bob@example.com", bobs, {"bobs.jpg"}},
        {"Bob's old password for Ann", "ann@example.com", bobs, {}},
        {"Ann's old password for Bob", "bob@example.com", february, {}},
    };
    // Each case checks that every expected name is present and every other name is absent.
    // Wrapping the name in > and < matches only the shown file name text.
    const std::string all[] = {"january.jpg", "february.jpg", "bobs.jpg", "PV0001.jpg"};
    for (const auto& c : kCases) {
        const Answer page =
            Fetch(service.port(), Credentials("/glimmerprints.php", c.email, c.password));
        // An empty list of shown names means 403 with no order section at all.
        EXPECT_EQ(page.status, c.shown.empty() ? 403 : 200) << c.what;
        EXPECT_EQ(CountOf(page.body, "<section class=\"order\">"), c.shown.size()) << c.what;
        for (const std::string& name : all) {
            const bool expected = std::find(c.shown.begin(), c.shown.end(), name) != c.shown.end();
            EXPECT_EQ(page.body.find(">" + name + "<") != std::string::npos, expected)
                << c.what << ": " << name;
        }
    }
    // Pictures follow the same rule.
    const struct {
        std::string password;
        std::int64_t picture;
        int status;
    } kPictures[] = {
        {january, 1, 200}, {january, 3, 404},  {february, 3, 200}, {february, 1, 200},
        {january, 4, 404}, {february, 4, 404}, {fresh, 1, 404},    {fresh, 4, 200},
    };
    // Picture ids 1 and 3 belong to the first account's old orders, and id 4 is the new order's
    // first picture. Trace: the January password opens 1 but not the later 3 or the new 4, while
    // the fresh password opens only 4.
    for (const auto& c : kPictures) {
        EXPECT_EQ(Fetch(service.port(), Credentials("/picture", "ann@example.com", c.password) +
                                            "&id=" + std::to_string(c.picture))
                      .status,
                  c.status)
            << c.password << " " << c.picture;
    }
}

// A database of the version before digests is upgraded the same way, in one step.
TEST(Upgrade, ADatabaseOfBeforeDigestsGetsOrderPasswords) {
    // An even earlier schema, with no passwords table rows, in one old folder. After start, order
    // 1 opens with the password derived from the new key and the order id, and its picture is
    // served from the old folder.
    TempDir temp;
    fs::create_directories(temp.path() / "pictures" / "old0000000000000");
    std::ofstream(temp.path() / "pictures" / "old0000000000000" / "000001") << "old picture";
    ExecuteSql(
        temp.path(),
        ReadFile(fs::path(PV_GLIMMERPRINTS_DATA_DIR) / "schema-before-digests.sql") +
            "INSERT INTO accounts VALUES (1, 'ann@example.com', '2026-01-01 10:00:00');"
            "INSERT INTO orders VALUES (1, 1, 'ann@example.com', '2026-01-01 10:00:00', "
            "'old0000000000000');"
            "INSERT INTO pictures VALUES (1, 1, 1, '4x6', 2, '/tmp/old.jpg', 11, '000001');");
    RunningService service(Config(temp.path()));
    const std::string old = glimmer::OrderPassword(SecretOf(temp.path()), 1);
    const Answer page =
        Fetch(service.port(), Credentials("/glimmerprints.php", "ann@example.com", old));
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find(">old.jpg<"), std::string::npos);
    const Answer picture =
        Fetch(service.port(), Credentials("/picture", "ann@example.com", old) + "&id=1");
    EXPECT_EQ(picture.body, "old picture");
    EXPECT_EQ(IntegrityCheck(temp.path()), "ok");
}

// The key goes with the data: a data folder whose orders have passwords does not start
// without it, nor with a damaged one, and nothing on disk changes.
TEST(Upgrade, ADataFolderWithoutItsKeyDoesNotStart) {
    TempDir temp;
    const fs::path data = temp.path() / "data";
    {
        // The first run sits in its own scope, so that service is stopped before its key is
        // removed.
        RunningService service(Config(data));
        auto answer =
            PostOrder(service.port(), BuildBody(OrderParts("ann@example.com", TwoPictures())));
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 200);
    }
    const std::string key = ReadFile(data / "secret.key");
    fs::remove(data / "secret.key");
    // Constructing Service directly must throw a runtime_error. rfind(..., 0) == 0 checks that the
    // message begins with the key's path followed by " is missing".
    try {
        glimmer::Service service(Config(data));
        ADD_FAILURE() << "started without its key";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(
            std::string(error.what()).rfind((data / "secret.key").string() + " is missing", 0), 0u)
            << error.what();
    }
    // The failed start writes no new key and leaves the order and both of its stored files
    // untouched.
    EXPECT_FALSE(fs::exists(data / "secret.key"));
    EXPECT_EQ(CountRows(data, "orders"), 1);
    EXPECT_EQ(StoredFiles(data).size(), 2u);
    // Writing the same key bytes back lets the service start again, with the order kept.
    std::ofstream(data / "secret.key", std::ios::binary) << key;
    RunningService again(Config(data));
    EXPECT_EQ(CountRows(data, "orders"), 1);
}

}  // namespace
