#pragma once
// A picture file read for the body, like a buffered binary stream, in pieces of up to
// kPieceSize bytes. One reader serves every picture of an order.
//
// A picture larger than one piece is read ahead on a thread of the reader's own, at most
// kSlots - 1 pieces before the one in hand: its reading and the body's writing (and
// fingerprint) overlap on two processors. Everything else is read where it is asked for: a
// picture of one piece, or a file that is no regular file. Either way the caller sees the
// same pieces, the same end and the same failures.

#include <sys/stat.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

class CPictureReader {
public:
    static constexpr std::size_t kPieceSize = 256 * 1024;
    static constexpr std::size_t kSlots = 4;

    CPictureReader();
    ~CPictureReader();
    CPictureReader(const CPictureReader&) = delete;
    CPictureReader& operator=(const CPictureReader&) = delete;

    // False when the file cannot be opened for reading. A folder opens on Linux, but it is
    // no file that can be read, so it counts as one that cannot be opened.
    bool Open(const char* path);
    // Stops reading the picture (also part-way) and closes it.
    void Close();
    // The next piece of the file; empty at the end of the file or after a failed read. The
    // piece stays valid until the next call.
    std::string_view Next();
    bool AtEnd() const { return m_atEnd; }
    // After the end was reached: true when what was read is the file as it was opened,
    // exactly as many bytes as it had then and its size and modification time unchanged
    // since. A picture the host cuts, extends or rewrites while it is copied fails this.
    // Only a regular file has a size to hold it to.
    bool ReadAsOpened() const;

private:
    enum class Outcome { kMore, kEnd, kFailed };
    // One read into `slot`: its size, or the end or a failure.
    Outcome ReadInto(std::size_t slot, std::uint64_t readSoFar, std::size_t& size);
    std::string_view NextReadHere();
    std::string_view NextReadAhead();
    bool StartReadingAhead();
    void ReadAhead();

    std::array<std::unique_ptr<char[]>, kSlots> m_buffers;
    int m_fd = -1;
    struct stat m_opened {};   // the file as it was when opened
    std::uint64_t m_read = 0;  // bytes read from the file so far
    bool m_atEnd = false;
    bool m_failed = false;
    bool m_ahead = false;  // this picture is read on the thread

    // Shared with the thread, under m_mutex. The filled slots run from m_first, the one in
    // hand (m_holding) first; the thread fills the slot after the last.
    std::mutex m_mutex;
    std::condition_variable m_toThread;  // a job, a stop, the end, or slots handed back
    std::condition_variable m_toTaker;   // a piece read, or the job ended
    bool m_threadWaits = false;
    bool m_takerWaits = false;
    std::array<std::size_t, kSlots> m_sizes{};
    std::size_t m_first = 0;
    std::size_t m_filled = 0;
    bool m_holding = false;
    bool m_job = false;   // the thread reads the open picture
    bool m_stop = false;  // the picture is closed before its end: stop reading it
    bool m_quit = false;
    Outcome m_outcome = Outcome::kMore;  // how the thread's reading ended
    std::uint64_t m_readAhead = 0;       // bytes the thread has read
    std::thread m_thread;
    bool m_noThread = false;  // no thread could be had: every picture is read here
};
