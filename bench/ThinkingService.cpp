// A print service that thinks before it answers: it takes each POST whole, waits SECONDS,
// then answers a password, the way a busy service may hold its answer while it stores a
// large order. It stores nothing.
//   bench_thinking_service SECONDS LOGFILE
// The first line on stdout is "listening on http://127.0.0.1:PORT". LOGFILE gets, per
// request, "first-byte-realtime <realtime ns>" when the body's first byte arrives (the
// order's first byte, for comparing with a start time taken in another process),
// "received <monotonic ns>" when the body is in and "answered <monotonic ns>" once the
// answer is sent. SECONDS may be 0: the answer goes at once. It runs until it is ended
// (SIGTERM).

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::int64_t MonotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::int64_t RealtimeNs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void Log(const std::string& path, const char* what, std::int64_t ns = MonotonicNs()) {
    if (std::FILE* log = std::fopen(path.c_str(), "a")) {
        std::fprintf(log, "%s %lld\n", what, static_cast<long long>(ns));
        std::fclose(log);
    }
}

// The value of Content-Length in a request head, or -1.
long long ContentLength(const std::string& head) {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return -1;
    return std::atoll(lower.c_str() + at + 17);
}

// Reads one request whole (head and Content-Length body), logging when its body's first
// byte arrived; false when the client went away.
bool ReadRequest(int fd, const std::string& logFile) {
    std::string head;
    char buffer[64 * 1024];
    std::size_t headEnd = std::string::npos;
    while (headEnd == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        head.append(buffer, static_cast<std::size_t>(n));
        headEnd = head.find("\r\n\r\n");
    }
    long long left = ContentLength(head);
    if (left < 0) return false;
    // Body bytes that came with the head count as the first ones.
    const auto early = static_cast<long long>(head.size() - headEnd - 4);
    bool firstLogged = false;
    const auto bodyBytes = [&](long long n) {
        if (n > 0 && !firstLogged) Log(logFile, "first-byte-realtime", RealtimeNs());
        firstLogged = firstLogged || n > 0;
        left -= n;
    };
    bodyBytes(early);
    while (left > 0) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bodyBytes(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_thinking_service SECONDS LOGFILE\n");
        return 2;
    }
    const auto think = std::chrono::duration<double>(std::atof(argv[1]));
    const std::string logFile = argv[2];

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::fprintf(stderr, "bench_thinking_service: cannot listen: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("listening on http://127.0.0.1:%u\n", ntohs(address.sin_port));
    std::fflush(stdout);

    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n"
        "Connection: close\r\n\r\nthink-pw-1";
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            std::perror("bench_thinking_service: accept");
            return 1;
        }
        if (ReadRequest(fd, logFile)) {
            Log(logFile, "received");
            std::this_thread::sleep_for(think);
            const bool sent = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) ==
                              static_cast<ssize_t>(answer.size());
            if (sent) Log(logFile, "answered");
        }
        ::close(fd);
    }
}
