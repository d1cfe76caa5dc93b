// Orders past --keep-orders are removed, at start and while the service runs; --max-disk
// refuses orders that would pass the budget.

#include <sqlite3.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Harness.h"

namespace {

using namespace gptest;

std::string Place(int port, const std::string& email, std::size_t size = 2000) {
    const std::optional<Answer> answer =
        PostOrder(port, BuildBody(OrderParts(email, {{"a.jpg", "4x6", "1", JpegBytes(size, 1)}})));
    EXPECT_TRUE(answer && answer->status == 200);
    return answer ? answer->body : std::string();
}

TEST(Retention, OldOrdersGoAtStartAndWhileRunning) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    std::string third;
    {
        RunningService service(Config(data));
        Place(service.port(), "ann@example.com");
        Place(service.port(), "bob@example.com");
        third = Place(service.port(), "ann@example.com");
    }
    const std::vector<OrderRow> before = OrderRows(data);
    ASSERT_EQ(before.size(), 3u);
    ExecuteSql(data, "UPDATE orders SET created = '2000-01-01 00:00:00' WHERE id IN (1, 2)");

    glimmer::ServiceConfig config = Config(data);
    config.keep_orders = std::chrono::hours(90 * 24);
    config.retention_interval = std::chrono::milliseconds(100);
    RunningService service(config);
    // At start: the two old orders, their rows and folders; the account of both stays.
    const std::vector<OrderRow> after = OrderRows(data);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].id, 3);
    EXPECT_EQ(CountRows(data, "pictures"), 1);
    EXPECT_EQ(CountRows(data, "accounts"), 2);
    EXPECT_FALSE(fs::exists(data / "pictures" / before[0].folder));
    EXPECT_FALSE(fs::exists(data / "pictures" / before[1].folder));
    EXPECT_TRUE(fs::exists(data / "pictures" / before[2].folder));
    EXPECT_EQ(Get(service.port(), AccountTarget("ann@example.com", third))->status, 200);

    // While it runs: the third once it is old. Its row goes first and its folder after it
    // (a folder no row names is swept at the next start), so the wait is for both.
    ExecuteSql(data, "UPDATE orders SET created = '2000-01-01 00:00:00' WHERE id = 3");
    const fs::path thirdFolder = data / "pictures" / before[2].folder;
    for (int i = 0; i < 100 && (CountRows(data, "orders") != 0 || fs::exists(thirdFolder)); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(CountRows(data, "orders"), 0);
    EXPECT_EQ(CountRows(data, "pictures"), 0);
    EXPECT_FALSE(fs::exists(thirdFolder));
    EXPECT_EQ(Get(service.port(), AccountTarget("ann@example.com", third))->status, 403);

    // A new order never gets the id, and so the password, of a removed one.
    const std::string next = Place(service.port(), "ann@example.com");
    ASSERT_EQ(OrderRows(data).size(), 1u);
    EXPECT_EQ(OrderRows(data)[0].id, 4);
    EXPECT_NE(next, third);
}

TEST(Retention, OffKeepsEveryOrder) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    {
        RunningService service(Config(data));
        Place(service.port(), "ann@example.com");
    }
    ExecuteSql(data, "UPDATE orders SET created = '1990-01-01 00:00:00'");
    RunningService service(Config(data));
    EXPECT_EQ(CountRows(data, "orders"), 1);
}

TEST(DiskBudget, RefusesWhatWouldPassIt) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    glimmer::ServiceConfig config = Config(data);
    config.max_disk = 100000;
    RunningService service(config);
    Place(service.port(), "ann@example.com", 60000);

    // At the head, from Content-Length: 60000 stored and about 60000 coming.
    const std::string body =
        BuildBody(OrderParts("bob@example.com", {{"b.jpg", "4x6", "1", JpegBytes(60000, 2)}}));
    const std::optional<Answer> head = PostOrder(service.port(), body);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 507);
    EXPECT_EQ(head->body,
              "no room for the order: the service's disk budget of 100000 bytes is used up "
              "(60000 in use); try again later\n");
    // A chunked body is judged once it has arrived: 60000 and 30000 fit, another 30000 not.
    const auto chunked = [&](unsigned seed) {
        return PostChunked(service.port(),
                           BuildBody(OrderParts("bob@example.com",
                                                {{"c.jpg", "4x6", "1", JpegBytes(30000, seed)}})),
                           4096);
    };
    const std::optional<Answer> fits = chunked(3);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->status, 200);
    const std::optional<Answer> over = chunked(4);
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 507);
    EXPECT_NE(over->body.find("(120000 in use)"), std::string::npos) << over->body;
    EXPECT_EQ(CountRows(data, "orders"), 2);
    EXPECT_EQ(StoredFiles(data).size(), 2u);
}

}  // namespace
