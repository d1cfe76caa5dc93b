#pragma once
// Thumbnails are made by workers of their own, never on the threads that serve connections:
// decoding a picture takes a processor for up to seconds, and those threads must stay free
// to answer everyone else. A bounded number of requests may wait; beyond it the caller is
// told to come back later. Requests for a picture whose thumbnail is already on its way join
// that job, so no picture is decoded twice at once.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Thumbnail.h"

namespace glimmer {

class ThumbnailQueue {
public:
    using Done = std::function<void(const ThumbnailOutcome&)>;

    // `workers` threads (at least 1) make thumbnails with ThumbnailFile, scratch files going
    // to `scratch_dir`; at most `max_requests` requests are accepted and not yet answered.
    ThumbnailQueue(std::filesystem::path scratch_dir, std::size_t workers,
                   std::size_t max_requests);
    // Jobs being made are finished; requests still waiting are answered "the service stops".
    ~ThumbnailQueue();
    ThumbnailQueue(const ThumbnailQueue&) = delete;
    ThumbnailQueue& operator=(const ThumbnailQueue&) = delete;

    // Has the thumbnail of `picture` made; `done` then runs once, on a worker's thread, with
    // the outcome. False, and `done` never runs, when `max_requests` are waiting already.
    bool Submit(const std::filesystem::path& picture, Done done);

    // One worker per processor: decoding is work for a processor, and more at once would only
    // add the memory each one takes.
    static std::size_t DefaultWorkers();

private:
    struct Job {
        std::filesystem::path picture;
        std::vector<Done> waiting;
    };

    void Work();

    const std::filesystem::path scratch_dir_;
    const std::size_t max_requests_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Job>> queue_;
    std::map<std::filesystem::path, std::shared_ptr<Job>> jobs_;  // queued or being made
    std::size_t requests_ = 0;                                    // accepted, not answered
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace glimmer
