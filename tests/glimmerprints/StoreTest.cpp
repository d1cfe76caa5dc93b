// An order is stored whole or not at all, also when storing fails, when orders come at the
// same time, and after a run that ended abruptly.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "Harness.h"
#include "SqliteOrderStore.h"

namespace {

using namespace gptest;

// A second connection holds an exclusive lock, so the order cannot be stored and the service
// answers 500 with no files left behind. Once the lock is released, the same body is accepted: one
// order and two files.
TEST(Store, FailedCommitLeavesNothing) {
    TempDir temp;
    glimmer::ServiceConfig config = Config(temp.path());
    // 200 ms bounds how long the service waits for the lock before it gives up, which keeps the
    // failing order quick.
    config.db_busy_timeout = std::chrono::milliseconds(200);
    RunningService service(config);
    const std::string body = BuildBody(OrderParts("ann@example.com", TwoPictures()));

    // Another writer holds the database, so the order's transaction cannot start.
    sqlite3* blocker = nullptr;
    // This opens the service's own database file directly through the SQLite C API, as a
    // connection outside the service.
    ASSERT_EQ(sqlite3_open((temp.path() / "glimmerprints.db").c_str(), &blocker), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(blocker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto answer = PostOrder(service.port(), body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    // This is checked while the lock is still held: the failed order's files are already gone,
    // without waiting for the lock to be released.
    EXPECT_EQ(StoredFiles(temp.path()), std::vector<std::string>{});
    sqlite3_exec(blocker, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(blocker);
    EXPECT_TRUE(NothingStored(temp.path()));

    // The identical body now succeeds, so the failed attempt left nothing that blocks or
    // duplicates it.
    answer = PostOrder(service.port(), body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(CountRows(temp.path(), "orders"), 1);
    EXPECT_EQ(StoredFiles(temp.path()).size(), 2u);
}

// A first run places a real order and stops. The test then plants what a killed run would leave,
// and a new run must sweep only that and keep the real order readable.
TEST(Store, StartRemovesWhatAnAbruptEndLeft) {
    TempDir temp;
    std::string password;
    {
        RunningService service(Config(temp.path()));
        auto answer =
            PostOrder(service.port(), BuildBody(OrderParts("ann@example.com", TwoPictures())));
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 200);
        password = answer->body;
    }
    // What a killed run leaves: a staged request, and moved pictures whose rows never came.
    fs::create_directories(temp.path() / "tmp" / "0123abcd" / "pictures");
    std::ofstream(temp.path() / "tmp" / "0123abcd" / "body") << "partial";
    fs::create_directories(temp.path() / "pictures" / "feedbeef");
    std::ofstream(temp.path() / "pictures" / "feedbeef" / "000001") << "orphan";
    // The 4 files are the order's 2 pictures, the staged body and the orphan.
    ASSERT_EQ(StoredFiles(temp.path()).size(), 4u);

    // Constructing the service runs its start-up sweep, so the checks below see the result.
    RunningService service(Config(temp.path()));
    EXPECT_FALSE(fs::exists(temp.path() / "tmp" / "0123abcd"));
    EXPECT_FALSE(fs::exists(temp.path() / "pictures" / "feedbeef"));
    const std::vector<PictureRow> rows = PictureRows(temp.path());
    ASSERT_EQ(rows.size(), 2u);
    // The surviving picture files still hold their original bytes.
    EXPECT_EQ(ReadFile(rows[1].file), TwoPictures()[1].content);
    EXPECT_EQ(StoredFiles(temp.path()).size(), 2u);
    auto page = Get(service.port(), AccountTarget("ann@example.com", password));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
}

// 12 clients each send 4 orders, spread over 3 addresses by client % 3. Order n == 1 is broken and
// must get 400. This gives 12 * 3 = 36 accepted orders, 72 pictures and 3 accounts.
TEST(Store, ConcurrentOrdersAreEachStoredOnce) {
    TempDir temp;
    RunningService service(Config(temp.path()));
    constexpr int kClients = 12;
    constexpr int kOrdersEach = 4;
    std::atomic<int> accepted{0};
    std::atomic<int> refused{0};
    std::vector<std::string> passwords(kClients * kOrdersEach);
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client) {
        clients.emplace_back([&, client] {
            for (int n = 0; n < kOrdersEach; ++n) {
                const std::string email = "user" + std::to_string(client % 3) + "@example.com";
                std::vector<Part> parts = OrderParts(
                    email, {{"c" + std::to_string(client) + "n" + std::to_string(n), "4x6", "1",
                             JpegBytes(20000 + static_cast<std::size_t>(client * 100 + n), 1)},
                            {"second", "5x7", "3", PngBytes(3000, 2)}});
                const bool broken = n == 1;  // every client also sends one broken order
                if (broken) parts[0].content = "3";
                auto answer = PostOrder(service.port(), BuildBody(parts));
                // A failed connection counts as neither accepted nor refused, so the totals
                // checked below would fall short.
                if (!answer) continue;
                if (answer->status == 200 && !broken) {
                    ++accepted;
                    // Each thread writes only its own slot, client * kOrdersEach + n, so the
                    // vector needs no lock.
                    passwords[static_cast<std::size_t>(client * kOrdersEach + n)] = answer->body;
                } else if (answer->status == 400 && broken) {
                    ++refused;
                }
            }
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(accepted, kClients * (kOrdersEach - 1));
    EXPECT_EQ(refused, kClients);
    EXPECT_EQ(CountRows(temp.path(), "accounts"), 3);
    EXPECT_EQ(CountRows(temp.path(), "orders"), kClients * (kOrdersEach - 1));
    EXPECT_EQ(CountRows(temp.path(), "pictures"), 2 * kClients * (kOrdersEach - 1));
    EXPECT_EQ(StoredFiles(temp.path()).size(), std::size_t{2} * kClients * (kOrdersEach - 1));
    for (const PictureRow& row : PictureRows(temp.path())) {
        // Each picture file's size on disk must match the size its row records, so no file is
        // truncated or swapped.
        EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(row.file)), row.size);
    }
    // Each order's password opens that order alone.
    for (int client = 0; client < kClients; ++client) {
        for (int n = 0; n < kOrdersEach; ++n) {
            const std::string& password =
                passwords[static_cast<std::size_t>(client * kOrdersEach + n)];
            // The broken order's slot stays empty, because no password was ever returned for it.
            if (n == 1) continue;  // the broken one
            auto page =
                Get(service.port(),
                    AccountTarget("user" + std::to_string(client % 3) + "@example.com", password));
            ASSERT_TRUE(page);
            ASSERT_EQ(page->status, 200);
            // Each account holds 12 orders, but the page shows exactly one section: a password
            // opens only its own order.
            EXPECT_EQ(CountOf(page->body, "<section class=\"order\">"), 1u);
            // The picture name ">cXnY<" shows that this password opens the order it was returned
            // for.
            EXPECT_NE(
                page->body.find(">c" + std::to_string(client) + "n" + std::to_string(n) + "<"),
                std::string::npos);
        }
    }
}

// What the store gives for credentials, and the grant of a whole account that a mailed link
// will use: the store itself, after the service that placed the orders has stopped.
TEST(Store, GrantsOpenWhatTheySay) {
    // Two orders go to Ann under differently cased addresses, which makes one account, and one
    // goes to Bob. The store is then opened on its own, after the service has stopped.
    TempDir temp;
    std::vector<std::string> passwords;
    {
        RunningService service(Config(temp.path()));
        for (const char* email : {"ann@example.com", "Ann@Example.com", "bob@example.com"}) {
            auto answer = PostOrder(service.port(), BuildBody(OrderParts(email, TwoPictures())));
            ASSERT_TRUE(answer);
            ASSERT_EQ(answer->status, 200);
            passwords.push_back(answer->body);
        }
    }
    const std::vector<OrderRow> orders = OrderRows(temp.path());
    const std::vector<PictureRow> pictures = PictureRows(temp.path());
    ASSERT_EQ(orders.size(), 3u);
    ASSERT_EQ(pictures.size(), 6u);
    glimmer::SqliteOrderStore store(temp.path());
    for (std::size_t i = 0; i < orders.size(); ++i) {
        // passwords[i] belongs to orders[i] only if OrderRows lists the orders in the order they
        // were placed.
        EXPECT_EQ(store.PasswordOf(orders[i].id), passwords[i]);  // derived again, the same
        const std::optional<glimmer::Grant> grant =
            store.Authenticate(orders[i].email, passwords[i]);
        ASSERT_TRUE(grant);
        EXPECT_EQ(grant->scope, glimmer::Grant::Scope::kOrder);
        EXPECT_EQ(grant->order, orders[i].id);
        EXPECT_EQ(grant->account, orders[i].account_id);
    }
    // A password fails for another account, with an extra character, and for an unknown address.
    EXPECT_FALSE(store.Authenticate("bob@example.com", passwords[0]));
    EXPECT_FALSE(store.Authenticate("ann@example.com", passwords[0] + "x"));
    EXPECT_FALSE(store.Authenticate("nobody@example.com", passwords[0]));

    // An All grant on Ann's account shows both of her orders, and the address as it was first
    // written.
    const glimmer::Grant all = glimmer::Grant::All(orders[0].account_id);
    const glimmer::AccountView view = store.LoadAccount(all);
    EXPECT_EQ(view.email, "ann@example.com");
    ASSERT_EQ(view.orders.size(), 2u);
    EXPECT_EQ(view.orders[0].pictures.size(), 2u);
    EXPECT_EQ(view.orders[1].pictures.size(), 2u);
    const glimmer::Grant first = glimmer::Grant::Order(orders[0].account_id, orders[0].id);
    EXPECT_EQ(store.LoadAccount(first).orders.size(), 1u);
    // Ann's grants against every picture: the account's open for All, the order's for one.
    for (const PictureRow& picture : pictures) {
        // orders[2] is Bob's, so every other picture belongs to Ann.
        const bool anns = picture.order_id != orders[2].id;
        EXPECT_EQ(store.PictureFile(all, picture.id).has_value(), anns) << picture.id;
        EXPECT_EQ(store.PictureFile(first, picture.id).has_value(),
                  picture.order_id == orders[0].id)
            << picture.id;
    }
    // An order's grant under another account opens nothing.
    const glimmer::Grant crossed = glimmer::Grant::Order(orders[2].account_id, orders[0].id);
    // This grant pairs Bob's account with Ann's first order, and the store must match both before
    // it opens anything.
    EXPECT_TRUE(store.LoadAccount(crossed).orders.empty());
    EXPECT_FALSE(store.PictureFile(crossed, pictures[0].id));
}

}  // namespace
