#include "order/PictureReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

CPictureReader::CPictureReader() {
    m_buffers[0] = std::make_unique<char[]>(kPieceSize);
}

CPictureReader::~CPictureReader() {
    Close();
    if (!m_thread.joinable()) return;
    {
        const std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    m_toThread.notify_one();
    m_thread.join();
}

bool CPictureReader::Open(const char* path) {
    Close();
    m_fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) return false;
    if (::fstat(m_fd, &m_opened) != 0 || S_ISDIR(m_opened.st_mode)) {
        Close();
        return false;
    }
    m_read = 0;
    m_atEnd = m_failed = false;
    if (S_ISREG(m_opened.st_mode) && m_opened.st_size > static_cast<off_t>(kPieceSize)) {
        ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        m_ahead = StartReadingAhead();
    }
    return true;
}

void CPictureReader::Close() {
    if (m_ahead) {
        std::unique_lock lock(m_mutex);
        m_stop = true;
        m_toThread.notify_one();
        m_toTaker.wait(lock, [this] { return !m_job; });
        m_ahead = false;
    }
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

std::string_view CPictureReader::Next() {
    if (m_fd < 0 || m_atEnd || m_failed) return {};
    return m_ahead ? NextReadAhead() : NextReadHere();
}

bool CPictureReader::ReadAsOpened() const {
    if (!S_ISREG(m_opened.st_mode)) return true;
    struct stat now {};
    if (::fstat(m_fd, &now) != 0) return false;
    return m_read == static_cast<std::uint64_t>(m_opened.st_size) &&
           now.st_size == m_opened.st_size && now.st_mtim.tv_sec == m_opened.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == m_opened.st_mtim.tv_nsec;
}

CPictureReader::Outcome CPictureReader::ReadInto(std::size_t slot, std::uint64_t readSoFar,
                                                 std::size_t& size) {
    // A regular file's end is the size it had when opened: a read past it would only find
    // that end. Bytes added since show in ReadAsOpened's size. A size of 0 may be a file
    // whose size is not known (/proc), and is read to its end.
    if (S_ISREG(m_opened.st_mode) && m_opened.st_size > 0 &&
        readSoFar >= static_cast<std::uint64_t>(m_opened.st_size))
        return Outcome::kEnd;
    ssize_t n;
    do {
        n = ::read(m_fd, m_buffers[slot].get(), kPieceSize);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Outcome::kFailed;
    if (n == 0) return Outcome::kEnd;
    size = static_cast<std::size_t>(n);
    return Outcome::kMore;
}

std::string_view CPictureReader::NextReadHere() {
    std::size_t size = 0;
    switch (ReadInto(0, m_read, size)) {
        case Outcome::kMore:
            m_read += size;
            return {m_buffers[0].get(), size};
        case Outcome::kEnd:
            m_atEnd = true;
            break;
        case Outcome::kFailed:
            m_failed = true;
            break;
    }
    return {};
}

std::string_view CPictureReader::NextReadAhead() {
    std::unique_lock lock(m_mutex);
    if (m_holding) {
        // The piece handed out last is done with: its slot is the thread's again.
        m_first = (m_first + 1) % kSlots;
        --m_filled;
        m_holding = false;
        // The thread, when it waits for room, is woken once half the slots are free, so it
        // reads a few pieces for each time it wakes.
        if (m_threadWaits && m_filled <= kSlots / 2) m_toThread.notify_one();
    }
    m_takerWaits = true;
    m_toTaker.wait(lock, [this] { return m_filled > 0 || !m_job; });
    m_takerWaits = false;
    if (m_filled > 0) {
        m_holding = true;
        m_read += m_sizes[m_first];
        return {m_buffers[m_first].get(), m_sizes[m_first]};
    }
    m_atEnd = m_outcome == Outcome::kEnd;
    m_failed = !m_atEnd;
    return {};
}

bool CPictureReader::StartReadingAhead() {
    if (m_noThread) return false;
    try {
        for (auto& buffer : m_buffers) {
            if (!buffer) buffer = std::make_unique<char[]>(kPieceSize);
        }
        if (!m_thread.joinable()) m_thread = std::thread([this] { ReadAhead(); });
    } catch (const std::exception&) {
        // Without the thread or its memory every picture is read here, as a small one is.
        m_noThread = true;
        return false;
    }
    const std::lock_guard lock(m_mutex);
    m_first = m_filled = 0;
    m_holding = m_stop = false;
    m_readAhead = 0;
    m_outcome = Outcome::kMore;
    m_job = true;
    m_toThread.notify_one();
    return true;
}

void CPictureReader::ReadAhead() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_threadWaits = true;
        m_toThread.wait(lock,
                        [this] { return m_quit || (m_job && (m_stop || m_filled < kSlots)); });
        m_threadWaits = false;
        if (m_quit) return;
        if (!m_stop) {
            // The slot after the last filled one is never the one in hand, and stays the
            // same while the reader hands pieces back (m_first and m_filled move together).
            const std::size_t slot = (m_first + m_filled) % kSlots;
            const std::uint64_t readSoFar = m_readAhead;
            lock.unlock();
            std::size_t size = 0;
            const Outcome outcome = ReadInto(slot, readSoFar, size);
            lock.lock();
            if (outcome == Outcome::kMore) {
                m_sizes[slot] = size;
                m_readAhead += size;
                ++m_filled;
                if (m_takerWaits) m_toTaker.notify_one();
                continue;
            }
            m_outcome = outcome;
        }
        m_job = false;
        m_toTaker.notify_one();
    }
}
