// Thumbnails made by the queue's workers: requests for one picture share one decoding, no
// more requests wait than the queue takes, and the thumbnail route answers from a worker.

#include "ThumbnailQueue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "Endpoints.h"
#include "Harness.h"
#include "Photos.h"
#include "SqliteOrderStore.h"

namespace {

using namespace gptest;

// Gathers outcomes that the queue's worker delivers on its own thread, so the test thread can
// block until a given number has arrived. The mutex guards the vector, and the condition variable
// wakes waiters after each push.
class Outcomes {
public:
    // The callback captures this, so the Outcomes object must outlive every request submitted with
    // it. Each call appends one outcome under the lock and wakes all waiters.
    glimmer::ThumbnailQueue::Done Recorder() {
        return [this](const glimmer::ThumbnailOutcome& outcome) {
            std::lock_guard lock(mutex_);
            outcomes_.push_back(outcome);
            changed_.notify_all();
        };
    }
    // Waits at most 30 seconds for at least count outcomes, then returns a copy of everything
    // gathered so far. On timeout it returns fewer, and the callers' size assertions report that
    // instead of the test hanging.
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

    // Built with the scratch folder, 1 and 3. While the only worker is busy, three further
    // submissions are accepted and a fourth is refused, which is the bound this test checks.
    glimmer::ThumbnailQueue queue(scratch, 1, 3);
    // The only worker stays in the answer to a first request until released.
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // This first request's callback signals started and then blocks on released. That keeps the
    // single worker occupied, so every later submission has to wait in the queue.
    ASSERT_TRUE(queue.Submit(good, [&](const glimmer::ThumbnailOutcome&) {
        started.set_value();
        released.wait();
    }));
    // Waiting for started makes sure the worker has already taken the first request off the queue.
    // Without it, that request could still hold one of the three waiting places and the bound
    // check would be off by one.
    started.get_future().wait();

    Outcomes outcomes;
    // Three requests for the same broken picture fill every waiting place; the streamed index
    // tells which submission was refused.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue.Submit(broken, outcomes.Recorder())) << i;
    EXPECT_FALSE(queue.Submit(good, outcomes.Recorder())) << "a fourth request waits too";
    // The worker is released only after all four submissions. The refusal of the fourth therefore
    // comes from a full queue, not from timing.
    release.set_value();

    const std::vector<glimmer::ThumbnailOutcome> done = outcomes.WaitFor(3);
    ASSERT_EQ(done.size(), 3u);
    // Every outcome has no file and the same reason as the first. This fits one decoding whose
    // result is handed to all three waiting requests.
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
    // The reason is streamed only on failure, so a decoding error in the good picture shows up in
    // the test output.
    ASSERT_TRUE(all[3].file) << all[3].why;
    EXPECT_EQ(*all[3].file, glimmer::ThumbnailPath(good));
}

// A reply that arrives later, on a worker's thread.
class LaterReply {
public:
    // The callback captures this, so the LaterReply must outlive any pending ThumbnailLater call
    // that holds it. Each reply is moved into the vector under the lock, and waiters are woken.
    std::function<void(glimmer::Reply)> Receiver() {
        return [this](glimmer::Reply reply) {
            std::lock_guard lock(mutex_);
            replies_.push_back(std::move(reply));
            arrived_.notify_all();
        };
    }
    // Waits at most 30 seconds, then removes and returns the oldest reply. It returns nullopt when
    // none came, so the caller fails on an assertion instead of blocking.
    std::optional<glimmer::Reply> Wait() {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return !replies_.empty(); });
        if (replies_.empty()) return std::nullopt;
        glimmer::Reply reply = std::move(replies_.front());
        replies_.erase(replies_.begin());
        return reply;
    }
    // Counts waiting replies without taking them. Used to prove that a request answered at once
    // did not also reach the receiver.
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return replies_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<glimmer::Reply> replies_;
};

