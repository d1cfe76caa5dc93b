#pragma once
// The print service over HTTP (Boost.Beast): see Endpoints.h for what it answers and
// Connection.h for how each connection is served. `threads` io threads (IoPool) serve the
// connections asynchronously, each connection on one of them; a request's blocking work (the
// order intake, the database) holds its thread, and the other connections there, while it
// runs. Thumbnails are made by workers of their own (ThumbnailQueue), never on these threads.

#include <memory>
#include <string>

#include "Config.h"

namespace glimmer {

class Service {
public:
    // Opens the store (see SqliteOrderStore); throws std::runtime_error naming the cause and the
    // file when that fails.
    explicit Service(ServiceConfig config);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Binds to host:port (port 0: any free port) and listens. Returns the port; throws
    // std::runtime_error naming the address and the reason when that fails. An empty
    // public_url becomes the address listened on, with the port taken.
    int Bind(const std::string& host, int port);
    // Serves until Stop() and every request in progress has ended; false when not bound.
    bool Run();
    // Stops accepting connections; safe from any thread, also before Run().
    void Stop();
    bool IsRunning() const;
    const ServiceConfig& config() const;

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace glimmer
