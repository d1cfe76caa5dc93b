#pragma once
// The pictures of an order, read for the body one after another, like buffered binary
// streams, in pieces of up to kPieceSize bytes.
//
// They are read on a thread of the reader's own, from the caller's first OpenNext on and
// ahead of the caller by at most kSlots - 1 pieces (so possibly a few pictures), so reading
// the pictures and writing the body (with its fingerprint) overlap on two processors. The
// caller sees the pieces, ends and failures it would see reading each file itself; when no
// thread can be had, it is read that way, as is a picture that is no regular file (a pipe
// or a device may keep a read waiting for ever). A picture changed once it is opened is
// refused (ReadAsOpened), so reading ahead only makes that moment come earlier.

#include <sys/stat.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class CPictureReader {
public:
    static constexpr std::size_t kPieceSize = 256 * 1024;
    static constexpr std::size_t kSlots = 4;

    // `paths`: the picture files in the order they are opened.
    explicit CPictureReader(std::vector<std::string> paths);
    // Stops reading ahead.
    ~CPictureReader();
    CPictureReader(const CPictureReader&) = delete;
    CPictureReader& operator=(const CPictureReader&) = delete;

    // Opens the next picture of the list; false when it cannot be opened for reading (then
    // nothing more is read ahead). A folder opens on Linux, but it is no file that can be
    // read, so it counts as one that cannot be opened.
    bool OpenNext();
    // The next piece of the open picture; empty at its end or after a failed read (then
    // nothing more is read ahead). The piece stays valid until the next call.
    std::string_view Next();
    bool AtEnd() const { return m_atEnd; }
    // After the end was reached: true when what was read is the file as it was opened,
    // exactly as many bytes as it had then and its size and modification time unchanged
    // since. A picture the host cuts, extends or rewrites while it is read fails this.
    // Only a regular file has a size to hold it to.
    bool ReadAsOpened() const { return m_asOpened; }

private:
    enum class Outcome { kMore, kEnd, kFailed };
    // One picture file as it is read, on either thread.
    struct File {
        File() = default;
        ~File() { Close(); }
        File(const File&) = delete;
        File& operator=(const File&) = delete;

        int fd = -1;
        struct stat opened {};
        std::uint64_t bytesRead = 0;

        bool Open(const std::string& path);
        Outcome ReadInto(char* buffer, std::size_t& size);
        bool ReadAsOpened() const;
        void Close();
        // Takes over `other`'s open file, from its start.
        void Take(File& other);
    };
    // What the thread hands over, in order: a picture opened (or not), its pieces (each in a
    // slot), its end. kOpenedHere: a picture that is no regular file, opened, for the caller
    // to read itself (m_handed). kNone: the thread has ended, nothing more comes.
    struct Entry {
        enum class Kind { kOpened, kOpenedHere, kOpenFailed, kPiece, kEnd, kFailed, kNone } kind;
        std::size_t slot = 0;
        std::size_t size = 0;
        bool asOpened = false;
    };

    bool StartThread();
    void StopThread();
    void ReadAhead();
    // The thread's reading of one open picture, up to its end or a stop; false when it is
    // to read no further picture.
    bool ReadAheadPicture(std::size_t index, File& file, std::unique_lock<std::mutex>& lock);
    void Hand(Entry entry);
    // The thread waits until `until` holds, having first woken the caller for what it has.
    void WaitForTheCaller(std::unique_lock<std::mutex>& lock, const std::function<bool()>& until);
    void GiveBackHeldSlot();
    void FreeSlot(std::size_t slot);
    Entry TakeEntry(std::unique_lock<std::mutex>& lock);
    std::string_view NextReadHere();

    const std::vector<std::string> m_paths;
    std::size_t m_opened = 0;  // pictures opened by the caller
    bool m_atEnd = false;
    bool m_failed = false;
    bool m_asOpened = false;
    File m_here;                 // the open picture, when it is read on the caller's thread
    bool m_readingHere = false;  // the thread handed the open picture over to be read here

    std::array<std::unique_ptr<char[]>, kSlots> m_buffers;
    std::thread m_thread;
    bool m_ahead = false;  // the pictures are read on the thread

    // Shared with the thread, under m_mutex.
    std::mutex m_mutex;
    std::condition_variable m_toThread;  // a slot is free, a picture passed over, or stop
    std::condition_variable m_toCaller;  // an entry came
    std::deque<Entry> m_entries;
    File m_handed;  // with kOpenedHere
    std::vector<std::size_t> m_freeSlots;
    bool m_holding = false;  // the caller holds the slot of the last piece it took
    std::size_t m_heldSlot = 0;
    std::size_t m_piecesHanded = 0;    // pieces in m_entries
    std::size_t m_passOverBefore = 0;  // the pictures before this one are read no further
    bool m_stop = false;
    bool m_threadDone = false;
    bool m_threadWaits = false;
    bool m_callerWaits = false;
};
