// The print service killed (SIGKILL) in the middle of uploads and started again on the same
// data folder: no part of an interrupted order may survive (no rows, no picture folder, the
// staging area swept), the database stays sound, every order acknowledged before the kill is
// still there byte for byte (by hash, read back through the service), and new orders store
// fine. Each case adds a row to $PV_RELIABILITY_TABLE when set.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <random>
#include <thread>

#include "ServiceSupport.h"
#include "Table.h"

namespace {

using namespace svctest;

struct Placed {
    SentOrder sent;
    std::string password;
};

SentOrder MakeOrder(const std::string& tag, int pictures, std::size_t size, unsigned seed) {
    SentOrder order{tag + "@example.com", {}};
    for (int k = 0; k < pictures; ++k) {
        const unsigned picture_seed = seed * 16 + static_cast<unsigned>(k);
        order.pictures.push_back(
            {tag + "-" + std::to_string(k + 1) + ".jpg", "4x6", std::to_string(k + 1),
             gptest::JpegBytes(size + static_cast<std::size_t>(k) * 1000, picture_seed)});
    }
    return order;
}

std::string BodyOf(const SentOrder& order) {
    return gptest::BuildBody(gptest::OrderParts(order.email, order.pictures));
}

// Places the order; the test fails when the service does not take it.
std::optional<Placed> Place(int port, const SentOrder& order) {
    auto answer = Deliver(port, BodyOf(order));
    EXPECT_TRUE(answer && answer->status == 200)
        << order.email << ": " << (answer ? answer->body : "no answer");
    if (!answer || answer->status != 200) return std::nullopt;
    return Placed{order, answer->body};
}

// Checks that the placed order is stored once, that its password opens the account page and
// that every picture comes back through the service byte for byte. False when anything of it
// was lost.
bool StillIntact(int port, const fs::path& data, const Placed& placed) {
    const std::vector<StoredOrder> stored = StoredOrders(data);
    bool intact = true;
    for (const StoredOrder& order : stored) {
        if (!SameOrder(order, placed.sent)) continue;
        for (const StoredPicture& picture : order.pictures) {
            auto answer = gptest::Get(port, "/picture?username=" + placed.sent.email +
                                                "&password=" + placed.password +
                                                "&id=" + std::to_string(picture.row.id));
            const bool served =
                answer && answer->status == 200 && Fingerprint(answer->body) == picture.fingerprint;
            EXPECT_TRUE(served) << placed.sent.email << " picture " << picture.row.id;
            intact = intact && served;
        }
    }
    const int times = TimesStored(stored, placed.sent);
    EXPECT_EQ(times, 1) << placed.sent.email;
    auto page = gptest::Get(port, gptest::AccountTarget(placed.sent.email, placed.password));
    EXPECT_TRUE(page && page->status == 200) << placed.sent.email;
    return intact && times == 1 && page && page->status == 200;
}

// The requests in the staging area, each with the names of what it holds.
std::map<std::string, std::map<std::string, std::uintmax_t>> Staged(const fs::path& data) {
    std::map<std::string, std::map<std::string, std::uintmax_t>> staged;
    // The service adds and removes requests meanwhile; what vanishes is left out.
    std::error_code error;
    fs::directory_iterator request(data / "tmp", error);
    for (; !error && request != fs::directory_iterator(); request.increment(error)) {
        staged[request->path().filename().string()] = Tree(request->path());
    }
    return staged;
}

// The most bytes one request holds in the staging area: the pictures of its body so far.
std::uintmax_t StagedBodyBytes(const fs::path& data) {
    std::uintmax_t bytes = 0;
    for (const auto& [request, files] : Staged(data)) {
        std::uintmax_t held = 0;
        for (const auto& [name, size] : files) held += size;
        bytes = std::max(bytes, held);
    }
    return bytes;
}

bool StagedPictures(const fs::path& data) {
    for (const auto& [request, files] : Staged(data)) {
        for (const auto& [name, size] : files) {
            if (name.rfind("pictures/", 0) == 0) return true;
        }
    }
    return false;
}

// Where in an upload the service is killed, and how the test sees it got there.
struct KillPoint {
    const char* name;
    std::function<SentOrder()> order;  // made when the case runs: the pictures are large
    double send_fraction;              // of the body, sent before the client pauses
    std::function<bool(const fs::path& data, std::size_t body_size)> reached;
    const char* where;
};

std::vector<KillPoint> KillPoints() {
    return {
        {"kill_after_head", [] { return MakeOrder("head", 2, 300000, 11); }, 0.0,
         [](const fs::path& data, std::size_t) { return !Staged(data).empty(); },
         "with the head read and no body yet"},
        {"kill_mid_body", [] { return MakeOrder("body", 3, 400000, 12); }, 0.4,
         [](const fs::path& data, std::size_t size) {
             return StagedBodyBytes(data) >= std::uintmax_t{size} * 3 / 10;
         },
         "with part of the body on disk"},
        // A body that takes a while to split into pictures: the kill comes while the first
        // pictures are already in the request's own folder.
        {"kill_splitting_pictures", [] { return MakeOrder("split", 6, 6 << 20, 13); }, 1.0,
         [](const fs::path& data, std::size_t) { return StagedPictures(data); },
         "while the body was being split into pictures"},
    };
}

class KillPointTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(KillPointTest, NothingOfTheInterruptedOrderSurvivesARestart) {
    const KillPoint point = KillPoints()[GetParam()];
    const SentOrder interrupted_order = point.order();
    gptest::TempDir temp;
    const fs::path data = temp.path() / "data";
    auto service =
        std::make_unique<ServiceProcess>(data, std::vector<std::string>{"--read-timeout", "20"});

