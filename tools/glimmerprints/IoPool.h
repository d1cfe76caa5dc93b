#pragma once
// The service's io threads: one io_context per thread, each connection on the one that serves
// the fewest. A connection's reads, writes and timers then complete on the thread that waits
// for them; with one io_context shared by every thread, each completion woke another thread
// to run its handler, and an order's body paid more for the waking than for the reading.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Beast.h"

namespace glimmer {

class IoPool {
public:
    explicit IoPool(std::size_t threads);
    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;

    // The first thread's: the listener and the service's timers live on it.
    net::io_context& main() { return *contexts_.front().context; }

    // A connection's place: the io_context that serves the fewest connections, counted
    // until the returned token goes (from any thread).
    struct Place {
        net::io_context& context;
        std::shared_ptr<void> token;
    };
    Place Pick();

    // Runs every io_context, one thread each (the caller's is the first), until Stop() and
    // their work is done. Safe with Stop() from another thread, before or during the run.
    void Run();
    void Stop();

private:
    struct Slot {
        std::unique_ptr<net::io_context> context;
        std::atomic<std::size_t> connections{0};
    };
    std::vector<Slot> contexts_;

    std::mutex mutex_;
    bool stopped_ = false;
    // Keep the other io_contexts running while they have nothing to do.
    std::vector<std::optional<net::executor_work_guard<net::io_context::executor_type>>> guards_;
};

}  // namespace glimmer
