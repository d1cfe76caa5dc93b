/*
 * Checks glimmer::BodyRate, which judges whether a request body arrives too slowly. Each case
 * replays timed byte arrivals into a fresh instance and asks TooSlow at set times. Before each
 * judgement, every arrival at or before that time is added, so the judgement times within a case
 * must ascend. A minimum of zero is checked on its own.
 */
#include "BodyRate.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using glimmer::BodyRate;
using std::chrono::milliseconds;

// A body's arrival as (milliseconds after its start, bytes), judged at given times; with a
// minimum of 1000 bytes/s over a 4 s window (4000 bytes in the last 4 s).
struct Arrival {
    long at_ms;
    std::uint64_t bytes;
};
struct Judgement {
    long at_ms;
    bool too_slow;
};
struct Case {
    const char* what;
    std::vector<Arrival> arrivals;
    std::vector<Judgement> judgements;
};

// `bytes` every `every_ms` from `from_ms` up to `to_ms`.
std::vector<Arrival> Steady(long from_ms, long to_ms, long every_ms, std::uint64_t bytes) {
    std::vector<Arrival> arrivals;
    for (long t = from_ms; t <= to_ms; t += every_ms) arrivals.push_back({t, bytes});
    return arrivals;
}

std::vector<Arrival> Join(std::vector<Arrival> a, const std::vector<Arrival>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Worked cases against 4000 bytes per 4 s: 90 bytes every 100 ms gives 3600 per window, so it is
// too slow by 4100 ms. 260 bytes every 250 ms gives 4160, which is enough. In the stall case the
// 100000-byte arrivals end at 1000 ms, so the window still holds them at 4900 ms but holds only
// one byte at 5300 ms.
TEST(BodyRate, JudgesTheLastWindowOnly) {
    const std::vector<Case> kCases = {
        {"nothing at all: not judged before the window, too slow at its end",
         {},
         {{0, false}, {3999, false}, {4000, true}}},
        {"a byte every 3 s",
         Steady(0, 60000, 3000, 1),
         {{3999, false}, {4000, true}, {30000, true}}},
        {"under the minimum, steadily",
         Steady(0, 60000, 100, 90),
         {{3999, false}, {4100, true}, {59000, true}}},
        {"well over the minimum for a minute (a slow link)",
         Steady(0, 60000, 100, 10240),
         {{4000, false}, {30000, false}, {60000, false}}},
        {"just over the minimum",
         Steady(0, 60000, 250, 260),
         {{4000, false}, {30000, false}, {60000, false}}},
        {"a fast start, then a stall: cut once the fast part leaves the window",
         Join(Steady(0, 1000, 100, 100000), Steady(1100, 60000, 3000, 1)),
         {{4000, false}, {4900, false}, {5300, true}}},
        {"a stall, then recovery",
         Join(Steady(0, 0, 1, 1), Steady(6000, 60000, 100, 2000)),
         {{5000, true}, {10000, false}, {60000, false}}},
        {"bursts now and then, enough on average",
         Steady(0, 60000, 2000, 8000),
         {{4000, false}, {33000, false}, {59000, false}}},
    };
    for (const Case& c : kCases) {
        // Each case starts an hour after the clock's zero point, so a window that reaches back
        // before the start still lies after that zero.
        const auto start = BodyRate::Clock::time_point{} + std::chrono::hours(1);
        BodyRate rate(1000, milliseconds(4000), start);
        std::size_t next = 0;
        for (const Judgement& j : c.judgements) {
            // Arrivals are fed in time order up to and including the judgement's time, and the
            // next judgement carries on from where this one stopped.
            while (next < c.arrivals.size() && c.arrivals[next].at_ms <= j.at_ms) {
                rate.Add(start + milliseconds(c.arrivals[next].at_ms), c.arrivals[next].bytes);
                ++next;
            }
            EXPECT_EQ(rate.TooSlow(start + milliseconds(j.at_ms)), j.too_slow)
                << c.what << ", at " << j.at_ms << " ms";
        }
    }
}

// With a minimum of 0, five hours without a single byte are still not too slow.
TEST(BodyRate, ZeroMeansNoMinimum) {
    const auto start = BodyRate::Clock::time_point{};
    BodyRate rate(0, milliseconds(4000), start);
    EXPECT_FALSE(rate.TooSlow(start + std::chrono::hours(5)));
}

}  // namespace
