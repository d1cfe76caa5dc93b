/*
 * Forwards TCP connections accepted on a loopback port to a target host, using one background
 * thread that runs a ppoll loop. Each connection has an upload flow and a download flow. Their
 * chunks are held for a configured delay before being written on, and the upload is rate-limited
 * by a token bucket shared by all connections. When the upload byte count reaches a break point
 * chosen by NextGap, the loop waits until those bytes reach the server and then resets or stalls
 * the connection. The destructor sets the stop flag and writes to an eventfd, so the loop wakes,
 * resets any remaining connections and exits before the sockets close.
 */
#include "support/BreakingLink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Large reads keep the number of calls low at 20 MB/s; the queue bound keeps a fast sender
// from filling memory while its bytes wait out the delay.
constexpr std::size_t kReadSize = 256 * 1024;
// A flow whose unsent bytes reach this cap stops being read until writes bring it below.
constexpr std::size_t kMaxQueued = 8 * 1024 * 1024;

std::runtime_error Failure(const std::string& what) {
    return std::runtime_error("breaking link: " + what);
}

std::string ErrnoText(int error) {
    return std::strerror(error);
}

// Closes with a reset (RST) instead of a FIN: SO_LINGER on with a zero time-out.
void ResetClose(int fd) {
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

// Both legs disable Nagle, so small chunks go out as soon as they are due instead of being
// coalesced.
void SetNoDelay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// One direction of a connection: bytes read and waiting for their time to be written.
struct CFlow {
    // The bytes of one recv, with the time they may be sent; sent tracks partial writes, so a
    // short send resumes where it stopped.
    struct CChunk {
        Clock::time_point due;
        std::vector<char> bytes;
        std::size_t sent = 0;
    };
    std::deque<CChunk> chunks;
    // queued counts unsent bytes across chunks and bounds reading; delivered counts bytes written
    // and is reported in the log.
    std::size_t queued = 0;
    uint64_t delivered = 0;
    bool eof = false;      // the reading side ended with a FIN
    bool shut = false;     // and that FIN was passed on once every byte was written
    bool blocked = false;  // the writing side's socket buffer is full

    // Only the front chunk is checked: chunks are appended in read order with the same delay, so
    // due times never decrease.
    bool Due(Clock::time_point now) const { return !chunks.empty() && chunks.front().due <= now; }
};

// client is the accepted socket and server the outgoing one, both -1 after End; up carries client
// to server, down carries server to client.
struct CConnection {
    uint64_t id = 0;
    std::string strPeer;
    int client = -1;
    int server = -1;
    // False while the non-blocking connect to the target is still in progress.
    bool connected = false;
    CFlow up;
    CFlow down;
    // The upload reached a break point; the break comes once those bytes are written.
    bool breakPending = false;
    // And it waits for the server to take the last of those bytes from the socket.
    bool draining = false;
    // Set after a break when the stall option is on: nothing more is moved, and the connection
    // ends only when the client socket reports an event.
    bool stalled = false;
    // Set by End; Run removes such connections after each step pass.
    bool done = false;
};

enum class EClose { Normal, Reset };

}  // namespace

// Holds the connections, the upload token bucket and the break schedule; the bucket and the byte
// count toward breaks are shared by all connections.
class CBreakingLink::CLoop {
public:
    CLoop(CBreakingLink& link, CLinkOptions options, sockaddr_storage target,
          socklen_t targetLength)
        : m_link(link),
          m_options(std::move(options)),
          m_target(target),
          m_targetLength(targetLength),
          m_random(m_options.seed) {
        // The bucket holds 10 ms of the rate and at least one byte: a rate of 20,000,000 gives
        // capacity 200,000 and threshold 100,000, while a rate of 50 gives capacity 1 and
        // threshold 1.
        m_capacity = std::max(static_cast<double>(m_options.rate) * 0.01, 1.0);
        m_threshold = std::max(1.0, std::floor(m_capacity / 2));
        // The bucket starts full, and the first break point is counted from zero uploaded bytes.
        m_tokens = m_capacity;
        m_refilled = Clock::now();
        m_nextBreak = NextGap(0);
    }

