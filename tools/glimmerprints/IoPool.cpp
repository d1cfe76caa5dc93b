#include "IoPool.h"

#include <algorithm>
#include <thread>

namespace glimmer {

IoPool::IoPool(std::size_t threads) : contexts_(std::max<std::size_t>(threads, 1)) {
    // Each io_context is run by one thread only, which lets Asio skip the waking of others.
    // Its reactor (three descriptors) is made now: made for a connection's first socket, it
    // would fail, and throw out of the io thread, when the service is out of descriptors.
    for (Slot& slot : contexts_) {
        slot.context = std::make_unique<net::io_context>(1);
        net::steady_timer reactor_now(*slot.context);
    }
}

IoPool::Place IoPool::Pick() {
    Slot* least = &contexts_.front();
    for (Slot& slot : contexts_) {
        if (slot.connections.load(std::memory_order_relaxed) <
            least->connections.load(std::memory_order_relaxed)) {
            least = &slot;
        }
    }
    least->connections.fetch_add(1, std::memory_order_relaxed);
    std::shared_ptr<void> token(
        nullptr, [least](void*) { least->connections.fetch_sub(1, std::memory_order_relaxed); });
    return {*least->context, std::move(token)};
}

void IoPool::Run() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopped_) {
            guards_.resize(contexts_.size());
            for (std::size_t i = 0; i < contexts_.size(); ++i) {
                guards_[i].emplace(contexts_[i].context->get_executor());
            }
        }
    }
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < contexts_.size(); ++i) {
        threads.emplace_back([context = contexts_[i].context.get()] { context->run(); });
    }
    main().run();
    for (std::thread& thread : threads) thread.join();
}

void IoPool::Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    for (auto& guard : guards_) guard.reset();
}

}  // namespace glimmer
