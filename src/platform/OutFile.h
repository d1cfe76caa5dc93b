#pragma once
// A buffered binary output file ("wb"). Write is virtual so tests can make any single
// write fail, the way a full disk or a broken device would.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class COutFile {
public:
    COutFile();
    virtual ~COutFile();
    COutFile(const COutFile&) = delete;
    COutFile& operator=(const COutFile&) = delete;

    // The file's mode: readable and writable by the user only. What it holds (the body file:
    // every picture of an order and the customer's address) is the customer's alone.
    static constexpr unsigned kFileMode = 0600;

    // Creates the file or empties an existing one; either way its mode is kFileMode.
    bool Open(const char* path);
    bool IsOpen() const { return m_fd >= 0; }
    // Writes at the end of the file; returns how many bytes were taken (all, or fewer on
    // failure). Once a write to the disk has failed, nothing more is taken.
    virtual std::size_t Write(const void* data, std::size_t size);
    // Tells `observer` how many bytes the file holds each time written bytes reach it (the
    // gathered ones with the next large piece, the last ones at Close), on the writing
    // thread: another thread may read the file up to there. Empty: none.
    void SetFileObserver(std::function<void(std::uint64_t inFile)> observer) {
        m_observer = std::move(observer);
    }
    // Flushes and closes; false when buffered bytes could not be written.
    bool Close();
    // The fingerprint of every byte written since Open, complete after Close: 32 hex digits
    // of a 128-bit XXH3 hash. Files with the same fingerprint hold the same bytes (it tells
    // one body from another; it is no defence against someone forging a file).
    std::string Fingerprint() const;

private:
    bool Flush();
    // Writes the gathered bytes, then `size` bytes of `data`, and empties the buffer.
    bool WriteThrough(const char* data, std::size_t size);

    struct Hash;

    int m_fd = -1;
    std::unique_ptr<Hash> m_hash;
    bool m_failed = false;
    std::unique_ptr<char[]> m_buffer;
    std::size_t m_used = 0;
    std::uint64_t m_inFile = 0;
    std::function<void(std::uint64_t inFile)> m_observer;
};