    void Run();

private:
    // The upload count of the first break after `from`, or 0 for none.
    uint64_t NextGap(uint64_t from) {
        // The constructor allows only one kind of break, so the kinds are tested in a fixed order;
        // a fixed interval gives from plus breakEvery, so 1000 gives 1000, 2000, 3000.
        if (m_options.breakEvery) return from + m_options.breakEvery;
        if (m_options.breakRandomMean) {
            std::exponential_distribution<double> gap(
                1.0 / static_cast<double>(m_options.breakRandomMean));
            // The gap is drawn from an exponential distribution with the given mean, rounded and
            // at least one byte, so the next break always lies past the current one.
            return from + std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(gap(m_random))));
        }
        // breakAfter applies only from 0; after it fires the list below is empty, which gives 0
        // and no more breaks.
        if (m_options.breakAfter && from == 0) return m_options.breakAfter;
        // The first entry greater than from, in list order, is taken, so an entry not past the
        // previous point is skipped.
        for (const uint64_t at : m_options.breaksAt)
            if (at > from) return at;
        return 0;
    }

    void Refill(Clock::time_point now) {
        // A rate of 0 means no limit, and the bucket is left untouched.
        if (m_options.rate == 0) return;
        const double seconds = std::chrono::duration<double>(now - m_refilled).count();
        // Adds rate tokens per elapsed second, capped at capacity; a rate of 1,000,000 with 5 ms
        // elapsed adds 5,000 tokens.
        m_tokens = std::min(m_capacity, m_tokens + seconds * static_cast<double>(m_options.rate));
        m_refilled = now;
    }

    // How many upload bytes the connection may read now; 0 when it must wait.
    bool UploadOpen(const CConnection& c) const {
        // Reading stops after EOF, while a break is pending, once stalled, and when the queue is
        // at its cap.
        return c.connected && !c.up.eof && !c.breakPending && !c.stalled &&
               c.up.queued < kMaxQueued;
    }
    // Room is the smallest of the read size, the free queue space, the whole tokens and the bytes
    // left to the next break, so a read never passes a break point; 100 bytes before the break
    // limit the read to 100.
    std::size_t UploadRoom(const CConnection& c) const {
        if (!UploadOpen(c)) return 0;
        std::size_t room = std::min(kReadSize, kMaxQueued - c.up.queued);
        if (m_options.rate) room = std::min(room, static_cast<std::size_t>(m_tokens));
        if (m_nextBreak) room = std::min(room, static_cast<std::size_t>(m_nextBreak - m_uploaded));
        return room;
    }
    // The download is neither rate-limited nor held back by a pending break.
    bool DownloadOpen(const CConnection& c) const {
        return c.connected && !c.down.eof && !c.stalled && c.down.queued < kMaxQueued;
    }

    void Accept();
    void Step(CConnection& c, short clientEvents, short serverEvents);
    // Reads into the flow; false when the connection ended.
    bool Read(CConnection& c, CFlow& flow, int fd, std::size_t room, bool upload);
    // Writes what is due; false when the connection ended.
    bool Write(CConnection& c, CFlow& flow, int fd, bool upload);
    void Break(CConnection& c);
    void End(CConnection& c, const std::string& how, EClose close);

    CBreakingLink& m_link;
    const CLinkOptions m_options;
    const sockaddr_storage m_target;
    const socklen_t m_targetLength;
    std::mt19937_64 m_random;
    std::vector<std::unique_ptr<CConnection>> m_connections;
    // One read buffer is reused for every recv, and each chunk copies out only the bytes received.
    std::vector<char> m_scratch = std::vector<char>(kReadSize);
    // The token bucket of the upload: it holds 10 ms of the rate, so the rate is smooth
    // within that; a reader waits until half of it is there, so that wake-ups stay few.
    double m_capacity = 0;
    double m_threshold = 0;
    double m_tokens = 0;
    Clock::time_point m_refilled;
    // m_uploaded counts upload bytes read across all connections; m_nextBreak is the count at
    // which the next break falls, 0 for none.
    uint64_t m_uploaded = 0;
    uint64_t m_nextBreak = 0;
};

