/*
 * Runs a pool of worker threads that take jobs from a FIFO queue, make each picture's thumbnail
 * with ThumbnailFile and run every callback that waited for it. Submit and the workers share
 * queue_, jobs_ and requests_ under mutex_. jobs_ holds a picture's job while it is queued or
 * being made, so a second Submit for that picture joins the job's waiting list instead of queuing
 * it again. The destructor sets stopping_, takes out the jobs not yet started, joins the workers
 * and then answers those callbacks itself.
 */
#include "ThumbnailQueue.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

namespace glimmer {

ThumbnailQueue::ThumbnailQueue(std::filesystem::path scratch_dir, std::size_t workers,
                               std::size_t max_requests)
    : scratch_dir_(std::move(scratch_dir)), max_requests_(max_requests) {
    // std::max turns a request for zero workers into one, so there is always a thread to drain the
    // queue.
    for (std::size_t i = 0; i < std::max<std::size_t>(1, workers); ++i) {
        workers_.emplace_back([this] { Work(); });
    }
}

ThumbnailQueue::~ThumbnailQueue() {
    std::deque<std::shared_ptr<Job>> left;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        left.swap(queue_);
        // Unstarted jobs leave jobs_ under the lock, so no later Submit can join a job that no
        // worker will make; Submit also refuses once stopping_ is set.
        for (const auto& job : left) jobs_.erase(job->picture);
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    ThumbnailOutcome stopped;
    stopped.why = "the service stops";
    for (const auto& job : left) {
        // These callbacks run on the destroying thread, after every worker has returned, so none
        // of them runs at the same time as a worker's callbacks.
        for (const Done& done : job->waiting) done(stopped);
    }
}

std::size_t ThumbnailQueue::DefaultWorkers() {
    return std::max(1u, std::thread::hardware_concurrency());
}

bool ThumbnailQueue::Submit(const std::filesystem::path& picture, Done done) {
    {
        std::lock_guard lock(mutex_);
        // The limit counts callbacks, not pictures: with max_requests 4 and four callbacks waiting
        // on one picture, a fifth Submit for any picture is refused.
        if (stopping_ || requests_ >= max_requests_) return false;
        ++requests_;
        auto found = jobs_.find(picture);
        if (found != jobs_.end()) {
            found->second->waiting.push_back(std::move(done));
            return true;
        }
        auto job = std::make_shared<Job>();
        job->picture = picture;
        job->waiting.push_back(std::move(done));
        jobs_.emplace(picture, job);
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

void ThumbnailQueue::Work() {
    // Below the threads that serve connections: a page or a password is answered at once even
    // while every processor decodes pictures. (On Linux the nice value is per thread.)
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // The queue is empty here only when stopping_ woke the worker. A job already taken is
            // finished before the worker loops back to this point.
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        ThumbnailOutcome outcome;
        try {
            outcome = ThumbnailFile(job->picture, scratch_dir_);
        } catch (const std::exception& failure) {
            // An exception becomes an outcome with no file and the exception's text as the reason,
            // so the waiting callbacks still run and the worker thread keeps going.
            outcome.why = failure.what();
        }
        if (!outcome.file && !outcome.failed_before) {
            // Once per picture: later requests find the marker and say nothing.
            std::fprintf(stderr, "glimmerprints: no thumbnail of %s: %s\n", job->picture.c_str(),
                         outcome.why.c_str());
        }
        std::vector<Done> waiting;
        {
            // Requests that arrive from now on find the kept file or the marker.
            std::lock_guard lock(mutex_);
            jobs_.erase(job->picture);
            waiting.swap(job->waiting);
            // Lowered by one for each callback handed out, matching the one increment per accepted
            // Submit.
            requests_ -= waiting.size();
        }
        // Run outside the lock, so a callback may call Submit again without deadlocking on mutex_.
        for (const Done& done : waiting) done(outcome);
    }
}

}  // namespace glimmer
