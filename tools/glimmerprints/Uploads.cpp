/*
 * Keeps resumable partial uploads. Each upload has a file under data_dir/partial and a row in the
 * uploads table, and both are mirrored in memory in entries_, guarded by mutex_. The constructor
 * reconciles rows, files and memory at start. Create and Acquire hand a request an Attachment that
 * holds the upload by turn number until it is released. Record and Complete write progress to the
 * row first and then to memory. Remove, Sweep and DeleteRecords drop rows and files. Database and
 * file work happen outside the mutex. Later posts work to worker_ with at most kMaxLater pending.
 */
#include "Uploads.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "DataFolder.h"
#include "Durability.h"
#include "ErrorReason.h"
#include "FileDescriptor.h"
#include "Random.h"
#include "RequestLog.h"
#include "Sqlite.h"

namespace glimmer {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// The uploads' connection to the database, one per operation; each commit is flushed.
class UploadsDatabase : public Database {
public:
    UploadsDatabase(const fs::path& data_dir, std::chrono::milliseconds busy_timeout)
        : Database(DatabaseFile(data_dir), SQLITE_OPEN_READWRITE, busy_timeout) {
        Exec("PRAGMA synchronous = FULL");
    }
};

// Times are stored as whole milliseconds since the clock's epoch; the round trip through
// FromMillis drops anything finer, so 1500.7 ms comes back as 1500 ms.
std::int64_t Millis(Clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

Clock::time_point FromMillis(std::int64_t millis) {
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(millis)));
}

// Failure is only logged; callers carry on, and the constructor's directory pass removes leftover
// files on the next start.
void RemoveQuietly(const fs::path& file) {
    std::error_code error;
    fs::remove(file, error);
    if (error) {
        std::fprintf(stderr, "glimmerprints: cannot remove %s: %s\n", file.c_str(),
                     ErrorReason(error).c_str());
    }
}

}  // namespace

