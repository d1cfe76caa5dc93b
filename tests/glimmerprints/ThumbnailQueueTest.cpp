// Thumbnails made by the queue's workers: requests for one picture share one decoding, and
// no more requests wait than the queue takes.

#include "ThumbnailQueue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "Harness.h"
#include "Photos.h"

namespace {

using namespace gptest;

class Outcomes {
public:
    glimmer::ThumbnailQueue::Done Recorder() {
        return [this](const glimmer::ThumbnailOutcome& outcome) {
            std::lock_guard lock(mutex_);
            outcomes_.push_back(outcome);
            changed_.notify_all();
        };
    }
    std::vector<glimmer::ThumbnailOutcome> WaitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30),
                          [&] { return outcomes_.size() >= count; });
        return outcomes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<glimmer::ThumbnailOutcome> outcomes_;
};

TEST(ThumbnailQueue, RequestsForOnePictureShareOneDecodingWithinTheBound) {
    TempDir temp;
    const fs::path order = temp.path() / "pictures" / "0123abcd";
    const fs::path scratch = temp.path() / "tmp";
    fs::create_directories(order);
    fs::create_directories(scratch);
    const fs::path good = order / "000001";
    const fs::path broken = order / "000002";
    std::ofstream(good, std::ios::binary) << PhotoBytes(900, 600, ".jpg");
    std::ofstream(broken, std::ios::binary) << JpegBytes(5000, 4);

    glimmer::ThumbnailQueue queue(scratch, 1, 3);
    // The only worker stays in the answer to a first request until released.
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(queue.Submit(good, [&](const glimmer::ThumbnailOutcome&) {
        started.set_value();
        released.wait();
    }));
    started.get_future().wait();

    Outcomes outcomes;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue.Submit(broken, outcomes.Recorder())) << i;
    EXPECT_FALSE(queue.Submit(good, outcomes.Recorder())) << "a fourth request waits too";
    release.set_value();

    const std::vector<glimmer::ThumbnailOutcome> done = outcomes.WaitFor(3);
    ASSERT_EQ(done.size(), 3u);
    for (const auto& outcome : done) {
        EXPECT_FALSE(outcome.file);
        // Had each request decoded the picture, the later ones would have found the marker.
        EXPECT_FALSE(outcome.failed_before);
        EXPECT_EQ(outcome.why, done[0].why);
    }
    EXPECT_TRUE(fs::exists(glimmer::FailedThumbnailPath(broken)));

    // Answered requests make room again.
    ASSERT_TRUE(queue.Submit(good, outcomes.Recorder()));
    const std::vector<glimmer::ThumbnailOutcome> all = outcomes.WaitFor(4);
    ASSERT_EQ(all.size(), 4u);
    ASSERT_TRUE(all[3].file) << all[3].why;
    EXPECT_EQ(*all[3].file, glimmer::ThumbnailPath(good));
}

}  // namespace
