// glimmerprints: the reference print service. See Usage() in Options.cpp and README.md.

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "OperatorCommands.h"
#include "Options.h"
#include "Service.h"
#include "Version.h"

namespace {

// Every connection takes a file descriptor, an order's body another; the usual soft limit of
// 1024 would run out long before --max-connections. Raised to the hard limit, which systemd
// sets with LimitNOFILE. Said only when it cannot be raised or stays too low for the limits.
void RaiseOpenFileLimit(const glimmer::ServiceConfig& config) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur < limit.rlim_max) {
        const rlim_t was = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            std::fprintf(stderr,
                         "glimmerprints: cannot raise the open-file limit from %llu to %llu: %s\n",
                         static_cast<unsigned long long>(was),
                         static_cast<unsigned long long>(limit.rlim_max), std::strerror(errno));
            limit.rlim_cur = was;
        }
    }
    // Two descriptors a connection (socket and body file), three an io thread (its reactor),
    // and some for the database, thumbnails and mails.
    const rlim_t needed = static_cast<rlim_t>(config.max_connections) * 2 +
                          static_cast<rlim_t>(config.threads) * 3 + 64;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
        std::fprintf(stderr,
                     "glimmerprints: the open-file limit %llu is below the %llu that "
                     "--max-connections %zu needs; connections may fail to be accepted\n",
                     static_cast<unsigned long long>(limit.rlim_cur),
                     static_cast<unsigned long long>(needed), config.max_connections);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && glimmer::IsOperatorCommand(argv[1])) {
        return glimmer::RunOperatorCommand(std::vector<std::string>(argv + 1, argv + argc),
                                           std::cout, std::cerr);
    }
    std::string error;
    std::optional<glimmer::Options> options = glimmer::ParseOptions(
        std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), error);
    if (!options) {
        std::fprintf(stderr,
                     "glimmerprints: %s\nTry 'glimmerprints --help' for more information.\n",
                     error.c_str());
        return 2;
    }
    if (options->help) {
        std::fputs(glimmer::Usage("glimmerprints").c_str(), stdout);
        std::fputs("\n", stdout);
        std::fputs(glimmer::OperatorUsage("glimmerprints").c_str(), stdout);
        return 0;
    }
    if (options->version) {
        std::fputs("glimmerprints " PV_VERSION "\n", stdout);
        return 0;
    }
    // Whatever the caller's umask: what the service creates (database, pictures, thumbnails,
    // folders) is readable by its own user only.
    umask(077);
    RaiseOpenFileLimit(options->config);

    // SIGINT and SIGTERM are taken by one thread with sigwait; they are blocked before any
    // other thread exists, so that every thread inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    try {
        glimmer::Service service(options->config);
        const int port = service.Bind(options->host, options->port);
        const bool v6 = options->host.find(':') != std::string::npos;
        std::printf("listening on http://%s%s%s:%d\n", v6 ? "[" : "", options->host.c_str(),
                    v6 ? "]" : "", port);
        std::fflush(stdout);

        std::atomic<bool> run_done{false};
        std::atomic<bool> signalled{false};
        std::thread waiter([&] {
            int signal_number = 0;
            sigwait(&stop_signals, &signal_number);
            if (run_done) return;
            signalled = true;
            service.Stop();
        });
        const bool ran = service.Run();
        run_done = true;
        if (!signalled) pthread_kill(waiter.native_handle(), SIGTERM);
        waiter.join();
        if (!ran || !signalled) {
            std::fprintf(stderr, "glimmerprints: the server stopped unexpectedly\n");
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "glimmerprints: %s\n", e.what());
        return 1;
    }
}