// Exactly 32 characters of 0-9 and a-f. The constructor drops rows whose id fails this, so only
// such names become file names in the folder.
bool IsUploadId(std::string_view text) {
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The moved-from attachment has a null uploads_, so its Release does nothing; only one object
// holds a turn.
Uploads::Attachment::Attachment(Attachment&& other) noexcept
    : uploads_(std::exchange(other.uploads_, nullptr)),
      id_(std::move(other.id_)),
      turn_(other.turn_) {}

Uploads::Attachment& Uploads::Attachment::operator=(Attachment&& other) noexcept {
    if (this != &other) {
        // The turn this object held is given back before it takes over the other's.
        Release();
        uploads_ = std::exchange(other.uploads_, nullptr);
        id_ = std::move(other.id_);
        turn_ = other.turn_;
    }
    return *this;
}

void Uploads::Attachment::Release() {
    // std::exchange makes a second Release a no-op, and Uploads::Release ignores a turn that no
    // longer matches the entry.
    if (Uploads* uploads = std::exchange(uploads_, nullptr)) uploads->Release(id_, turn_);
}

Uploads::Uploads(fs::path data_dir, std::chrono::seconds lifetime, std::uint64_t budget,
                 std::uint64_t max_size, std::chrono::milliseconds busy_timeout)
    : data_dir_(std::move(data_dir)),
      folder_(data_dir_ / "partial"),
      lifetime_(lifetime),
      budget_(budget),
      max_size_(max_size),
      busy_timeout_(busy_timeout) {
    try {
        // The folder made on a first start stays after a power cut, as the files in it.
        if (fs::create_directories(folder_)) FlushFolder(data_dir_);
        UploadsDatabase db(data_dir_, busy_timeout_);
        std::vector<UploadState> states;
        {
            Statement select(db,
                             "SELECT id, created, received, coalesce(length, -1), complete, "
                             "coalesce(order_id, 0), "
                             "content_type, order_key FROM uploads");
            while (select.Step()) {
                UploadState state;
                state.id = select.Text(0);
                state.created = FromMillis(select.Int(1));
                state.offset = static_cast<std::uint64_t>(select.Int(2));
                // coalesce turns a NULL length into -1, which leaves state.length empty, meaning
                // the length is not known yet.
                if (select.Int(3) >= 0) state.length = static_cast<std::uint64_t>(select.Int(3));
                state.complete = select.Int(4) != 0;
                state.order_id = select.Int(5);
                state.content_type = select.Text(6);
                state.order_key = select.Text(7);
                states.push_back(std::move(state));
            }
        }
        const auto now = Clock::now();
        std::vector<std::string> gone;
        for (UploadState& state : states) {
            const fs::path file = FileOf(state.id);
            // Neither invalid nor expired rows get an entry, so the directory pass below removes
            // their files along with the strays.
            if (!IsUploadId(state.id) || Expired(state, now)) {
                gone.push_back(state.id);
                continue;
            }
            if (state.complete) {
                // A complete upload keeps its row and entry, with order_id, but its file is
                // removed.
                RemoveQuietly(file);
            } else {
                // Bytes past the recorded offset were never reported to the client: they go,
                // and the client sends them again from the offset.
                std::error_code error;
                const std::uintmax_t size = fs::file_size(file, error);
                // Missing or unreadable file: an empty one is created in its place and the upload
                // restarts from 0.
                if (error) {
                    FileDescriptor(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
                    state.offset = 0;
                } else if (size > state.offset) {
                    // Example: the row says 1000 and the file has 1500 bytes, so it is cut to
                    // 1000. A shorter file of 800 sets the offset to 800, and the client resumes
                    // from what is actually on disk.
                    fs::resize_file(file, state.offset);
                } else {
                    state.offset = size;
                }
                // Written back so the row matches the file just checked.
                Statement(db, "UPDATE uploads SET received = ? WHERE id = ?")
                    .Bind(1, static_cast<std::int64_t>(state.offset))
                    .Bind(2, state.id)
                    .Run();
            }
            Entry entry;
            entry.state = state;
            entries_.emplace(state.id, std::move(entry));
        }
        // The expired records first, then every file without a live record (theirs too).
        DeleteRecords(gone);
        for (const auto& file : fs::directory_iterator(folder_)) {
            // Any name that is not a live id is removed, directories included.
            if (!entries_.count(file.path().filename().string())) fs::remove_all(file.path());
        }
    } catch (const fs::filesystem_error& error) {
        throw std::runtime_error("cannot open the partial uploads in " + folder_.string() + ": " +
                                 ErrorReason(error.code()));
    } catch (const SqlError& error) {
        throw std::runtime_error("cannot read the partial uploads: " + std::string(error.what()));
    }
}

std::chrono::seconds Uploads::LifetimeLeft(const UploadState& state) const {
    // Rounded up, so 0.2 s left reports 1 s rather than 0; after expiry the result is clamped to
    // 0.
    const auto left =
        std::chrono::ceil<std::chrono::seconds>(state.created + lifetime_ - Clock::now());
    return std::max(left, std::chrono::seconds(0));
}

bool Uploads::Expired(const UploadState& state, Clock::time_point now) const {
    return now >= state.created + lifetime_;
}

Uploads::Refusal Uploads::Create(const std::string& client, const std::string& content_type,
                                 const std::string& order_key, std::optional<std::uint64_t> length,
                                 std::function<void()> cut, UploadState& state,
                                 Attachment& attachment) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Complete uploads count against kMaxUploads, but not against a client's slots or the
        // budget.
        if (entries_.size() >= kMaxUploads) return Refusal::kTooMany;
        // One address cannot hold the budget or the slots alone.
        const auto mine =
            std::count_if(entries_.begin(), entries_.end(), [&client](const auto& it) {
                return !it.second.state.complete && it.second.client == client;
            });
        if (static_cast<std::size_t>(mine) >= kMaxClientUploads) return Refusal::kTooMany;
        if (budget_ != 0) {
            // An upload may grow to its length, or without one to the most any may hold.
            const auto most = [this](std::optional<std::uint64_t> known) {
                // An upload is reserved at min(length or max_size, max_size). Example: max_size
                // 100 MB, budget 250 MB, two open uploads without length: 200 reserved, and a new
                // one of 60 MB makes 260, so kBudget. A budget of 0 means no limit.
                return std::min(known.value_or(max_size_), max_size_);
            };
            std::uint64_t reserved = most(length);
            for (const auto& [id, entry] : entries_) {
                if (!entry.state.complete) reserved += most(entry.state.length);
            }
            if (reserved > budget_ || most(length) > budget_) return Refusal::kBudget;
        }
        state = UploadState();
        state.id = RandomHex(16);
        state.length = length;
        state.content_type = content_type;
        state.order_key = order_key;
        state.created = Clock::now();
        // Taken at once, held by the caller, so that the budget counts it; the file and the
        // record are made without the lock.
        Entry entry;
        entry.state = state;
        // A nonzero turn marks the entry as held. Release matches on this number, so an attachment
        // from an earlier hold cannot free a later one.
        entry.turn = next_turn_++;
        entry.cut = std::move(cut);
        entry.client = client;
        attachment = Attachment(this, state.id, entry.turn);
        entries_.emplace(state.id, std::move(entry));
    }
    const fs::path file = FileOf(state.id);
    bool made_file = false;
    try {
        // O_EXCL makes an existing file with the new id an error instead of reusing its bytes.
        FileDescriptor made(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!made.valid()) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot create " + file.string());
        }
        // Set only after open succeeds, so the catch removes only a file this call made.
        made_file = true;
        UploadsDatabase db(data_dir_, busy_timeout_);
        Statement insert(db,
                         "INSERT INTO uploads(id, created, received, length, complete, "
                         "content_type, order_key) VALUES (?, ?, 0, ?, 0, ?, ?)");
        insert.Bind(1, state.id).Bind(2, Millis(state.created));
        if (length) {
            insert.Bind(3, static_cast<std::int64_t>(*length));
        } else {
            insert.BindNull(3);
        }
        insert.Bind(4, content_type).Bind(5, order_key).Run();
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The entry is erased and the attachment detached without calling Release, since there
            // is nothing left to release. The file goes and the exception reaches the caller.
            entries_.erase(state.id);
            attachment.uploads_ = nullptr;
        }
        if (made_file) RemoveQuietly(file);
        throw;
    }
    return Refusal::kNone;
}

