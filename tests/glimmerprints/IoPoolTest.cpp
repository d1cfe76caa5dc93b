// IoPool: each connection on the io thread that serves the fewest, every thread its own, and
// a run that ends once stopped and out of work.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "IoPool.h"

namespace {

using glimmer::IoPool;
namespace net = glimmer::net;

// The places handed out go to the io_context with the fewest held, and one let go is the
// next one given.
TEST(IoPool, PlacesGoWhereFewestAreHeld) {
    IoPool pool(3);
    std::vector<IoPool::Place> held;
    std::set<net::io_context*> contexts;
    for (int i = 0; i < 6; ++i) {
        held.push_back(pool.Pick());
        contexts.insert(&held.back().context);
    }
    EXPECT_EQ(contexts.size(), 3u);
    EXPECT_EQ(&held.front().context, &pool.main());
    // Two on each: let one of the second context's go, and it is next.
    net::io_context* second = &held[1].context;
    ASSERT_NE(second, &pool.main());
    held[1].token.reset();
    EXPECT_EQ(&pool.Pick().context, second);
}

// Work posted to each io_context runs on a thread of its own, the caller's for the main one;
// Run() returns after Stop() once what was posted has run.
TEST(IoPool, EachContextRunsOnItsOwnThreadUntilStoppedAndDone) {
    IoPool pool(4);
    std::vector<IoPool::Place> places;
    for (int i = 0; i < 4; ++i) places.push_back(pool.Pick());
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::promise<void> all_ran;
    std::atomic<int> ran{0};
    for (const IoPool::Place& place : places) {
        net::post(place.context, [&] {
            {
                std::lock_guard<std::mutex> lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            if (++ran == 4) all_ran.set_value();
        });
    }
    std::atomic<bool> late_ran{false};
    auto run = std::async(std::launch::async, [&] {
        pool.Run();
        return std::this_thread::get_id();
    });
    ASSERT_EQ(all_ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Idle now, and still running: work posted later runs too.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(run.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    net::post(places.back().context, [&] { late_ran = true; });
    pool.Stop();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const std::thread::id caller = run.get();
    EXPECT_TRUE(late_ran);
    EXPECT_EQ(threads.size(), 4u);
    EXPECT_EQ(threads.count(caller), 1u);
}

TEST(IoPool, StoppedBeforeItRunsItReturnsAtOnce) {
    IoPool pool(2);
    pool.Stop();
    auto run = std::async(std::launch::async, [&] { pool.Run(); });
    EXPECT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
