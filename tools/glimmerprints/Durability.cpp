/*
 * Wraps the kernel calls that push file data and folder entries to disk. Each call is retried on
 * EINTR, and any other failure throws std::system_error naming the path. FlushFile (fdatasync) and
 * FlushFolder (fsync on a directory descriptor) report the flushed path to an optional
 * process-wide observer. StartWriteBack reports its range to a second observer, and
 * WaitForWriteBack reports to neither. Both observers sit in function-local statics set by
 * SetFlushObserver and SetWriteBackObserver; an empty one is skipped.
 */
#include "Durability.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "FileDescriptor.h"

namespace glimmer {
namespace {

// A function-local static is built on first use, so setting or calling the observer never depends
// on the order in which globals are initialised.
std::function<void(const std::filesystem::path&)>& Observer() {
    static std::function<void(const std::filesystem::path&)> observer;
    return observer;
}

void Flushed(const std::filesystem::path& path) {
    if (Observer()) Observer()(path);
}

using WriteBackObserverFunction =
    std::function<void(const std::filesystem::path&, std::uint64_t, std::uint64_t)>;

WriteBackObserverFunction& WriteBackObserver() {
    static WriteBackObserverFunction observer;
    return observer;
}

}  // namespace

void FlushFile(int fd, const std::filesystem::path& path) {
    int result;
    do {
        // fdatasync writes the data and only the metadata needed to read it back, such as the
        // size, not timestamps.
        result = ::fdatasync(fd);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot flush " + path.string());
    }
    Flushed(path);
}

void StartWriteBack(int fd, std::uint64_t offset, std::uint64_t length,
                    const std::filesystem::path& path) {
    int result;
    do {
        // SYNC_FILE_RANGE_WRITE only starts write-out of the range's dirty pages and returns
        // without waiting. It flushes no metadata, so it does not make the data durable.
        result = ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                                   SYNC_FILE_RANGE_WRITE);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot write back " + path.string());
    }
    if (WriteBackObserver()) WriteBackObserver()(path, offset, length);
}

void WaitForWriteBack(int fd, std::uint64_t offset, std::uint64_t length,
                      const std::filesystem::path& path) {
    int result;
    do {
        // WAIT_BEFORE waits for write-out already under way, WRITE starts it for the remaining
        // dirty pages, and WAIT_AFTER waits for all of it. On return, every page in the range has
        // been written.
        result = ::sync_file_range(
            fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot write back " + path.string());
    }
}

void FlushFolder(const std::filesystem::path& folder) {
    // The FileDescriptor closes the directory when it leaves scope, on the throwing paths too.
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        throw std::system_error(errno, std::generic_category(), "cannot flush " + folder.string());
    }
    int result;
    do {
        result = ::fsync(fd.get());
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot flush " + folder.string());
    }
    Flushed(folder);
}

void SetFlushObserver(std::function<void(const std::filesystem::path&)> observer) {
    Observer() = std::move(observer);
}

void SetWriteBackObserver(WriteBackObserverFunction observer) {
    WriteBackObserver() = std::move(observer);
}

}  // namespace glimmer