    std::vector<Placed> earlier;
    for (int i = 0; i < 2; ++i) {
        auto placed = Place(service->port(), MakeOrder("earlier" + std::to_string(i), 2,
                                                       static_cast<std::size_t>(50000 + i * 1000),
                                                       static_cast<unsigned>(i + 1)));
        ASSERT_TRUE(placed);
        earlier.push_back(*placed);
    }

    // The interrupted upload: the client sends its part, then waits for an answer that never
    // comes.
    const std::string body = BodyOf(interrupted_order);
    Delivery how;
    how.send_only =
        static_cast<std::size_t>(static_cast<double>(body.size()) * point.send_fraction);
    how.timeout = std::chrono::seconds(15);
    std::optional<gptest::Answer> answer;
    std::atomic<bool> client_done{false};
    std::jthread client([&] {
        Client connection(service->port(), how.timeout);
        connection.Send(gptest::OrderRequestHead(service->port(), std::to_string(body.size())));
        connection.Send(std::string_view(body).substr(0, *how.send_only));
        answer = gptest::ParseAnswer(connection.ReadToClose());
        client_done = true;
    });
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    bool reached = false;
    while (!reached && !client_done && Clock::now() < deadline) {
        reached = point.reached(data, body.size());
        if (!reached) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    service->Kill();
    client.join();
    const auto left = Staged(data);
    std::string left_names;  // what the staging area held, for the table
    for (const auto& [request, files] : left) {
        for (const auto& [name, size] : files) {
            left_names += (left_names.empty() ? "" : " ") + name;
        }
    }
    // Only the splitting case may lose the race against a fast service; the others hold the
    // request open.
    if (point.send_fraction < 1.0) {
        ASSERT_TRUE(reached) << "the service never got " << point.where;
        ASSERT_FALSE(left.empty()) << "the kill left nothing to sweep";
    }

    service = std::make_unique<ServiceProcess>(data);
    const std::vector<std::string> problems = FolderProblems(data);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    const std::vector<StoredOrder> stored = StoredOrders(data);
    const int interrupted = TimesStored(stored, interrupted_order);
    // The order counts as placed only when its answer came before the kill.
    const bool answered = answer && answer->status == 200;
    EXPECT_EQ(interrupted, answered ? 1 : 0);
    EXPECT_EQ(stored.size(), earlier.size() + (answered ? 1 : 0)) << "a partial order is stored";
    bool lost = !problems.empty() || interrupted != (answered ? 1 : 0) ||
                stored.size() != earlier.size() + (answered ? 1 : 0);
    for (const Placed& placed : earlier) lost = !StillIntact(service->port(), data, placed) || lost;

    auto again = Place(service->port(), MakeOrder("after", 2, 70000, 99));
    ASSERT_TRUE(again);
    EXPECT_TRUE(StillIntact(service->port(), data, *again));
    EXPECT_EQ(service->Stop(), 0);
    EXPECT_TRUE(FolderProblems(data).empty());

    const std::string outcome =
        std::string(reached ? "killed " : "order finished before the kill, not ") + point.where +
        ", staging (" + left_names + ") swept at restart, " + std::to_string(earlier.size()) +
        " earlier orders intact, new order stored";
    reliability::AddTableRow("restart", point.name, 1, outcome, lost || HasFailure());
}

INSTANTIATE_TEST_SUITE_P(Points, KillPointTest, ::testing::Range<std::size_t>(0, 3),
                         [](const ::testing::TestParamInfo<std::size_t>& point) {
                             return std::string(KillPoints()[point.param].name);
                         });

// Many uploads in flight, some acknowledged, when the service is killed; twice on the same
// data folder.
TEST(ServiceRestart, KillDuringABurstOfUploads) {
    constexpr int kRounds = 2;
    constexpr int kClients = 20;
    constexpr int kOrdersEach = 3;
    constexpr int kKillAfter = 12;  // acknowledged orders per round before the kill
    gptest::TempDir temp;
    const fs::path data = temp.path() / "data";

    struct Sent {
        SentOrder order;
        std::optional<gptest::Answer> answer;
    };
    std::vector<Sent> all;  // of every round
    int in_flight_at_kills = 0;
    auto service = std::make_unique<ServiceProcess>(data);
    for (int round = 0; round < kRounds; ++round) {
        std::vector<Sent> sent;
        for (int client = 0; client < kClients; ++client) {
            for (int n = 0; n < kOrdersEach; ++n) {
                const int index = (round * kClients + client) * kOrdersEach + n;
                const std::string tag = "r" + std::to_string(round) + "c" + std::to_string(client) +
                                        "n" + std::to_string(n);
                sent.push_back({MakeOrder(tag, 1 + index % 3,
                                          100000 + static_cast<std::size_t>(index % 7) * 120000,
                                          static_cast<unsigned>(1000 + index)),
                                std::nullopt});
            }
        }
        std::atomic<int> acknowledged{0};
        std::latch ready(kClients);
        std::vector<std::jthread> clients;
        const int port = service->port();
        for (int client = 0; client < kClients; ++client) {
            clients.emplace_back([&, client] {
                ready.arrive_and_wait();
                for (int n = 0; n < kOrdersEach; ++n) {
                    Sent& mine = sent[static_cast<std::size_t>(client * kOrdersEach + n)];
                    Delivery how;
                    how.piece = 16 * 1024;  // slow enough that uploads overlap the kill
                    how.pause = std::chrono::milliseconds(2);
                    how.timeout = std::chrono::seconds(10);
                    mine.answer = Deliver(port, BodyOf(mine.order), how);
                    if (mine.answer && mine.answer->status == 200) ++acknowledged;
                }
            });
        }
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (acknowledged < kKillAfter && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        in_flight_at_kills += static_cast<int>(Staged(data).size());
        service->Kill();
        for (std::jthread& client : clients) client.join();
        EXPECT_GE(acknowledged, kKillAfter) << "round " << round;
        EXPECT_LT(acknowledged, kClients * kOrdersEach) << "the kill came after the burst";
        all.insert(all.end(), sent.begin(), sent.end());
        service = std::make_unique<ServiceProcess>(data);
    }

    // After the last restart: the folder is sound, every acknowledged order is there whole,
    // and every stored order is one that was sent, whole.
    const std::vector<std::string> problems = FolderProblems(data);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    const std::vector<StoredOrder> stored = StoredOrders(data);
    int acknowledged = 0;
    int unacknowledged_stored = 0;
    int whole = 0;
    bool lost = !problems.empty();
    for (const Sent& sent : all) {
        const int times = TimesStored(stored, sent.order);
        whole += times;
        if (sent.answer && sent.answer->status == 200) {
            ++acknowledged;
            EXPECT_EQ(times, 1) << sent.order.email;
            lost = lost || times != 1;
        } else {
            // It may have committed just before the kill took its answer away; then whole.
            EXPECT_LE(times, 1) << sent.order.email;
            unacknowledged_stored += times;
        }
    }
    const int partial = static_cast<int>(stored.size()) - whole;
    EXPECT_EQ(partial, 0) << "stored orders that match no sent order whole";
    lost = lost || partial != 0;
    for (const Sent& sent : all) {
        if (!sent.answer || sent.answer->status != 200) continue;
        auto page = gptest::Get(service->port(),
                                gptest::AccountTarget(sent.order.email, sent.answer->body));
        EXPECT_TRUE(page && page->status == 200) << sent.order.email;
    }
    auto again = Place(service->port(), MakeOrder("after-burst", 2, 80000, 7));
    ASSERT_TRUE(again);
    EXPECT_TRUE(StillIntact(service->port(), data, *again));
    EXPECT_EQ(service->Stop(), 0);

    reliability::AddTableRow(
        "restart", "kill_during_burst", static_cast<long>(all.size()),
        std::to_string(kRounds) + " kills amid " + std::to_string(kClients) + " clients, " +
            std::to_string(in_flight_at_kills) +
            " uploads in flight: " + std::to_string(acknowledged) + " acknowledged all intact, " +
            std::to_string(unacknowledged_stored) + " unacknowledged stored whole, " +
            std::to_string(partial) + " partial, new order stored",
        lost || HasFailure());
}

// Twenty orders, the service killed at a random moment of each (while the body arrives, while
// it is split into pictures and flushed, while the rows commit, while the answer goes out) and
// started again: every order answered 200 is there whole, its pictures' bytes as sent.
TEST(ServiceRestart, KillAtRandomPointsOfTwentyOrders) {
    constexpr int kOrders = 20;
    gptest::TempDir temp;
    const fs::path data = temp.path() / "data";
    auto service = std::make_unique<ServiceProcess>(data);
    // How long the largest of the orders takes whole on this machine now (the first order of
    // a service takes longer than the next ones): the kills fall anywhere from the start of
    // an upload to about its answer.
    const auto timed = Clock::now();
    auto calibration = Place(service->port(), MakeOrder("calibration", 3, 1400000, 499));
    ASSERT_TRUE(calibration);
    const long whole_us = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - timed).count());
    std::mt19937 random(20240501);  // fixed, so that a failure can be run again
    std::uniform_int_distribution<long> delay_us(0, whole_us * 3 / 4);

