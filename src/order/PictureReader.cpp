#include "order/PictureReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <utility>

bool CPictureReader::File::Open(const std::string& path) {
    Close();
    // Opened without waiting, so a named pipe with no writer cannot hold the reader (and an
    // order that stops before it) for ever; then read waiting, as a stream is. A file another
    // program holds a lease on is opened waiting, as before.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == EWOULDBLOCK) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    if (::fstat(fd, &opened) != 0 || S_ISDIR(opened.st_mode)) {
        Close();
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    bytesRead = 0;
    // A picture read in one piece gains nothing from the hint.
    if (S_ISREG(opened.st_mode) && opened.st_size > static_cast<off_t>(kPieceSize))
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return true;
}

CPictureReader::Outcome CPictureReader::File::ReadInto(char* buffer, std::size_t& size) {
    // A regular file's end is the size it had when opened: a read past it would only find
    // that end. Bytes added since show in ReadAsOpened's size. A size of 0 may be a file
    // whose size is not known (/proc), and is read to its end.
    if (S_ISREG(opened.st_mode) && opened.st_size > 0 &&
        bytesRead >= static_cast<std::uint64_t>(opened.st_size))
        return Outcome::kEnd;
    ssize_t n;
    do {
        n = ::read(fd, buffer, kPieceSize);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Outcome::kFailed;
    if (n == 0) return Outcome::kEnd;
    size = static_cast<std::size_t>(n);
    bytesRead += size;
    return Outcome::kMore;
}

bool CPictureReader::File::ReadAsOpened() const {
    if (!S_ISREG(opened.st_mode)) return true;
    struct stat now {};
    if (::fstat(fd, &now) != 0) return false;
    return bytesRead == static_cast<std::uint64_t>(opened.st_size) &&
           now.st_size == opened.st_size && now.st_mtim.tv_sec == opened.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == opened.st_mtim.tv_nsec;
}

void CPictureReader::File::Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void CPictureReader::File::Take(File& other) {
    Close();
    fd = std::exchange(other.fd, -1);
    opened = other.opened;
    bytesRead = 0;
}

CPictureReader::CPictureReader(std::vector<std::string> paths) : m_paths(std::move(paths)) {
    m_buffers[0] = std::make_unique<char[]>(kPieceSize);
}

CPictureReader::~CPictureReader() {
    StopThread();
}

bool CPictureReader::OpenNext() {
    if (m_opened >= m_paths.size()) return false;
    const std::size_t index = m_opened++;
    m_atEnd = m_failed = m_asOpened = false;
    if (index == 0) m_ahead = StartThread();
    if (!m_ahead) return m_here.Open(m_paths[index]);

    if (std::exchange(m_readingHere, false)) m_here.Close();
    std::unique_lock lock(m_mutex);
    GiveBackHeldSlot();
    // A picture before this one is read no further; what was read of it goes, up to this
    // one's opening.
    if (m_passOverBefore < index) {
        m_passOverBefore = index;
        if (m_threadWaits) m_toThread.notify_one();
    }
    for (;;) {
        const Entry entry = TakeEntry(lock);
        switch (entry.kind) {
            case Entry::Kind::kOpened:
                return true;
            case Entry::Kind::kOpenedHere:
                m_here.Take(m_handed);
                m_readingHere = true;
                return true;
            case Entry::Kind::kOpenFailed:
            case Entry::Kind::kNone:
                return false;
            case Entry::Kind::kPiece:
                FreeSlot(entry.slot);
                break;
            case Entry::Kind::kEnd:
            case Entry::Kind::kFailed:
                break;
        }
    }
}

std::string_view CPictureReader::Next() {
    if (m_opened == 0 || m_atEnd || m_failed) return {};
    if (!m_ahead || m_readingHere) return NextReadHere();

    std::unique_lock lock(m_mutex);
    GiveBackHeldSlot();
    const Entry entry = TakeEntry(lock);
    switch (entry.kind) {
        case Entry::Kind::kPiece:
            m_holding = true;
            m_heldSlot = entry.slot;
            return {m_buffers[entry.slot].get(), entry.size};
        case Entry::Kind::kEnd:
            m_atEnd = true;
            m_asOpened = entry.asOpened;
            return {};
        default:
            m_failed = true;
            return {};
    }
}

std::string_view CPictureReader::NextReadHere() {
    std::size_t size = 0;
    switch (m_here.ReadInto(m_buffers[0].get(), size)) {
        case Outcome::kMore:
            return {m_buffers[0].get(), size};
        case Outcome::kEnd:
            m_atEnd = true;
            m_asOpened = m_here.ReadAsOpened();
            break;
        case Outcome::kFailed:
            m_failed = true;
            break;
    }
    m_here.Close();
    return {};
}

bool CPictureReader::StartThread() {
    try {
        for (std::size_t slot = 1; slot < kSlots; ++slot)
            m_buffers[slot] = std::make_unique<char[]>(kPieceSize);
        m_freeSlots.reserve(kSlots);
        for (std::size_t slot = 0; slot < kSlots; ++slot) m_freeSlots.push_back(slot);
        m_thread = std::thread([this] { ReadAhead(); });
    } catch (const std::exception&) {
        // Without the thread, or its memory, each picture is read on the caller's thread.
        return false;
    }
    return true;
}

void CPictureReader::StopThread() {
    if (!m_thread.joinable()) return;
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_toThread.notify_one();
    m_thread.join();
}

void CPictureReader::GiveBackHeldSlot() {
    if (std::exchange(m_holding, false)) FreeSlot(m_heldSlot);
}

void CPictureReader::FreeSlot(std::size_t slot) {
    m_freeSlots.push_back(slot);
    // A thread waiting for room is woken once half the slots are free, so it reads a few
    // pieces each time it wakes; at once when it has handed over everything.
    if (m_threadWaits && (m_freeSlots.size() >= kSlots / 2 || m_entries.empty()))
        m_toThread.notify_one();
}

CPictureReader::Entry CPictureReader::TakeEntry(std::unique_lock<std::mutex>& lock) {
    m_callerWaits = true;
    m_toCaller.wait(lock, [this] { return !m_entries.empty() || m_threadDone; });
    m_callerWaits = false;
    if (m_entries.empty()) return {Entry::Kind::kNone};
    const Entry entry = m_entries.front();
    m_entries.pop_front();
    if (entry.kind == Entry::Kind::kPiece) --m_piecesHanded;
    return entry;
}

void CPictureReader::Hand(Entry entry) {
    m_entries.push_back(entry);
    if (entry.kind == Entry::Kind::kPiece) ++m_piecesHanded;
    // A waiting caller is woken once half the slots are filled, so it takes a few pieces
    // each time it wakes; before the thread waits itself, at once.
    if (m_callerWaits && m_piecesHanded >= kSlots / 2) m_toCaller.notify_one();
}

void CPictureReader::WaitForTheCaller(std::unique_lock<std::mutex>& lock,
                                      const std::function<bool()>& until) {
    if (until()) return;
    if (m_callerWaits && !m_entries.empty()) m_toCaller.notify_one();
    m_threadWaits = true;
    m_toThread.wait(lock, until);
    m_threadWaits = false;
}

void CPictureReader::ReadAhead() {
    File file;
    std::unique_lock lock(m_mutex);
    for (std::size_t index = 0; index < m_paths.size() && !m_stop; ++index) {
        lock.unlock();
        const bool opened = file.Open(m_paths[index]);
        lock.lock();
        if (opened && !S_ISREG(file.opened.st_mode)) {
            // What is no regular file (a pipe, a device) may keep a read waiting for ever:
            // the caller reads it itself, and the thread goes on once the caller has passed
            // it (or stops).
            m_handed.Take(file);
            Hand({Entry::Kind::kOpenedHere});
            WaitForTheCaller(lock, [&] { return m_stop || index < m_passOverBefore; });
            continue;
        }
        Hand({opened ? Entry::Kind::kOpened : Entry::Kind::kOpenFailed});
        // After a picture that cannot be opened or read, the order goes no further.
        if (!opened || !ReadAheadPicture(index, file, lock)) break;
    }
    file.Close();
    m_threadDone = true;
    m_toCaller.notify_one();
}

bool CPictureReader::ReadAheadPicture(std::size_t index, File& file,
                                      std::unique_lock<std::mutex>& lock) {
    for (;;) {
        WaitForTheCaller(
            lock, [&] { return m_stop || index < m_passOverBefore || !m_freeSlots.empty(); });
        if (m_stop) return false;
        if (index < m_passOverBefore) {
            // The caller has gone on to a later picture.
            file.Close();
            Hand({Entry::Kind::kEnd});
            return true;
        }
        const std::size_t slot = m_freeSlots.back();
        m_freeSlots.pop_back();
        lock.unlock();
        std::size_t size = 0;
        const Outcome outcome = file.ReadInto(m_buffers[slot].get(), size);
        const bool asOpened = outcome == Outcome::kEnd && file.ReadAsOpened();
        if (outcome != Outcome::kMore) file.Close();
        lock.lock();
        if (outcome == Outcome::kMore) {
            Hand({Entry::Kind::kPiece, slot, size});
            continue;
        }
        m_freeSlots.push_back(slot);
        Hand({outcome == Outcome::kEnd ? Entry::Kind::kEnd : Entry::Kind::kFailed, 0, 0, asOpened});
        return outcome == Outcome::kEnd;
    }
}
