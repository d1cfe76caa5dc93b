#include "Service.h"

#include <atomic>
#include <thread>
#include <vector>

#include "Beast.h"
#include "Endpoints.h"
#include "Listener.h"
#include "Options.h"
#include "PrivateFolder.h"
#include "Store.h"
#include "Thumbnail.h"

namespace glimmer {

struct Service::Parts {
    explicit Parts(ServiceConfig c)
        : config(std::move(c)),
          store(config.data_dir, config.db_busy_timeout, config.resend_window),
          endpoints(config, store),
          io(static_cast<int>(config.threads + kMaxThumbnailRequests)) {
        MakePrivate(config.data_dir);
        StartImageLibrary();
    }

    ServiceConfig config;
    Store store;
    Endpoints endpoints;
    net::io_context io;
    std::unique_ptr<Listener> listener;
    std::atomic<bool> running{false};
};

Service::Service(ServiceConfig config) : parts_(std::make_unique<Parts>(std::move(config))) {}

Service::~Service() = default;

int Service::Bind(const std::string& host, int port) {
    parts_->listener = std::make_unique<Listener>(parts_->io, host, port, parts_->config,
                                                  parts_->endpoints, parts_->store.staging_root());
    const int bound = parts_->listener->port();
    if (parts_->config.public_url.empty()) parts_->config.public_url = ListenUrl(host, bound);
    return bound;
}

bool Service::Run() {
    if (!parts_->listener) return false;
    parts_->running = true;
    parts_->listener->Start();
    std::vector<std::thread> threads;
    // A thumbnail request holds its thread while a worker makes the thumbnail; the threads
    // beyond --threads are for those, so they never keep the service from other requests.
    const std::size_t total = parts_->config.threads + kMaxThumbnailRequests;
    for (std::size_t i = 1; i < total; ++i) {
        threads.emplace_back([this] { parts_->io.run(); });
    }
    parts_->io.run();
    for (std::thread& thread : threads) thread.join();
    parts_->running = false;
    return true;
}

void Service::Stop() {
    if (parts_->listener) parts_->listener->Stop();
}

bool Service::IsRunning() const {
    return parts_->running;
}

const ServiceConfig& Service::config() const {
    return parts_->config;
}

}  // namespace glimmer
