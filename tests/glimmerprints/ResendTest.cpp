// An order whose answer never reached the tool is sent again, byte for byte: the service
// recognises the body and places the order once, while every password it hands out opens the
// account.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"

namespace {

using namespace gptest;

glimmer::ServiceConfig ConfigWithWindow(const fs::path& data, std::chrono::seconds window) {
    glimmer::ServiceConfig config = Config(data);
    config.resend_window = window;
    return config;
}

std::string Body(const std::string& email, const std::string& suffix = "") {
    std::vector<Picture> pictures = TwoPictures();
    pictures[1].content += suffix;
    return BuildBody(OrderParts(email, pictures));
}

std::string Password(int port, const std::string& body) {
    auto answer = PostOrder(port, body);
    EXPECT_TRUE(answer);
    if (!answer) return "";
    EXPECT_EQ(answer->status, 200) << answer->body;
    return answer->body;
}

// Whether `password` opens the account of `email`, and how many pictures its page shows.
std::size_t PicturesShown(int port, const std::string& email, const std::string& password) {
    auto page = Get(port, AccountTarget(email, password));
    EXPECT_TRUE(page);
    if (!page || page->status != 200) return 0;
    return CountOf(page->body, "/picture?");
}

TEST(Resend, TheSameBodyIsPlacedOnceAndEveryPasswordOpensTheAccount) {
    const struct {
        const char* name;
        std::chrono::seconds window;
        std::string first, second;  // bodies
        std::int64_t orders;        // stored in the end
    } cases[] = {
        {"the same body", std::chrono::hours(24 * 7), Body("ann@example.com"),
         Body("ann@example.com"), 1},
        {"one byte of a picture differs", std::chrono::hours(24 * 7), Body("ann@example.com"),
         Body("ann@example.com", "x"), 2},
        // The digest is per account: the same pictures for another address are its order.
        {"another address", std::chrono::hours(24 * 7), Body("ann@example.com"),
         Body("bob@example.com"), 2},
        {"recognition turned off", std::chrono::seconds(0), Body("ann@example.com"),
         Body("ann@example.com"), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        RunningService service(ConfigWithWindow(temp.path(), c.window));
        const std::string first = Password(service.port(), c.first);
        const std::string second = Password(service.port(), c.second);
        EXPECT_NE(first, second);
        EXPECT_EQ(CountRows(temp.path(), "orders"), c.orders);
        EXPECT_EQ(CountRows(temp.path(), "pictures"), 2 * c.orders);
        // A resent order's staged pictures do not stay behind.
        EXPECT_EQ(StoredFiles(temp.path()).size(), static_cast<std::size_t>(2 * c.orders));
        EXPECT_EQ(IntegrityCheck(temp.path()), "ok");
        if (c.orders == 1) {
            EXPECT_EQ(PicturesShown(service.port(), "ann@example.com", first), 2u);
            EXPECT_EQ(PicturesShown(service.port(), "ann@example.com", second), 2u);
        }
    }
}

TEST(Resend, AfterTheWindowTheSameBodyIsANewOrder) {
    TempDir temp;
    // Orders keep their time in whole seconds, so a 2 s window spans at least 1 s and at
    // most 3 s: a resend at once is always within it, one 3.1 s later never.
    RunningService service(ConfigWithWindow(temp.path(), std::chrono::seconds(2)));
    const std::string body = Body("ann@example.com");
    Password(service.port(), body);
    Password(service.port(), body);  // at once: recognised
    EXPECT_EQ(CountRows(temp.path(), "orders"), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    Password(service.port(), body);
    EXPECT_EQ(CountRows(temp.path(), "orders"), 2);
    // And that one is recognised in its own window.
    Password(service.port(), body);
    EXPECT_EQ(CountRows(temp.path(), "orders"), 2);
}

// Identical bodies that arrive at the same moment store one order, however they interleave.
TEST(Resend, IdenticalBodiesAtTheSameMomentStoreOneOrder) {
    TempDir temp;
    glimmer::ServiceConfig config = Config(temp.path());
    config.threads = 8;
    RunningService service(config);
    for (int round = 0; round < 3; ++round) {
        const std::string body = Body("ann@example.com", std::to_string(round));
        std::vector<std::string> passwords(8);
        std::vector<std::thread> senders;
        for (std::string& password : passwords)
            senders.emplace_back([&] { password = Password(service.port(), body); });
        for (std::thread& sender : senders) sender.join();
        EXPECT_EQ(CountRows(temp.path(), "orders"), round + 1);
        for (const std::string& password : passwords)
            EXPECT_EQ(PicturesShown(service.port(), "ann@example.com", password),
                      2u * static_cast<std::size_t>(round + 1));
    }
    EXPECT_EQ(StoredFiles(temp.path()).size(), 6u);
}

// A database made before bodies had digests: it is upgraded at start, its orders stay as
// they were, and a body never matches one of them.
TEST(Resend, ADatabaseOfTheEarlierSchemaIsUpgraded) {
    TempDir temp;
    fs::create_directories(temp.path() / "pictures" / "old0000000000000");
    std::ofstream(temp.path() / "pictures" / "old0000000000000" / "000001") << "old picture";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((temp.path() / "glimmerprints.db").c_str(), &db), SQLITE_OK);
        const std::string schema =
            ReadFile(fs::path(PV_GLIMMERPRINTS_DATA_DIR) / "schema-before-digests.sql");
        const std::string rows =
            "INSERT INTO accounts VALUES (1, 'ann@example.com', '2026-01-01 10:00:00');"
            "INSERT INTO orders VALUES (1, 1, 'ann@example.com', '2026-01-01 10:00:00', "
            "'old0000000000000');"
            "INSERT INTO pictures VALUES (1, 1, 1, '4x6', 2, '/tmp/old.jpg', 11, '000001');";
        ASSERT_EQ(sqlite3_exec(db, (schema + rows).c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    RunningService service(Config(temp.path()));
    const std::string body = Body("ann@example.com");
    const std::string first = Password(service.port(), body);
    Password(service.port(), body);
    EXPECT_EQ(CountRows(temp.path(), "orders"), 2);  // the old one and one new
    EXPECT_EQ(PicturesShown(service.port(), "ann@example.com", first), 3u);
    const std::vector<OrderRow> orders = OrderRows(temp.path());
    ASSERT_EQ(orders.size(), 2u);
    EXPECT_EQ(orders[0].folder, "old0000000000000");
    EXPECT_EQ(IntegrityCheck(temp.path()), "ok");
}

}  // namespace
