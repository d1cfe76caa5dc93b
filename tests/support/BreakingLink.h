#pragma once
// A home link on one machine: a TCP proxy on 127.0.0.1 that forwards every connection it
// accepts to one address, limits the upload (client to server) to a rate, delays every byte
// in both directions, and breaks connections after given amounts of upload, either with a
// reset of both sides or, with `stall`, by forwarding nothing more while the sockets stay open.
//
// The proxy binds port 0 and listens in its constructor, so it is ready when that returns.
// It runs on its own thread; the destructor stops it, closes every connection and joins it.
// It needs no GTest: bench_link is a thin program around it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct CLinkOptions {
    // Where connections go: a host name or address, and a port.
    std::string strHost = "127.0.0.1";
    uint16_t port = 0;
    // Upload bytes per second over all connections; 0 for no limit.
    uint64_t rate = 0;
    // Added to every byte's way, in each direction.
    std::chrono::milliseconds delay{0};
    // Breaks: every `breakEvery` bytes of upload (counted over all connections), once after
    // `breakAfter` bytes, or at random points `breakRandomMean` bytes apart on average (drawn
    // from `seed`). 0 turns each off.
    uint64_t breakEvery = 0;
    uint64_t breakAfter = 0;
    // Or at each of these upload counts, in rising order (a fault at a chosen request of
    // several, say).
    std::vector<uint64_t> breaksAt;
    uint64_t breakRandomMean = 0;
    uint64_t seed = 1;
    // A break stops forwarding on the connection and keeps both sockets open, instead of
    // resetting them, until the client closes. A client that closes while its own bytes are
    // still held back sends its FIN behind them, where the link never reads it: such a
    // connection stays until the link stops.
    bool stall = false;
    // One line per connection (bytes each way, how it ended) is appended here; empty for none.
    std::string strLogPath;
};

class CBreakingLink {
public:
    // Throws std::runtime_error when the address cannot be resolved, the log cannot be opened
    // or the proxy cannot listen.
    explicit CBreakingLink(CLinkOptions options);
    ~CBreakingLink();
    CBreakingLink(const CBreakingLink&) = delete;
    CBreakingLink& operator=(const CBreakingLink&) = delete;

    uint16_t Port() const { return m_port; }
    // "127.0.0.1:<port>"
    std::string HostAndPort() const;

    // Bytes handed to the server and to clients, over all connections.
    uint64_t BytesUp() const { return m_bytesUp.load(); }
    uint64_t BytesDown() const { return m_bytesDown.load(); }
    // Connections accepted, and breaks done (resets or stalls).
    uint64_t Connections() const { return m_connections.load(); }
    uint64_t Breaks() const { return m_breaks.load(); }

private:
    class CLoop;

    int m_listenFd = -1;
    int m_wakeFd = -1;
    uint16_t m_port = 0;
    std::FILE* m_log = nullptr;
    std::atomic<bool> m_stopping{false};
    std::atomic<uint64_t> m_bytesUp{0};
    std::atomic<uint64_t> m_bytesDown{0};
    std::atomic<uint64_t> m_connections{0};
    std::atomic<uint64_t> m_breaks{0};
    std::unique_ptr<CLoop> m_loop;
    std::thread m_thread;
};
