#pragma once
// Resumable uploads of order bodies (see "Resumable uploads" in README.md): each is known by
// 128 random bits as 32 lower-case hex digits, its raw body so far lies in DATA/partial/<id>,
// and its record (offset, length, content type, order key, and once complete the order it
// made) in the database's table `uploads`. The offset recorded is always one whose bytes were
// flushed (fdatasync) before: at start each file is cut back to it, and an upload resumes
// from there after a crash or a power cut.
//
// One request at a time works on an upload: it holds an Attachment. Another request for the
// same upload cuts the holder (its `cut` runs) and tries again once it has let go.
// Uploads and completed records older than the lifetime go at start and with each Sweep.
// Safe from several threads at once.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>  // before Asio: see Beast.h
#include <vector>

#include <boost/asio/thread_pool.hpp>

namespace glimmer {

// Uploads kept at once, whatever their lengths, and those not complete that one client
// address began while this process runs; past either a new one gets 503.
inline constexpr std::size_t kMaxUploads = 10000;
inline constexpr std::size_t kMaxClientUploads = 16;

// "/uploads/" and the id.
inline constexpr std::string_view kUploadsPath = "/uploads/";

// 32 lower-case hex digits.
bool IsUploadId(std::string_view text);

struct UploadState {
    std::string id;
    std::uint64_t offset = 0;             // bytes flushed and recorded
    std::optional<std::uint64_t> length;  // the whole body's, once known
    bool complete = false;                // its order was made (order_id)
    std::int64_t order_id = 0;
    std::string content_type;  // of the body, with its boundary
    std::string order_key;     // its Idempotency-Key, empty: none
    std::chrono::system_clock::time_point created;
};

class Uploads {
public:
    // The hold of one request on an upload; it lets go when it goes.
    class Attachment {
    public:
        Attachment() = default;
        ~Attachment() { Release(); }
        Attachment(Attachment&& other) noexcept;
        Attachment& operator=(Attachment&& other) noexcept;
        Attachment(const Attachment&) = delete;
        Attachment& operator=(const Attachment&) = delete;

        bool held() const { return uploads_ != nullptr; }
        const std::string& id() const { return id_; }
        void Release();

    private:
        friend class Uploads;
        Attachment(Uploads* uploads, std::string id, std::uint64_t turn)
            : uploads_(uploads), id_(std::move(id)), turn_(turn) {}
        Uploads* uploads_ = nullptr;
        std::string id_;
        std::uint64_t turn_ = 0;
    };

    // Opens the uploads of the data folder `data_dir`, whose database already has the table
    // (see Migrations.h): removes the expired ones and files without a record, and cuts every
    // file back to its recorded offset. `max_size` is the most one upload may hold: what one
    // whose length is not known yet counts against the budget. Throws std::runtime_error
    // naming the cause.
    Uploads(std::filesystem::path data_dir, std::chrono::seconds lifetime, std::uint64_t budget,
            std::uint64_t max_size, std::chrono::milliseconds busy_timeout);
    Uploads(const Uploads&) = delete;
    Uploads& operator=(const Uploads&) = delete;

    std::filesystem::path folder() const { return folder_; }
    std::filesystem::path FileOf(std::string_view id) const { return folder_ / std::string(id); }
    std::chrono::seconds lifetime() const { return lifetime_; }
    // What is left of the upload's lifetime, at least 0.
    std::chrono::seconds LifetimeLeft(const UploadState& state) const;

    enum class Refusal { kNone, kBudget, kTooMany };
    // A new upload for `client`, empty, held by the caller (whom `cut` cuts). kBudget when the
    // live uploads' lengths and `length` pass the budget (a length not known counts as the
    // most an upload may hold), kTooMany past kMaxUploads or
    // kMaxClientUploads: nothing is made. Throws on a failure of the disk or database.
    Refusal Create(const std::string& client, const std::string& content_type,
                   const std::string& order_key, std::optional<std::uint64_t> length,
                   std::function<void()> cut, UploadState& state, Attachment& attachment);

    enum class Found { kUnknown, kBusy, kHeld };
    // The upload `id` held by the caller (whom `cut` cuts from now on) with its state; kBusy
    // when another holds it, which was told to let go (try again shortly); kUnknown for an
    // id never given, removed or expired.
    Found Acquire(std::string_view id, std::function<void()> cut, UploadState& state,
                  Attachment& attachment);

    // Records the flushed offset (and the length, once known) of a held upload.
    void Record(const Attachment& attachment, std::uint64_t offset,
                std::optional<std::uint64_t> length);
    // The upload made order `order_id` of `length` bytes: its file goes (see RemoveFile), its
    // record stays for the answer.
    void Complete(const Attachment& attachment, std::int64_t order_id, std::uint64_t length);
    // The upload and its file go; the attachment holds nothing after.
    void Remove(Attachment& attachment);
    // The file of an upload, removed; for after the answer is on its way.
    void RemoveFile(const std::string& id) const;

    // Removes the uploads older than the lifetime that nobody holds; their number.
    std::size_t Sweep();

    // Runs `work` on the uploads' own thread, after the work given before it: the keeping
    // of a broken body, which takes seconds for a large one, holds no io thread (and the
    // connections served there). False, taking nothing, when kMaxLater pieces of work wait
    // already: each holds an upload's files and memory after its connection has gone.
    // Finish() waits for what was given; nothing after it.
    static constexpr std::size_t kMaxLater = 64;
    bool Later(std::function<void()> work);
    void Finish();

private:
    struct Entry {
        UploadState state;
        std::uint64_t turn = 0;     // the holder's; 0: none
        std::function<void()> cut;  // cuts the holder
        bool told = false;          // the holder was cut
        std::string client;         // who began it; empty: before this process
    };
    void Release(const std::string& id, std::uint64_t turn);
    bool Expired(const UploadState& state, std::chrono::system_clock::time_point now) const;
    void DeleteRecords(const std::vector<std::string>& ids) const;

    const std::filesystem::path data_dir_;
    const std::filesystem::path folder_;
    const std::chrono::seconds lifetime_;
    const std::uint64_t budget_;  // 0: none
    const std::uint64_t max_size_;
    const std::chrono::milliseconds busy_timeout_;

    mutable std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
    std::atomic<std::size_t> later_{0};  // work given to the worker and not done
    boost::asio::thread_pool worker_{1};
    std::uint64_t next_turn_ = 1;
};

}  // namespace glimmer
