#include "RateLimiter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using glimmer::RateLimiter;
using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
    std::chrono::steady_clock::time_point now{};
    RateLimiter::Clock Get() {
        return [this] { return now; };
    }
};

TEST(RateLimiter, RefusesFromTheLimitUntilTheEventsAgeOut) {
    FakeClock clock;
    RateLimiter limiter(3, 600s, 100, clock.Get());
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(limiter.Allow("a")) << i;
        EXPECT_EQ(limiter.RetryAfter("a"), 0s);
        limiter.Record("a");
        clock.now += 100s;  // events at 0, 100 and 200 s
    }
    EXPECT_FALSE(limiter.Allow("a"));
    EXPECT_TRUE(limiter.Allow("b"));  // keys are apart
    // At 300 s: allowed again when the event of 0 s leaves the window, at 600 s.
    EXPECT_EQ(limiter.RetryAfter("a"), 300s);
    clock.now += 299s + 500ms;
    EXPECT_FALSE(limiter.Allow("a"));
    EXPECT_EQ(limiter.RetryAfter("a"), 1s);  // half a second, rounded up
    clock.now += 500ms;
    EXPECT_TRUE(limiter.Allow("a"));
    EXPECT_EQ(limiter.RetryAfter("a"), 0s);
    // One more event fills it again, until the event of 100 s goes at 700 s.
    limiter.Record("a");
    EXPECT_FALSE(limiter.Allow("a"));
    EXPECT_EQ(limiter.RetryAfter("a"), 100s);
    clock.now += 599s;
    EXPECT_TRUE(limiter.Allow("a"));
    EXPECT_EQ(limiter.keys(), 1u);  // "a" still has the event of 600 s
    clock.now += 1s;
    EXPECT_TRUE(limiter.Allow("a"));
    EXPECT_EQ(limiter.keys(), 0u);  // keys without events are forgotten
}

TEST(RateLimiter, EventsPastTheLimitDoNotExtendTheWait) {
    FakeClock clock;
    RateLimiter limiter(2, 10s, 100, clock.Get());
    for (int i = 0; i < 5; ++i) {
        limiter.Record("a");
        clock.now += 1s;
    }
    // The last two events (3 s and 4 s) count: allowed once the one of 3 s goes, at 13 s,
    // 8 s from now.
    EXPECT_EQ(limiter.RetryAfter("a"), 8s);
}

TEST(RateLimiter, ForgetsTheKeyWhoseLastEventIsOldest) {
    FakeClock clock;
    RateLimiter limiter(1, 600s, 3, clock.Get());
    for (const char* key : {"a", "b", "c"}) {
        limiter.Record(key);
        clock.now += 1s;
    }
    limiter.Record("a");  // "a" is now the most recent; "b" the oldest
    clock.now += 1s;
    limiter.Record("d");
    EXPECT_EQ(limiter.keys(), 3u);
    EXPECT_TRUE(limiter.Allow("b"));
    for (const char* key : {"a", "c", "d"}) EXPECT_FALSE(limiter.Allow(key)) << key;
}

TEST(RateLimiter, CountsEveryEventFromManyThreads) {
    RateLimiter limiter(4000, 600s, 10);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 999; ++i) limiter.Record("k");
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(limiter.Allow("k"));  // 3996 events
    for (int i = 0; i < 4; ++i) limiter.Record("k");
    EXPECT_FALSE(limiter.Allow("k"));
}

}  // namespace
