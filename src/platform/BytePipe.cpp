/*
 * Bounded hand-over of byte pieces between threads, where one mutex and one condition variable
 * serve both sides.
 */
#include "platform/BytePipe.h"

void CBytePipe::Push(const char* data, std::size_t size) {
    std::unique_lock lock(m_mutex);
    // Only the bytes already held are checked, so one piece can go past the capacity. For example,
    // with capacity 10 and 4 held, pushing 100 bytes leaves 104 held.
    m_changed.wait(lock, [this] { return m_held < m_capacity; });
    m_pieces.emplace_back(data, size);
    m_held += size;
    m_changed.notify_all();
}

void CBytePipe::Close() {
    const std::lock_guard lock(m_mutex);
    m_closed = true;
    m_changed.notify_all();
}

CBytePipe::Pop CBytePipe::Take(std::vector<std::string>& out, std::chrono::milliseconds wait) {
    std::unique_lock lock(m_mutex);
    // Pieces pushed before Close are still delivered; kClosed comes only after they have been
    // taken.
    if (!m_changed.wait_for(lock, wait, [this] { return !m_pieces.empty() || m_closed; }))
        return Pop::kEmpty;
    if (m_pieces.empty()) return Pop::kClosed;
    out.clear();
    out.swap(m_pieces);
    m_held = 0;
    m_changed.notify_all();
    return Pop::kData;
}
