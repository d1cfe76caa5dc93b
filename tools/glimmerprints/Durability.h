#pragma once
// Flushing to disk what an order is made of before the order is made visible: a "200 with a
// password" must survive a power cut, not only a crash of the service. Each flush throws
// std::system_error naming the path when the system reports a failure (a lost write).
//
// The flushes pass through here so that a test can see which paths were flushed, and when.

#include <cstdint>
#include <filesystem>
#include <functional>

namespace glimmer {

// Flushes the data of the open file `fd` (`path` names it in errors): fdatasync.
void FlushFile(int fd, const std::filesystem::path& path);

// Starts the kernel's write-back of `length` bytes of the open file `fd` from `offset` and
// returns without waiting for it (sync_file_range, SYNC_FILE_RANGE_WRITE): a large file
// written this way in steps leaves little for its FlushFile to wait for at its end.
void StartWriteBack(int fd, std::uint64_t offset, std::uint64_t length,
                    const std::filesystem::path& path);

// Writes `length` bytes of the open file `fd` from `offset` and waits until they are written
// (sync_file_range with both waits); unlike FlushFile it makes nothing durable (the file's
// size and the disk's cache are left), but the range's pages are clean after it, and can be
// dropped from the page cache.
void WaitForWriteBack(int fd, std::uint64_t offset, std::uint64_t length,
                      const std::filesystem::path& path);

// Flushes the entries of `folder` (files added, renamed in or out): fsync on the folder.
void FlushFolder(const std::filesystem::path& folder);

// Called with each path after it was flushed, from the thread that flushed it; empty: none.
// Set it while no flush runs (before the service starts, after it ends).
void SetFlushObserver(std::function<void(const std::filesystem::path&)> observer);

// Called with the path and range of each write-back after it was started, as above.
void SetWriteBackObserver(
    std::function<void(const std::filesystem::path&, std::uint64_t offset, std::uint64_t length)>
        observer);

}  // namespace glimmer
