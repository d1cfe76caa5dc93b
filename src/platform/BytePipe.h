#pragma once
// Bytes handed from one thread to another in order, through a bounded buffer: the writer
// waits while the buffer is full, the reader takes what has come.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

class CBytePipe {
public:
    explicit CBytePipe(std::size_t capacity) : m_capacity(capacity) {}

    // Appends a copy of `size` bytes, waiting while the buffer holds `capacity` bytes or more.
    void Push(const char* data, std::size_t size);
    // No more bytes will come.
    void Close();

    enum class Pop { kData, kEmpty, kClosed };
    // Every piece that has come, in order, into `out` (replacing its content): kData. kEmpty
    // when nothing came within `wait`; kClosed once the pipe is closed and empty.
    Pop Take(std::vector<std::string>& out, std::chrono::milliseconds wait);

private:
    const std::size_t m_capacity;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_pieces;
    std::size_t m_held = 0;
    bool m_closed = false;
};