    std::vector<Placed> answered;
    int unanswered = 0;
    int unanswered_stored = 0;
    bool lost = false;
    for (int i = 0; i < kOrders; ++i) {
        const SentOrder order = MakeOrder("kill" + std::to_string(i), 1 + i % 3,
                                          200000 + static_cast<std::size_t>(i % 5) * 300000,
                                          static_cast<unsigned>(500 + i));
        const std::string body = BodyOf(order);
        std::optional<gptest::Answer> answer;
        {
            const int port = service->port();
            std::jthread client([&] {
                Delivery how;
                how.timeout = std::chrono::seconds(10);
                answer = Deliver(port, body, how);
            });
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
            service->Kill();
        }
        service = std::make_unique<ServiceProcess>(data);
        const std::vector<StoredOrder> stored = StoredOrders(data);
        const int times = TimesStored(stored, order);
        if (answer && answer->status == 200) {
            answered.push_back({order, answer->body});
            EXPECT_EQ(times, 1) << order.email << " answered 200 but not stored whole";
            lost = lost || times != 1;
        } else {
            ++unanswered;
            // It may have committed just before the kill took its answer away; then whole.
            EXPECT_LE(times, 1) << order.email;
            unanswered_stored += times;
        }
        const std::vector<std::string> problems = FolderProblems(data);
        EXPECT_TRUE(problems.empty()) << order.email << ": " << ::testing::PrintToString(problems);
        lost = lost || !problems.empty();
    }
    // Each answered order, read back through the service after the last restart.
    lost = !StillIntact(service->port(), data, *calibration) || lost;
    const std::vector<StoredOrder> stored = StoredOrders(data);
    int whole = 0;
    for (const Placed& placed : answered) {
        lost = !StillIntact(service->port(), data, placed) || lost;
        whole += TimesStored(stored, placed.sent);
    }
    const int partial = static_cast<int>(stored.size()) - whole - unanswered_stored - 1;
    EXPECT_EQ(partial, 0) << "stored orders that match no sent order whole";
    EXPECT_EQ(service->Stop(), 0);

    reliability::AddTableRow(
        "restart", "kill_at_random_points", kOrders,
        std::to_string(kOrders) + " orders, each killed 0-" + std::to_string(whole_us * 3 / 4000) +
            " ms into its upload: " + std::to_string(answered.size()) +
            " answered 200, all whole with their bytes (" + std::to_string(whole) + "), " +
            std::to_string(unanswered) + " unanswered (" + std::to_string(unanswered_stored) +
            " of them stored whole), " + std::to_string(partial) + " partial",
        lost || partial != 0 || HasFailure());
}

}  // namespace