TEST(ThumbnailRoute, AnswersFromTheWorkerThenFromWhatIsKept) {
    TempDir temp;
    const glimmer::ServiceConfig config = Config(temp.path());
    glimmer::SqliteOrderStore store(temp.path());
    const fs::path staged = store.staging_root() / "request" / "pictures";
    fs::create_directories(staged);
    std::ofstream(staged / "000001", std::ios::binary) << PhotoBytes(900, 600, ".jpg");
    std::ofstream(staged / "000002", std::ios::binary) << JpegBytes(5000, 4);
    // The two staged files are recorded as the order's pictures with their real sizes on disk, so
    // AddOrder sees the sizes of the files it is given.
    glimmer::StagedOrder order{"ann@example.com", {}};
    order.pictures.push_back({"000001", "a.jpg", "10x15", 1, 0});
    order.pictures.push_back({"000002", "b.jpg", "10x15", 1, 0});
    order.pictures[0].size = fs::file_size(staged / "000001");
    order.pictures[1].size = fs::file_size(staged / "000002");
    // The password returned by AddOrder goes into the thumbnail address. The two picture rows
    // supply the ids, and rows[0] and rows[1] are used as the photograph and the damaged picture,
    // in the order they were pushed.
    const std::string password = store.AddOrder(order, staged, "").password;
    const std::vector<PictureRow> rows = PictureRows(temp.path());
    ASSERT_EQ(rows.size(), 2u);
    glimmer::Endpoints endpoints(config, store);

    // Each case pairs a picture id with the content type expected twice: once from the worker and
    // once from the later direct answer. That is a JPEG for the photograph and SVG for the damaged
    // picture.
    struct Case {
        const char* what;
        std::int64_t id;
        const char* content_type;
    } const kCases[] = {
        {"photograph", rows[0].id, "image/jpeg"},
        {"damaged picture", rows[1].id, "image/svg+xml"},
    };
    for (const Case& c : kCases) {
        const std::string target = "/thumbnail?username=ann@example.com&password=" + password +
                                   "&id=" + std::to_string(c.id);
        glimmer::RequestHead head;
        head.method = "GET";
        head.target = target;
        head.client = "127.0.0.1";
        LaterReply later;
        // First: made by a worker, answered from there.
        std::optional<glimmer::Reply> now = endpoints.ThumbnailLater(head, later.Receiver());
        // An empty optional means the request went to a worker. now->status in the message is
        // evaluated only when the assertion fails, that is only when now holds a reply.
        ASSERT_FALSE(now) << c.what << ": answered at once, " << now->status;
        std::optional<glimmer::Reply> reply = later.Wait();
        ASSERT_TRUE(reply) << c.what << ": no answer from the worker";
        EXPECT_EQ(reply->status, 200) << c.what;
        EXPECT_EQ(reply->content_type, c.content_type) << c.what;
        // Then: at once, from the kept thumbnail or the marker.
        now = endpoints.ThumbnailLater(head, later.Receiver());
        ASSERT_TRUE(now) << c.what << ": sent to a worker again";
        EXPECT_EQ(now->status, 200) << c.what;
        EXPECT_EQ(now->content_type, c.content_type) << c.what;
        // Only the JPEG reply carries a file to send; the SVG reply for the damaged picture has
        // none. So valid() must be true exactly when the expected type is image/jpeg.
        EXPECT_EQ(now->file.valid(), std::string(c.content_type) == "image/jpeg") << c.what;
        EXPECT_EQ(later.count(), 0u) << c.what;
    }

    // Wrong credentials: refused at once, nothing made.
    const std::string wrong =
        "/thumbnail?username=ann@example.com&password=nope&id=" + std::to_string(rows[0].id);
    glimmer::RequestHead head;
    head.method = "GET";
    head.target = wrong;
    head.client = "127.0.0.1";
    LaterReply later;
    // A wrong password is answered synchronously with 403, and the receiver is never called.
    std::optional<glimmer::Reply> now = endpoints.ThumbnailLater(head, later.Receiver());
    ASSERT_TRUE(now);
    EXPECT_EQ(now->status, 403);
    EXPECT_EQ(later.count(), 0u);
}

}  // namespace