Uploads::Found Uploads::Acquire(std::string_view id, std::function<void()> cut, UploadState& state,
                                Attachment& attachment) {
    std::function<void()> to_cut;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = entries_.find(id);
        // An expired entry is unknown even before Sweep removes it.
        if (it == entries_.end() || Expired(it->second.state, Clock::now())) {
            return Found::kUnknown;
        }
        Entry& entry = it->second;
        // Held by another request: that holder's cut runs once per hold (told), and every later
        // request gets kBusy until Release clears the turn.
        if (entry.turn != 0) {
            if (!entry.told) {
                entry.told = true;
                to_cut = entry.cut;
            }
        } else {
            entry.turn = next_turn_++;
            entry.cut = std::move(cut);
            entry.told = false;
            state = entry.state;
            attachment = Attachment(this, entry.state.id, entry.turn);
            return Found::kHeld;
        }
    }
    // Called after the lock is dropped, so cut may call back into Uploads, for example into
    // Release.
    if (to_cut) to_cut();
    return Found::kBusy;
}

void Uploads::Release(const std::string& id, std::uint64_t turn) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(id);
    if (it == entries_.end() || it->second.turn != turn) return;
    it->second.turn = 0;
    it->second.cut = nullptr;
    it->second.told = false;
}

void Uploads::Record(const Attachment& attachment, std::uint64_t offset,
                     std::optional<std::uint64_t> length) {
    // Each call opens its own connection. The row is written before memory, so a throwing database
    // write leaves the in-memory state unchanged.
    UploadsDatabase db(data_dir_, busy_timeout_);
    Statement update(db, "UPDATE uploads SET received = ?, length = ? WHERE id = ?");
    update.Bind(1, static_cast<std::int64_t>(offset));
    if (length) {
        update.Bind(2, static_cast<std::int64_t>(*length));
    } else {
        update.BindNull(2);
    }
    update.Bind(3, attachment.id()).Run();
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto it = entries_.find(attachment.id()); it != entries_.end()) {
        it->second.state.offset = offset;
        it->second.state.length = length;
    }
}

