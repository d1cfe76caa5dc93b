/*
 * Assembles the service from its store, optional mailer, uploads, endpoints and thread pool, and
 * drives its lifetime. Parts builds them in declaration order from one ServiceConfig, makes the
 * data folder private and prunes old orders. Bind must come before Run, which starts the listener
 * and the two periodic timers on the pool's main context and blocks until the pool stops. Stop
 * sets `stopping`, which every timer callback checks, so no round reschedules itself after that.
 */
#include "Service.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>

#include "Beast.h"
#include "Endpoints.h"
#include "IoPool.h"
#include "Listener.h"
#include "Mailer.h"
#include "Options.h"
#include "PrivateFolder.h"
#include "SqliteOrderStore.h"
#include "Thumbnail.h"
#include "Uploads.h"

namespace glimmer {

struct Service::Parts {
    // Members are built in declaration order; an empty sendmail setting leaves the mailer null,
    // and the endpoints get that null pointer.
    explicit Parts(ServiceConfig c)
        : config(std::move(c)),
          store(config.data_dir, config.db_busy_timeout, config.resend_window),
          mailer(config.sendmail.empty() ? nullptr : std::make_unique<Mailer>(config.sendmail)),
          uploads(config.data_dir, config.partial_lifetime, config.partial_budget, config.max_body,
                  config.db_busy_timeout),
          endpoints(config, store, mailer.get(), &uploads),
          pool(config.threads) {
        // These run after every member is built, so a failure here throws out of the Service
        // constructor.
        MakePrivate(config.data_dir);
        StartImageLibrary();
        RemoveOldOrders();
    }

    // Orders past --keep-orders; a failure is said and tried again at the next round.
    void RemoveOldOrders() {
        // A keep-orders of zero turns removal off, here and in ScheduleRetention.
        if (config.keep_orders.count() == 0) return;
        try {
            const std::size_t removed =
                store.RemoveOrdersBefore(std::chrono::system_clock::now() - config.keep_orders);
            if (removed > 0 && config.log) {
                std::fprintf(stderr, "glimmerprints: removed %zu orders older than %llds\n",
                             removed, static_cast<long long>(config.keep_orders.count()));
            }
        } catch (const std::exception& error) {
            // The failure is only printed, so the retention timer goes on rescheduling.
            std::fprintf(stderr, "glimmerprints: cannot remove old orders: %s\n", error.what());
        }
    }

    void ScheduleRetention() {
        if (config.keep_orders.count() == 0 || stopping) return;
        retention_timer.expires_after(config.retention_interval);
        retention_timer.async_wait([this](const boost::system::error_code& error) {
            if (error || stopping) return;
            RemoveOldOrders();
            ScheduleRetention();
        });
    }

    // Expired uploads, as often as their lifetime needs, at most once a minute.
    void ScheduleUploadSweep() {
        if (stopping) return;
        // A 10-minute lifetime gives 150 s, clamped to 60 s; a 400 ms lifetime gives 100 ms,
        // raised to 250 ms.
        const auto every = std::clamp<std::chrono::milliseconds>(
            config.partial_lifetime / 4, std::chrono::milliseconds(250), std::chrono::minutes(1));
        upload_timer.expires_after(every);
        upload_timer.async_wait([this](const boost::system::error_code& error) {
            if (error || stopping) return;
            const std::size_t removed = uploads.Sweep();
            if (removed > 0 && config.log) {
                std::fprintf(stderr, "glimmerprints: removed %zu expired uploads\n", removed);
            }
            ScheduleUploadSweep();
        });
    }

    ServiceConfig config;
    SqliteOrderStore store;
    // Declared after the store, which its mails' compose steps use: on the way out it hands
    // over what is queued while the store is still there.
    std::unique_ptr<Mailer> mailer;
    Uploads uploads;
    Endpoints endpoints;
    IoPool pool;
    std::unique_ptr<Listener> listener;
    std::atomic<bool> running{false};
    std::atomic<bool> stopping{false};
    // Both timers run on the pool's main context, which is why Run and Stop post their scheduling
    // and cancelling there.
    net::steady_timer retention_timer{pool.main()};
    net::steady_timer upload_timer{pool.main()};
};

Service::Service(ServiceConfig config) : parts_(std::make_unique<Parts>(std::move(config))) {}

Service::~Service() = default;

int Service::Bind(const std::string& host, int port) {
    parts_->listener = std::make_unique<Listener>(parts_->pool, host, port, parts_->config,
                                                  parts_->endpoints, parts_->store.staging_root());
    const int bound = parts_->listener->port();
    // With no public URL configured, the URL built from the host and the port the listener reports
    // is used.
    if (parts_->config.public_url.empty()) parts_->config.public_url = ListenUrl(host, bound);
    return bound;
}

bool Service::Run() {
    // Without a Bind there is no listener, and Run returns false at once.
    if (!parts_->listener) return false;
    parts_->running = true;
    parts_->listener->Start();
    net::post(parts_->pool.main(), [this] {
        parts_->ScheduleRetention();
        parts_->ScheduleUploadSweep();
    });
    // Blocks until the pool stops.
    parts_->pool.Run();
    // Broken bodies still being kept are part of the requests that ended.
    parts_->uploads.Finish();
    parts_->running = false;
    return true;
}

void Service::Stop() {
    // Set before the post, so that a timer firing before it is cancelled does not schedule another
    // round.
    parts_->stopping = true;
    net::post(parts_->pool.main(), [this] {
        parts_->retention_timer.cancel();
        parts_->upload_timer.cancel();
    });
    if (parts_->listener) parts_->listener->Stop();
    parts_->pool.Stop();
}

bool Service::IsRunning() const {
    return parts_->running;
}

const ServiceConfig& Service::config() const {
    return parts_->config;
}

}  // namespace glimmer