void CBreakingLink::CLoop::Run() {
    std::vector<pollfd> fds;
    // The poll set is rebuilt on every pass, because which events matter depends on tokens, queues
    // and flags that each step changes.
    while (!m_link.m_stopping.load()) {
        const Clock::time_point now = Clock::now();
        Refill(now);
        fds.clear();
        // Slots 0 and 1 are the wake eventfd and the listener; each connection then takes two
        // slots, client then server, in the order of m_connections, which the stepping below
        // relies on.
        fds.push_back({m_link.m_wakeFd, POLLIN, 0});
        fds.push_back({m_link.m_listenFd, POLLIN, 0});
        Clock::time_point wake = Clock::time_point::max();
        for (const auto& owned : m_connections) {
            const CConnection& c = *owned;
            short clientEvents = 0;
            short serverEvents = 0;
            // A stalled connection watches only its client, for hang-up.
            if (c.stalled) {
                clientEvents = POLLRDHUP;
            } else if (!c.connected) {
                // Completion of a non-blocking connect is reported as writability.
                serverEvents = POLLOUT;
            } else {
                // The client is read only when the bucket holds at least the threshold; otherwise
                // the loop sleeps until it will, so 50,000 missing tokens at 10,000,000 bytes/s
                // means 5 ms.
                if (UploadOpen(c) && (m_options.rate == 0 || m_tokens >= m_threshold)) {
                    clientEvents |= POLLIN;
                } else if (UploadOpen(c)) {
                    const double wait =
                        (m_threshold - m_tokens) / static_cast<double>(m_options.rate);
                    wake = std::min(wake, now + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(wait)));
                }
                if (DownloadOpen(c)) serverEvents |= POLLIN;
                // While the server socket's send queue empties ahead of a break, the loop wakes
                // every millisecond to check it.
                if (c.draining) wake = std::min(wake, now + std::chrono::milliseconds(1));
                for (const CFlow* flow : {&c.up, &c.down}) {
                    if (flow->chunks.empty()) continue;
                    // A flow that hit a full buffer waits for POLLOUT on the socket it writes to;
                    // otherwise the loop wakes when its front chunk is due.
                    if (flow->blocked) {
                        (flow == &c.up ? serverEvents : clientEvents) |= POLLOUT;
                    } else {
                        wake = std::min(wake, flow->chunks.front().due);
                    }
                }
            }
            // A socket with nothing asked of it stays out of the set: an error or hang-up
            // would otherwise wake the loop again and again while it waits for tokens.
            fds.push_back({clientEvents ? c.client : -1, clientEvents, 0});
            fds.push_back({serverEvents ? c.server : -1, serverEvents, 0});
        }
        // With no deadline, ppoll blocks until a socket or the wake eventfd is ready.
        timespec timeout{};
        timespec* timeoutPointer = nullptr;
        if (wake != Clock::time_point::max()) {
            const auto wait = std::max(wake - now, Clock::duration::zero());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
            timeout.tv_nsec = static_cast<long>(ns % 1000000000);
            timeoutPointer = &timeout;
        }
        // An interrupted wait goes round again; any other ppoll error ends the loop, and the
        // remaining connections are reset below.
        if (::ppoll(fds.data(), fds.size(), timeoutPointer, nullptr) < 0 && errno != EINTR) break;
        if (m_link.m_stopping.load()) break;
        Refill(Clock::now());
        // Connections accepted now are not in `fds` yet: step the ones that are.
        const std::size_t known = m_connections.size();
        for (std::size_t i = 0; i < known; ++i) {
            Step(*m_connections[i], fds[2 + 2 * i].revents, fds[3 + 2 * i].revents);
        }
        // Accepting after the steps means new connections join the poll set on the next pass.
        if (fds[1].revents & POLLIN) Accept();
        // Ended connections are removed only after every step, which keeps indices aligned with
        // fds during the pass.
        std::erase_if(m_connections, [](const auto& c) { return c->done; });
    }
    // On stop, every connection left is reset and logged.
    for (auto& c : m_connections) End(*c, "stopped with the link", EClose::Reset);
}