void Uploads::Complete(const Attachment& attachment, std::int64_t order_id, std::uint64_t length) {
    UploadsDatabase db(data_dir_, busy_timeout_);
    // received and length both become the final length, so the row reads as fully received as well
    // as complete.
    Statement(db,
              "UPDATE uploads SET received = ?, length = ?, complete = 1, order_id = ? "
              "WHERE id = ?")
        .Bind(1, static_cast<std::int64_t>(length))
        .Bind(2, static_cast<std::int64_t>(length))
        .Bind(3, order_id)
        .Bind(4, attachment.id())
        .Run();
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto it = entries_.find(attachment.id()); it != entries_.end()) {
        it->second.state.offset = length;
        it->second.state.length = length;
        it->second.state.complete = true;
        it->second.state.order_id = order_id;
    }
}

void Uploads::Remove(Attachment& attachment) {
    const std::string id = attachment.id();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Removed from memory first, so Acquire reports the id unknown before its row and file are
        // gone.
        entries_.erase(id);
        attachment.uploads_ = nullptr;
    }
    DeleteRecords({id});
    RemoveFile(id);
}

void Uploads::RemoveFile(const std::string& id) const {
    RemoveQuietly(FileOf(id));
}

void Uploads::DeleteRecords(const std::vector<std::string>& ids) const {
    if (ids.empty()) return;
    // One transaction, so one flush, however many go: a sweep of thousands of expired
    // uploads holds its thread for one commit, not one for each.
    try {
        UploadsDatabase db(data_dir_, busy_timeout_);
        Transaction transaction(db);
        Statement remove(db, "DELETE FROM uploads WHERE id = ?");
        for (const std::string& id : ids) {
            remove.Bind(1, id).Run();
            remove.Reset();
        }
        transaction.Commit();
    } catch (const std::exception& error) {
        // The records name files that are gone: the next start finds them expired or empty.
        const std::string more =
            ids.size() > 1 ? " and " + std::to_string(ids.size() - 1) + " more" : "";
        std::fprintf(stderr, "glimmerprints: cannot remove the upload record %s%s: %s\n",
                     LoggedUploadId(ids.front()).c_str(), more.c_str(), error.what());
    }
}

std::size_t Uploads::Sweep() {
    std::vector<std::string> expired;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = Clock::now();
        for (auto it = entries_.begin(); it != entries_.end();) {
            // Only unheld uploads are swept; a held one that has expired waits until its holder
            // releases it.
            if (it->second.turn == 0 && Expired(it->second.state, now)) {
                expired.push_back(it->first);
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }
    DeleteRecords(expired);
    for (const std::string& id : expired) RemoveFile(id);
    return expired.size();
}

bool Uploads::Later(std::function<void()> work) {
    // fetch_add returns the count before this call: with kMaxLater already pending, the increment
    // is undone and the work refused.
    if (later_.fetch_add(1) >= kMaxLater) {
        --later_;
        return false;
    }
    boost::asio::post(worker_, [this, work = std::move(work)] {
        work();
        // Lowered only after the work has run, so running work counts against kMaxLater along with
        // queued work.
        --later_;
    });
    return true;
}

void Uploads::Finish() {
    worker_.join();
}

}  // namespace glimmer
