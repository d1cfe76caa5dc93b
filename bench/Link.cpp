// A home link that breaks, between a client and a service on this machine: bench_link listens
// on 127.0.0.1, forwards each connection to --to, and limits, delays and breaks it as asked
// (see tests/support/BreakingLink.h). The first line on stdout is
// "listening on 127.0.0.1:PORT". It runs until it is ended (SIGTERM or SIGINT).

#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "Version.h"
#include "support/BreakingLink.h"

namespace {

constexpr const char* kUsage =
    "usage: bench_link --to HOST:PORT [--rate BYTES_PER_S] [--delay MS]\n"
    "                  [--break-every BYTES | --break-after BYTES |\n"
    "                   --break-random MEAN_BYTES [--seed N]] [--stall] [--log FILE]\n"
    "       bench_link --help | --version\n"
    "\n"
    "Listens on 127.0.0.1 (a free port, printed as \"listening on 127.0.0.1:PORT\") and\n"
    "forwards every connection to HOST:PORT in both directions, like a home link:\n"
    "  --rate BYTES_PER_S        limits the upload (client to server), over all connections\n"
    "  --delay MS                delays every byte by MS milliseconds, each way\n"
    "  --break-every BYTES       resets the connection that carries every BYTES-th byte of\n"
    "                            upload, counted over all connections\n"
    "  --break-after BYTES       does so once, after BYTES bytes of upload\n"
    "  --break-random MEAN_BYTES does so at random points, MEAN_BYTES apart on average,\n"
    "                            drawn from --seed N (default 1)\n"
    "  --stall                   a break stops forwarding and keeps the sockets open instead\n"
    "  --log FILE                appends one line per connection: bytes each way, how it ended\n"
    "It runs until it is ended (SIGTERM or Ctrl-C).\n";

// Thrown for a wrong command line: one line, then a pointer to --help, exit status 2.
struct CUsageError {
    std::string strText;
};

// Parses the whole text as a decimal number of at least lowest, else throws a one-line usage
// error. from_chars takes no sign, so "-1" and "+5" fail. A trailing rest fails too: for "12x",
// end stops at 'x'. A value too big for 64 bits comes back as an error. With lowest 1, "0" is
// refused.
uint64_t Number(std::string_view option, std::string_view text, uint64_t lowest) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        value < lowest) {
        throw CUsageError{std::string(option) + " needs a whole number from " +
                          std::to_string(lowest) + ", not '" + std::string(text) + "'"};
    }
    return value;
}

// Splits at the last colon, so a host that has colons itself keeps them: "::1:8080" gives host
// "::1" and port 8080. A leading colon means an empty host and is refused. An empty or
// out-of-range port is refused as well, e.g. "localhost:70000".
void ParseTarget(std::string_view text, CLinkOptions& options) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        throw CUsageError{"--to needs HOST:PORT, not '" + std::string(text) + "'"};
    }
    options.strHost = std::string(text.substr(0, colon));
    const uint64_t port = Number("the port of --to", text.substr(colon + 1), 1);
    if (port > 65535) throw CUsageError{"the port of --to must be at most 65535"};
    options.port = static_cast<uint16_t>(port);
}

// Each option except --stall consumes the next argument as its value, and a repeated option
// overwrites the earlier one. The combination checks run only after the loop, so the order of the
// options does not matter.
CLinkOptions Parse(int argc, char** argv) {
    CLinkOptions options;
    bool target = false;
    bool seed = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--stall") {
            options.stall = true;
            continue;
        }
        // Unknown options are caught before the value check, so "--bogus" at the end gets its own
        // message rather than "needs a value".
        const bool known = option == "--to" || option == "--rate" || option == "--delay" ||
                           option == "--break-every" || option == "--break-after" ||
                           option == "--break-random" || option == "--seed" || option == "--log";
        if (!known) throw CUsageError{"unknown option '" + std::string(option) + "'"};
        if (i + 1 == argc) throw CUsageError{std::string(option) + " needs a value"};
        const std::string_view value = argv[++i];
        if (option == "--to") {
            ParseTarget(value, options);
            target = true;
        } else if (option == "--rate") {
            options.rate = Number(option, value, 1);
        } else if (option == "--delay") {
            options.delay = std::chrono::milliseconds(Number(option, value, 0));
        } else if (option == "--break-every") {
            options.breakEvery = Number(option, value, 1);
        } else if (option == "--break-after") {
            options.breakAfter = Number(option, value, 1);
        } else if (option == "--break-random") {
            options.breakRandomMean = Number(option, value, 1);
        } else if (option == "--seed") {
            options.seed = Number(option, value, 0);
            seed = true;
        } else {
            if (value.empty()) throw CUsageError{"--log needs a file"};
            options.strLogPath = std::string(value);
        }
    }
    if (!target) throw CUsageError{"--to HOST:PORT is needed"};
    // Each --break-* value is at least 1 when given, so a nonzero value means the option was used.
    // The sum counts how many were given, from 0 to 3.
    const int breaks =
        (options.breakEvery != 0) + (options.breakAfter != 0) + (options.breakRandomMean != 0);
    if (breaks > 1) {
        throw CUsageError{"--break-every, --break-after and --break-random exclude each other"};
    }
    // The seed flag is kept apart because 0 is a valid seed and cannot mark "not given".
    if (seed && options.breakRandomMean == 0) throw CUsageError{"--seed goes with --break-random"};
    if (options.stall && breaks == 0) throw CUsageError{"--stall needs a --break-* option"};
    return options;
}

}  // namespace

// --help, -h and --version are looked for anywhere before parsing, so they answer even beside a
// wrong or missing option.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::puts("bench_link " PV_VERSION);
            return 0;
        }
    }
    CLinkOptions options;
    try {
        options = Parse(argc, argv);
    } catch (const CUsageError& error) {
        std::fprintf(stderr, "bench_link: %s\nTry 'bench_link --help' for more information.\n",
                     error.strText.c_str());
        return 2;
    }
    // The link's thread inherits this mask, so the signals reach sigwait below.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    try {
        // The link lives only inside this block, so it is destroyed once sigwait returns.
        CBreakingLink link(options);
        std::printf("listening on %s\n", link.HostAndPort().c_str());
        // The flush makes the port line reach a reader on a pipe at once, where stdout would
        // otherwise be held in a buffer.
        std::fflush(stdout);
        int signal = 0;
        // Blocks until SIGTERM or SIGINT arrives. Which one it was is not used, and both end with
        // status 0.
        sigwait(&ending, &signal);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_link: %s\n", error.what());
        return 1;
    }
    return 0;
}
