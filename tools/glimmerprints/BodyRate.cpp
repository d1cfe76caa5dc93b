/*
 * Keeps cumulative byte counts at a few marks. Add merges close reads into the newest mark, and
 * TooSlow drops marks older than the window and measures the bytes since the oldest remaining
 * mark.
 */
#include "BodyRate.h"

namespace glimmer {

BodyRate::BodyRate(std::uint64_t min_rate, std::chrono::milliseconds window,
                   Clock::time_point start)
    : min_rate_(min_rate), window_(window), start_(start), opened_(start - window) {
    marks_.push_back({start, 0});
}

void BodyRate::Add(Clock::time_point now, std::uint64_t bytes) {
    total_ += bytes;
    // With a 30000 ms window, reads less than 937 ms apart share one mark.
    if (now - opened_ >= window_ / 32) {
        marks_.push_back({now, total_});
        opened_ = now;
    } else {
        marks_.back() = {now, total_};
    }
}

bool BodyRate::TooSlow(Clock::time_point now) {
    if (min_rate_ == 0 || now - start_ < window_) return false;
    const Clock::time_point from = now - window_;
    // Marks before the newest one at or before `from` are of no use any more.
    while (marks_.size() > 1 && marks_[1].at <= from) marks_.pop_front();
    const std::uint64_t received = total_ - marks_.front().after;
    const auto window_ms = static_cast<std::uint64_t>(window_.count());
    // For example, 16384 bytes/s over 30000 ms needs 491520 bytes. Multiplying before dividing
    // keeps the milliseconds exact.
    return received < min_rate_ * window_ms / 1000;
}

}  // namespace glimmer