// Accepts until the non-blocking listener has none left, and starts a non-blocking connect to the
// target for each one.
void CBreakingLink::CLoop::Accept() {
    for (;;) {
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        const int client = ::accept4(m_link.m_listenFd, reinterpret_cast<sockaddr*>(&peer),
                                     &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // Any failure, EAGAIN included, ends this round of accepting.
        if (client < 0) return;
        auto c = std::make_unique<CConnection>();
        c->id = ++m_link.m_connections;
        c->client = client;
        char address[INET_ADDRSTRLEN] = "?";
        ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
        // The peer is formatted as IPv4 because the listener is AF_INET.
        c->strPeer = std::string(address) + ":" + std::to_string(ntohs(peer.sin_port));
        SetNoDelay(client);
        c->server =
            ::socket(m_target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
        if (c->server < 0) {
            End(*c, "no socket for the server: " + ErrnoText(errno), EClose::Reset);
            continue;
        }
        SetNoDelay(c->server);
        // A connect that completes at once is marked connected; EINPROGRESS is left for POLLOUT in
        // Run; any other error resets the client.
        if (::connect(c->server, reinterpret_cast<const sockaddr*>(&m_target), m_targetLength) ==
            0) {
            c->connected = true;
        } else if (errno != EINPROGRESS) {
            End(*c, "the server refused: " + ErrnoText(errno), EClose::Reset);
            continue;
        }
        m_connections.push_back(std::move(c));
    }
}

void CBreakingLink::CLoop::Step(CConnection& c, short clientEvents, short serverEvents) {
    if (c.stalled) {
        // Any event on a stalled client's socket means it closed or failed.
        if (clientEvents) End(c, "stalled, then the client went away", EClose::Reset);
        return;
    }
    if (!c.connected) {
        if (!serverEvents) return;
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(c.server, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) return End(c, "the server refused: " + ErrnoText(error), EClose::Reset);
        c.connected = true;
    }
    // Hang-up and error count as readable, so recv reports the EOF or the error.
    const short readable = POLLIN | POLLHUP | POLLERR;
    if (clientEvents & readable) {
        // With room 0 (no whole tokens yet, or a break pending) the data stays in the socket.
        if (const std::size_t room = UploadRoom(c);
            room > 0 && !Read(c, c.up, c.client, room, true))
            return;
    }
    if ((serverEvents & readable) && DownloadOpen(c) &&
        !Read(c, c.down, c.server, kReadSize, false))
        return;
    const Clock::time_point now = Clock::now();
    // Due upload is written before download; a false return means End has run, so nothing more is
    // done with this connection.
    if (c.up.Due(now) && !Write(c, c.up, c.server, true)) return;
    if (c.down.Due(now) && !Write(c, c.down, c.client, false)) return;
    if (c.breakPending && c.up.chunks.empty()) {
        // A reset drops what the socket has not yet delivered: the break waits until the
        // server has every byte up to the break point.
        int unsent = 0;
        // SIOCOUTQ gives the bytes still queued on the server socket; while any remain, draining
        // keeps Run waking every millisecond and the break is tried again on the next step.
        if (::ioctl(c.server, SIOCOUTQ, &unsent) == 0 && unsent > 0) {
            c.draining = true;
            return;
        }
        return Break(c);
    }
    // A FIN goes on once every byte before it is written.
    if (c.up.eof && c.up.chunks.empty() && !c.up.shut) {
        ::shutdown(c.server, SHUT_WR);
        c.up.shut = true;
    }
    if (c.down.eof && c.down.chunks.empty() && !c.down.shut) {
        ::shutdown(c.client, SHUT_WR);
        c.down.shut = true;
    }
    // Both directions have passed on their FIN, so the connection closes normally.
    if (c.up.shut && c.down.shut) End(c, "closed", EClose::Normal);
}

bool CBreakingLink::CLoop::Read(CConnection& c, CFlow& flow, int fd, std::size_t room,
                                bool upload) {
    const ssize_t n = ::recv(fd, m_scratch.data(), room, 0);
    if (n < 0) {
        // Nothing to read yet, or interrupted: the connection carries on.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
        End(c, std::string(upload ? "the client" : "the server") + " failed: " + ErrnoText(errno),
            EClose::Reset);
        return false;
    }
    // Zero bytes is the peer's FIN; EOF stops further reads on this flow, and Step passes the FIN
    // on once the queue is empty.
    if (n == 0) {
        flow.eof = true;
        return true;
    }
    const auto count = static_cast<std::size_t>(n);
    // Each chunk becomes due the configured delay after it was read.
    flow.chunks.push_back({Clock::now() + m_options.delay,
                           std::vector<char>(m_scratch.data(), m_scratch.data() + count)});
    flow.queued += count;
    if (upload) {
        // Tokens are spent only on upload bytes.
        if (m_options.rate) m_tokens -= static_cast<double>(count);
        m_uploaded += count;
        // Equality is enough because UploadRoom caps each read at the bytes left to the break
        // point; the next point is set at once, and breakPending stops further upload reads on
        // this connection.
        if (m_nextBreak && m_uploaded == m_nextBreak) {
            c.breakPending = true;
            m_nextBreak = NextGap(m_nextBreak);
        }
    }
    return true;
}

bool CBreakingLink::CLoop::Write(CConnection& c, CFlow& flow, int fd, bool upload) {
    const Clock::time_point now = Clock::now();
    // Cleared first and set again only if a send would block, which makes Run wait for POLLOUT.
    flow.blocked = false;
    while (flow.Due(now)) {
        CFlow::CChunk& chunk = flow.chunks.front();
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE.
        const ssize_t n = ::send(fd, chunk.bytes.data() + chunk.sent,
                                 chunk.bytes.size() - chunk.sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                flow.blocked = true;
                return true;
            }
            End(c,
                std::string(upload ? "the server" : "the client") + " failed: " + ErrnoText(errno),
                EClose::Reset);
            return false;
        }
        const auto count = static_cast<std::size_t>(n);
        // A short send keeps the chunk at the front with sent advanced.
        chunk.sent += count;
        flow.queued -= count;
        flow.delivered += count;
        (upload ? m_link.m_bytesUp : m_link.m_bytesDown) += count;
        if (chunk.sent == chunk.bytes.size()) flow.chunks.pop_front();
    }
    return true;
}

// Counts the break, then either stalls the connection, leaving it open but moving nothing, or
// resets both sockets.
void CBreakingLink::CLoop::Break(CConnection& c) {
    ++m_link.m_breaks;
    c.breakPending = false;
    if (m_options.stall) {
        c.stalled = true;
        return;
    }
    End(c, "broken with a reset", EClose::Reset);
}

// Closes both sockets with a reset or an ordinary close, marks the connection done for removal,
// and logs its totals when a log is open.
void CBreakingLink::CLoop::End(CConnection& c, const std::string& how, EClose close) {
    for (int fd : {c.client, c.server}) {
        if (fd < 0) continue;
        if (close == EClose::Reset) {
            ResetClose(fd);
        } else {
            ::close(fd);
        }
    }
    // Setting -1 keeps a later End from closing the same descriptors again.
    c.client = c.server = -1;
    c.done = true;
    if (m_link.m_log) {
        std::fprintf(m_link.m_log, "connection %llu from %s: up %llu bytes, down %llu bytes, %s\n",
                     static_cast<unsigned long long>(c.id), c.strPeer.c_str(),
                     static_cast<unsigned long long>(c.up.delivered),
                     static_cast<unsigned long long>(c.down.delivered), how.c_str());
        std::fflush(m_link.m_log);
    }
}

CBreakingLink::CBreakingLink(CLinkOptions options) {
    if (options.port == 0) throw Failure("no port to forward to");
    // Counts how many break kinds are set and refuses more than one, which lets NextGap test them
    // in a fixed order.
    if ((options.breakEvery != 0) + (options.breakAfter != 0) + (options.breakRandomMean != 0) +
            !options.breaksAt.empty() >
        1) {
        throw Failure("only one kind of break at a time");
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(options.port);
    if (const int error = ::getaddrinfo(options.strHost.c_str(), port.c_str(), &hints, &found);
        error != 0) {
        throw Failure("cannot resolve " + options.strHost + ": " + ::gai_strerror(error));
    }
    sockaddr_storage target{};
    // Only the first resolved address is used as the target.
    const auto targetLength = found->ai_addrlen;
    std::memcpy(&target, found->ai_addr, targetLength);
    ::freeaddrinfo(found);

    if (!options.strLogPath.empty()) {
        m_log = std::fopen(options.strLogPath.c_str(), "a");
        if (!m_log) throw Failure("cannot open " + options.strLogPath + ": " + ErrnoText(errno));
    }
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listenFd < 0 || m_wakeFd < 0 ||
        ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(m_listenFd, 64) != 0 ||
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // errno is captured before the close calls can change it.
        const std::string error = ErrnoText(errno);
        if (m_listenFd >= 0) ::close(m_listenFd);
        if (m_wakeFd >= 0) ::close(m_wakeFd);
        if (m_log) std::fclose(m_log);
        throw Failure("cannot listen on 127.0.0.1: " + error);
    }
    m_port = ntohs(address.sin_port);
    // The loop is built before the thread starts, so Run always has its loop.
    m_loop = std::make_unique<CLoop>(*this, std::move(options), target, targetLength);
    m_thread = std::thread([this] { m_loop->Run(); });
}

// The eventfd write wakes ppoll so the stop flag is seen at once; the join comes before the
// descriptors close, because the loop polls them.
CBreakingLink::~CBreakingLink() {
    m_stopping = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
    m_thread.join();
    ::close(m_listenFd);
    ::close(m_wakeFd);
    if (m_log) std::fclose(m_log);
}

// Reachable only from this host, on the port the system chose.
std::string CBreakingLink::HostAndPort() const {
    return "127.0.0.1:" + std::to_string(m_port);
}
