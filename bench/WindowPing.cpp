// Pings a window the way a desktop does (_NET_WM_PING, every INTERVAL ms) and notes when each
// answer comes: a window whose thread is blocked answers nothing until it runs again, so the
// longest time between two answers is the longest the window went silent.
//   bench_ping WINDOW SECONDS INTERVAL_MS OUTFILE
// WINDOW is the window's id (decimal or 0x hex). It pings for SECONDS, or until the window
// is unmapped or destroyed (the dialog has ended). OUTFILE gets one line per answer,
// "answer <monotonic ns>", then "sent=<n> answers=<n> longest_silence_ms=<ms>" where the
// silence runs from the first ping to the first answer, between answers, and from the last
// answer to the end. Written whole, then renamed into place.
// Exit status: 0 when the window answered at least once, 1 otherwise, 2 on a usage error.

#include <X11/Xlib.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::int64_t MonotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int IgnoreXErrors(Display*, XErrorEvent*) {
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench_ping WINDOW SECONDS INTERVAL_MS OUTFILE\n");
        return 2;
    }
    const Window window = std::strtoul(argv[1], nullptr, 0);
    const double seconds = std::atof(argv[2]);
    const long intervalMs = std::atol(argv[3]);
    const std::string outFile = argv[4];
    if (window == 0 || seconds <= 0 || intervalMs <= 0) {
        std::fprintf(stderr, "bench_ping: bad WINDOW, SECONDS or INTERVAL_MS\n");
        return 2;
    }

    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "bench_ping: cannot open the display\n");
        return 1;
    }
    XSetErrorHandler(IgnoreXErrors);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
    const Window root = DefaultRootWindow(display);
    // The window answers by sending the ping back to the root window, to the clients that
    // take its structure or substructure events (toolkits differ in which).
    XSelectInput(display, root, StructureNotifyMask | SubstructureNotifyMask);
    XSync(display, False);

    const std::int64_t start = MonotonicNs();
    const std::int64_t end = start + static_cast<std::int64_t>(seconds * 1e9);
    const std::int64_t interval = intervalMs * 1000000;
    std::int64_t nextPing = start;
    long sent = 0;
    std::vector<std::int64_t> answers;
    const int xfd = ConnectionNumber(display);
    std::int64_t stop = end;
    bool gone = false;
    while (!gone) {
        const std::int64_t now = MonotonicNs();
        if (now >= end) break;
        if (now >= nextPing) {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = protocols;
            event.xclient.format = 32;
            event.xclient.data.l[0] = static_cast<long>(ping);
            event.xclient.data.l[1] = ++sent;  // the time stamp field: the ping's number
            event.xclient.data.l[2] = static_cast<long>(window);
            XSendEvent(display, window, False, NoEventMask, &event);
            XFlush(display);
            nextPing += interval;
        }
        pollfd pfd{xfd, POLLIN, 0};
        const auto waitMs = static_cast<int>(std::max<std::int64_t>(
            0, (std::min(nextPing, end) - MonotonicNs() + 999999) / 1000000));
        if (!XPending(display)) ::poll(&pfd, 1, waitMs);
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == ClientMessage && event.xclient.message_type == protocols &&
                static_cast<Atom>(event.xclient.data.l[0]) == ping &&
                static_cast<Window>(event.xclient.data.l[2]) == window)
                answers.push_back(MonotonicNs());
            if ((event.type == UnmapNotify && event.xunmap.window == window) ||
                (event.type == DestroyNotify && event.xdestroywindow.window == window)) {
                gone = true;
                stop = MonotonicNs();
            }
        }
    }
    XCloseDisplay(display);

    std::int64_t longest = 0;
    std::int64_t previous = start;
    for (std::int64_t t : answers) {
        longest = std::max(longest, t - previous);
        previous = t;
    }
    longest = std::max(longest, stop - previous);

    const std::string temporary = outFile + ".part";
    std::FILE* out = std::fopen(temporary.c_str(), "w");
    if (!out) {
        std::fprintf(stderr, "bench_ping: cannot write %s: %s\n", outFile.c_str(),
                     std::strerror(errno));
        return 1;
    }
    for (std::int64_t t : answers) std::fprintf(out, "answer %lld\n", static_cast<long long>(t));
    std::fprintf(out, "sent=%ld answers=%zu longest_silence_ms=%.1f\n", sent, answers.size(),
                 static_cast<double>(longest) / 1e6);
    if (std::fclose(out) != 0 || std::rename(temporary.c_str(), outFile.c_str()) != 0) {
        std::fprintf(stderr, "bench_ping: cannot write %s\n", outFile.c_str());
        return 1;
    }
    return answers.empty() ? 1 : 0;
}
