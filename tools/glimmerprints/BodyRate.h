#pragma once
// Whether an order's body arrives fast enough: at least `min_rate` bytes a second averaged
// over the last `window`. A body younger than the window is not judged, so a client's slow
// start (TCP's, or a pause before the first picture) costs nothing; after that a client that
// once sent quickly cannot hold the connection with a trickle for long, since only the last
// window counts.

#include <chrono>
#include <cstdint>
#include <deque>

namespace glimmer {

class BodyRate {
public:
    using Clock = std::chrono::steady_clock;

    // `min_rate` 0: never too slow.
    BodyRate(std::uint64_t min_rate, std::chrono::milliseconds window, Clock::time_point start);

    // `bytes` more arrived at `now` (not earlier than the previous call).
    void Add(Clock::time_point now, std::uint64_t bytes);
    // True once the body is older than the window and the bytes of the last window fall short.
    bool TooSlow(Clock::time_point now);

private:
    // By `at`, `after` bytes had arrived. Reads less than window/32 after the one that
    // opened the newest mark are added to it, so a window needs few marks; the bytes of a
    // window are counted from the newest mark at or before its start, which errs in the
    // client's favour by at most what arrived within that spacing.
    struct Mark {
        Clock::time_point at;
        std::uint64_t after;
    };

    std::uint64_t min_rate_;
    std::chrono::milliseconds window_;
    Clock::time_point start_;
    std::uint64_t total_ = 0;
    Clock::time_point opened_;  // when the newest mark was opened
    std::deque<Mark> marks_;
};

}  // namespace glimmer
