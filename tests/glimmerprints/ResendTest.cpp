// An order whose answer never reached the client is sent again with the same order key
// (Idempotency-Key): the service places it once and answers the same password. Without a key,
// or with a new one, every order is a new order, even with a body identical to an earlier one.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// The field line of a key, quoted as a Structured Field string.
std::string KeyLine(const std::string& key) {
    return "Idempotency-Key: \"" + key + "\"";
}

Answer Post(int port, const std::string& body, std::vector<std::string> headers = {}) {
    PostOptions options;
    options.headers = std::move(headers);
    auto answer = PostOrder(port, body, options);
    EXPECT_TRUE(answer);
    return answer ? *answer : Answer{};
}

// The pictures the page of `password` shows, 0 when it does not open.
std::size_t PicturesShown(int port, const std::string& email, const std::string& password) {
    auto page = Get(port, AccountTarget(email, password));
    EXPECT_TRUE(page);
    if (!page || page->status != 200) return 0;
    return CountOf(page->body, "href=\"picture?");
}

TEST(Resend, AKeyRecognisesTheSameOrderOnly) {
    const std::string ann = Body("ann@example.com");
    const struct {
        const char* name;
        std::chrono::seconds window;
        std::string first_key, second_key;  // empty: none sent
        std::string second_body;
        int second_status;
        std::int64_t orders;  // stored in the end
    } cases[] = {
        {"same key, same body", std::chrono::hours(24 * 7), "k1", "k1", ann, 200, 1},
        {"no key, same body", std::chrono::hours(24 * 7), "", "", ann, 200, 2},
        {"key, then none", std::chrono::hours(24 * 7), "k1", "", ann, 200, 2},
        {"new key, same body", std::chrono::hours(24 * 7), "k1", "k2", ann, 200, 2},
        {"same key, one byte differs", std::chrono::hours(24 * 7), "k1", "k1",
         Body("ann@example.com", "x"), 422, 1},
        // Keys are per account: the same key and pictures for another address are its order.
        {"same key, another address", std::chrono::hours(24 * 7), "k1", "k1",
         Body("bob@example.com"), 200, 2},
        // The account is the same whatever the letter case (the body is not, being another).
        {"same key, the address in other letter case", std::chrono::hours(24 * 7), "k1", "k1",
         Body("ANN@example.COM"), 422, 1},
        {"keys compare exactly", std::chrono::hours(24 * 7), "k1", "K1", ann, 200, 2},
        {"recognition turned off", std::chrono::seconds(0), "k1", "k1", ann, 200, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        RunningService service(ConfigWithWindow(temp.path(), c.window));
        auto key = [](const std::string& k) {
            return k.empty() ? std::vector<std::string>{} : std::vector<std::string>{KeyLine(k)};
        };
        const Answer first = Post(service.port(), ann, key(c.first_key));
        ASSERT_EQ(first.status, 200) << first.body;
        const Answer second = Post(service.port(), c.second_body, key(c.second_key));
        EXPECT_EQ(second.status, c.second_status) << second.body;
        EXPECT_EQ(CountRows(temp.path(), "orders"), c.orders);
        EXPECT_EQ(CountRows(temp.path(), "pictures"), 2 * c.orders);
        EXPECT_EQ(CountRows(temp.path(), "passwords"), 0);
        // Nothing of a resent or refused order stays behind.
        EXPECT_EQ(StoredFiles(temp.path()).size(), static_cast<std::size_t>(2 * c.orders));
        EXPECT_EQ(IntegrityCheck(temp.path()), "ok");
        if (c.second_status == 422) {
            EXPECT_EQ(second.body, "Idempotency-Key already used for a different order\n");
        } else if (c.orders == 1) {
            EXPECT_EQ(second.body, first.body);  // the same order, the same password
        } else {
            EXPECT_NE(second.body, first.body);
        }
        EXPECT_EQ(PicturesShown(service.port(), "ann@example.com", first.body), 2u);
    }
}

TEST(Resend, MalformedOrRepeatedKeysAreRefused) {
    TempDir temp;
    RunningService service(Config(temp.path()));
    const std::string body = Body("ann@example.com");
    const std::string shape =
        "Idempotency-Key must be a quoted string of 1 to 255 printable characters\n";
    const struct {
        std::vector<std::string> headers;
        std::string reason;
    } cases[] = {
        {{"Idempotency-Key: k1"}, shape},
        {{"Idempotency-Key: \"\""}, shape},
        {{"Idempotency-Key: \"" + std::string(256, 'k') + "\""}, shape},
        {{"Idempotency-Key: \"k1\";p=1"}, shape},
        {{"Idempotency-Key: \"a\\nb\""}, shape},
        {{"Idempotency-Key: \"caf\xC3\xA9\""}, shape},
        {{KeyLine("k1"), KeyLine("k1")}, "Idempotency-Key sent more than once\n"},
        {{KeyLine("k1"), "idempotency-key: \"k2\""}, "Idempotency-Key sent more than once\n"},
    };
    for (const auto& c : cases) {
        const Answer answer = Post(service.port(), body, c.headers);
        EXPECT_EQ(answer.status, 400) << c.headers[0];
        EXPECT_EQ(answer.body, c.reason) << c.headers[0];
    }
    EXPECT_TRUE(NothingStored(temp.path()));
    // The longest key and one with escapes are taken, and recognised.
    for (const std::string& line : {"Idempotency-Key: \"" + std::string(255, 'k') + "\"",
                                    std::string("Idempotency-Key:  \"say \\\"hi\\\" \\\\\"  ")}) {
        const Answer first = Post(service.port(), body, {line});
        const Answer again = Post(service.port(), body, {line});
        EXPECT_EQ(first.status, 200) << line;
        EXPECT_EQ(again.body, first.body) << line;
    }
    EXPECT_EQ(CountRows(temp.path(), "orders"), 2);
}

TEST(Resend, AfterTheWindowTheSameKeyIsANewOrder) {
    TempDir temp;
    // Orders keep their time in whole seconds, so a 2 s window spans at least 1 s and at
    // most 3 s: a resend at once is always within it, one 3.1 s later never.
    RunningService service(ConfigWithWindow(temp.path(), std::chrono::seconds(2)));
    const std::string body = Body("ann@example.com");
    const std::vector<std::string> key = {KeyLine("k1")};
    const std::string first = Post(service.port(), body, key).body;
    EXPECT_EQ(Post(service.port(), body, key).body, first);  // at once: recognised
    EXPECT_EQ(CountRows(temp.path(), "orders"), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    const std::string later = Post(service.port(), body, key).body;
    EXPECT_NE(later, first);
    EXPECT_EQ(CountRows(temp.path(), "orders"), 2);
    // That one is recognised in its own window; another body with the key is now refused.
    EXPECT_EQ(Post(service.port(), body, key).body, later);
    EXPECT_EQ(Post(service.port(), Body("ann@example.com", "x"), key).status, 422);
    EXPECT_EQ(CountRows(temp.path(), "orders"), 2);
}

// Requests with the same key at the same moment store one order, however they interleave:
// each gets that order's password, or 409 while the first is still in progress.
TEST(Resend, TheSameKeyAtTheSameMomentStoresOneOrder) {
    TempDir temp;
    glimmer::ServiceConfig config = Config(temp.path());
    config.threads = 8;
    RunningService service(config);
    for (int round = 0; round < 3; ++round) {
        const std::string body = Body("ann@example.com", std::to_string(round));
        const std::vector<std::string> key = {KeyLine("round-" + std::to_string(round))};
        std::vector<Answer> answers(8);
        std::vector<std::thread> senders;
        std::atomic<int> ready{0};
        for (Answer& answer : answers) {
            senders.emplace_back([&] {
                ++ready;
                while (ready < 8) std::this_thread::yield();
                answer = Post(service.port(), body, key);
            });
        }
        for (std::thread& sender : senders) sender.join();
        EXPECT_EQ(CountRows(temp.path(), "orders"), round + 1);
        std::string password;
        for (const Answer& answer : answers) {
            if (answer.status == 409) {
                EXPECT_EQ(answer.body, "an order with this Idempotency-Key is in progress\n");
                continue;
            }
            ASSERT_EQ(answer.status, 200) << answer.body;
            if (password.empty()) password = answer.body;
            EXPECT_EQ(answer.body, password);
        }
        ASSERT_FALSE(password.empty());
        EXPECT_EQ(PicturesShown(service.port(), "ann@example.com", password), 2u);
        // Once the first has its answer, the key is free again: a resend finds the order.
        EXPECT_EQ(Post(service.port(), body, key).body, password);
    }
    EXPECT_EQ(StoredFiles(temp.path()).size(), 6u);
}

// A key whose order is still arriving gets 409; a refused order frees its key.
TEST(Resend, AKeyInProgressIsRefusedAndFreedByTheAnswer) {
    TempDir temp;
    RunningService service(Config(temp.path()));
    const std::string body = Body("ann@example.com");
    const int slow = OpenConnection(service.port());
    ASSERT_GE(slow, 0);
    const std::string head = OrderRequestHead(service.port(), std::to_string(body.size()));
    const std::string start =
        head.substr(0, head.size() - 2) + KeyLine("k1") + "\r\n\r\n" + body.substr(0, 100);
    ASSERT_EQ(::send(slow, start.data(), start.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(start.size()));
    // The head has arrived once the request's staging folder exists.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fs::is_empty(temp.path() / "tmp") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const Answer busy = Post(service.port(), body, {KeyLine("k1")});
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(Post(service.port(), body, {KeyLine("k2")}).status, 200);
    // The first one ends without its body: refused, and its key is free.
    ::shutdown(slow, SHUT_WR);
    char buffer[4096];
    std::string raw;
    for (ssize_t got; (got = ::recv(slow, buffer, sizeof buffer, 0)) > 0;)
        raw.append(buffer, static_cast<std::size_t>(got));
    ::close(slow);
    auto refused = ParseAnswer(raw);
    ASSERT_TRUE(refused) << raw;
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(Post(service.port(), body, {KeyLine("k1")}).status, 200);
    EXPECT_EQ(CountRows(temp.path(), "orders"), 2);
}

}  // namespace
