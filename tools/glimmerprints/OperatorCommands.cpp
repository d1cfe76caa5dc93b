/*
 * Implements the operator commands: listing, showing and exporting orders, and backing up a data
 * folder. RunOperatorCommand looks for --help, then hands the arguments to ListOrders or Backup.
 * It turns UsageError, SqlError and every other exception into one message on err, with exit
 * status 2 or 1. Both commands parse with ParseCommandLine and read the database through a
 * read-only connection: a Snapshot, or the backup's source. They copy files with CopyFile, which
 * creates each file exclusively and flushes it, and they write only into a target that
 * PrepareTarget found new or empty.
 */
#include "OperatorCommands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "Config.h"
#include "DataFolder.h"
#include "Durability.h"
#include "ErrorReason.h"
#include "Migrations.h"
#include "PictureType.h"
#include "SecretKey.h"
#include "Sqlite.h"

namespace glimmer {
namespace {

namespace fs = std::filesystem;

// A bad command line: one line, then the pointer to --help, status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A failure of the command: one line, status 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Wraps an errno value in a std::error_code of the generic category so ErrorReason can describe
// it; callers pass errno straight after the failing call, before another call can change it.
std::string SystemReason(int error) {
    return ErrorReason(std::error_code(error, std::generic_category()));
}

// Text from the database for a terminal: control characters become '?', so that no stored
// file name or address can move the cursor or forge a line.
std::string Printable(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes 0x00 to 0x1f and DEL are replaced, while bytes from 0x80 up pass unchanged, so
        // UTF-8 text still prints; for example "a\nb" becomes "a?b".
        if (byte < 0x20 || byte == 0x7f) c = '?';
    }
    return out;
}

// The database of the data folder `data_dir`, which must be there.
fs::path ExistingDatabase(const fs::path& data_dir) {
    fs::path file = DatabaseFile(data_dir);
    std::error_code error;
    // Any error from the status query counts as not a regular file, so a missing folder, an
    // unreadable path and a directory in the database's place all end with this one message.
    if (!fs::is_regular_file(file, error)) {
        throw Failure("no database at " + file.string() +
                      " (is --data the service's data folder?)");
    }
    return file;
}

// Opens the service's database with the sqlite3_open_v2 `flags`; the service's writes hold
// it only for a moment.
std::unique_ptr<Database> OpenDatabase(const fs::path& file, int flags) {
    try {
        // The busy timeout lets a statement wait while the service briefly holds its write lock
        // instead of failing at once; an SqlError here becomes a Failure whose message names the
        // file.
        return std::make_unique<Database>(file, flags, kDefaultDbBusyTimeout);
    } catch (const SqlError& error) {
        throw Failure("cannot open the database " + file.string() + ": " + error.message());
    }
}

// The service's database, opened read-only for one consistent read: the service may write
// meanwhile, the reader sees the state at its first statement.
class Snapshot {
public:
    // db_ is declared before transaction_, so the connection exists before the read transaction
    // begins and is closed only after the transaction has been destroyed; swapping the two members
    // would break this.
    explicit Snapshot(const fs::path& data_dir)
        : db_(OpenDatabase(ExistingDatabase(data_dir), SQLITE_OPEN_READONLY)),
          transaction_(*db_, Transaction::Kind::kRead) {}
    const Database& get() const { return *db_; }

private:
    std::unique_ptr<Database> db_;
    Transaction transaction_;
};

// One row of the pictures table as LoadOrder reads it; stored_name is the file's name inside the
// order's folder under the data folder's pictures directory.
struct PictureRow {
    std::int64_t position = 0;
    std::string format;
    std::int64_t quantity = 0;
    std::string file_name;
    std::int64_t size = 0;
    std::string stored_name;
};

// An order with its pictures in position order; folder is joined to DATA/pictures to find the
// stored files.
struct OrderRow {
    std::int64_t id = 0;
    std::string created;
    std::string email;
    std::string folder;
    std::vector<PictureRow> pictures;
};

std::optional<OrderRow> LoadOrder(const Database& db, std::int64_t id) {
    Statement order(db, "SELECT id, created, email, folder FROM orders WHERE id = ?");
    order.Bind(1, id);
    // No row means no such order and the caller reports the id; the pictures query runs only for
    // an existing order, and an order without pictures gets an empty list.
    if (!order.Step()) return std::nullopt;
    OrderRow row{order.Int(0), order.Text(1), order.Text(2), order.Text(3), {}};
    Statement pictures(
        db,
        "SELECT position, format, quantity, file_name, size, stored_name FROM pictures "
        "WHERE order_id = ? ORDER BY position");
    pictures.Bind(1, id);
    while (pictures.Step()) {
        row.pictures.push_back({pictures.Int(0), pictures.Text(1), pictures.Int(2),
                                pictures.Text(3), pictures.Int(4), pictures.Text(5)});
    }
    return row;
}

// The command line of one operator command: --data DIR, further options with a value, and
// the words in order.
struct CommandLine {
    // data holds --data; options holds every other option once, keyed by its name with the dashes;
    // words keeps the remaining arguments in order.
    fs::path data;
    std::map<std::string, std::string> options;
    std::vector<std::string> words;
};

// args[0] is the command name and is skipped. An argument not starting with "--" is a word.
// "--name=value" splits at the first '=', and otherwise the next argument is the value, even one
// starting with "--". Example: orders --data=/srv/g show 7 gives data /srv/g and the words show
// and 7. --data is accepted for every command and is required. A repeated option, an empty value
// or a name outside `allowed` is a UsageError.
CommandLine ParseCommandLine(const std::vector<std::string>& args,
                             const std::set<std::string>& allowed) {
    CommandLine line;
    bool have_data = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string name = args[i];
        if (name.rfind("--", 0) != 0) {
            line.words.push_back(name);
            continue;
        }
        std::optional<std::string> value;
        if (const std::size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (name != "--data" && !allowed.count(name)) {
            throw UsageError("unknown option " + name + " for " + args[0]);
        }
        if (!value) {
            if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
            value = args[++i];
        }
        if (value->empty()) throw UsageError("bad value for " + name + ": " + *value);
        if (name == "--data") {
            if (have_data) throw UsageError("--data given twice");
            have_data = true;
            line.data = *value;
        } else {
            if (line.options.count(name)) throw UsageError(name + " given twice");
            line.options[name] = *value;
        }
    }
    if (!have_data) throw UsageError("--data DIR is required");
    return line;
}

std::int64_t ParseCount(const std::string& text, const std::string& what) {
    std::int64_t number = 0;
    // At most 18 digits keeps number * 10 + digit below the int64 maximum (about 9.2e18), so the
    // loop needs no overflow check; signs, spaces and zero are refused, so "007" gives 7 while "0"
    // and "+7" fail.
    if (text.empty() || text.size() > 18) throw UsageError("bad " + what + ": " + text);
    for (const char c : text) {
        if (c < '0' || c > '9') throw UsageError("bad " + what + ": " + text);
        number = number * 10 + (c - '0');
    }
    if (number < 1) throw UsageError("bad " + what + ": " + text);
    return number;
}

// A folder to write into: made when missing, refused when it holds anything.
void PrepareTarget(const fs::path& target) {
    std::error_code error;
    if (fs::exists(target, error)) {
        if (!fs::is_directory(target, error)) {
            throw Failure(target.string() + " exists and is not a folder");
        }
        // An error while listing the folder counts as not empty, so a folder that cannot be read
        // is refused rather than written into.
        if (!fs::is_empty(target, error) || error) {
            throw Failure(target.string() + " is not empty; give a new or empty folder");
        }
        return;
    }
    // Missing parent folders are created as well.
    fs::create_directories(target, error);
    if (error) throw Failure("cannot create " + target.string() + ": " + ErrorReason(error));
}

// Owns a descriptor and closes it on destruction; a negative value, as a failed open returns, is
// held without a close. Copying is deleted so one descriptor can never be closed twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Copies `from` to the new file `to` byte for byte (copy_file_range, read and write where
// the file system cannot) and flushes it. Returns the bytes copied.
std::uint64_t CopyFile(const fs::path& from, const fs::path& to, mode_t mode) {
    // O_EXCL makes the open of `to` fail when the file already exists, so CopyFile never writes
    // over an existing file.
    const Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) throw Failure("cannot read " + from.string() + ": " + SystemReason(errno));
    const Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (out.get() < 0) throw Failure("cannot create " + to.string() + ": " + SystemReason(errno));
    std::uint64_t copied = 0;
    bool plain = false;
    while (true) {
        ssize_t n = 0;
        if (!plain) {
            // Null offsets make the kernel use and advance both files' own offsets, up to 1 GiB
            // per call; the loop repeats until a call returns 0 at end of file.
            n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, std::size_t{1} << 30, 0);
            // These errors mean the call is unavailable for this pair of files. The switch to read
            // and write happens only when the very first call fails this way. After bytes were
            // copied, the same errors end the copy as a failure below.
            if (n < 0 &&
                (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) &&
                copied == 0) {
                plain = true;
                continue;
            }
        } else {
            char buffer[1 << 16];
            n = ::read(in.get(), buffer, sizeof buffer);
            // A short write is continued from where it stopped and EINTR retries it; a failed read
            // leaves n negative, which the check below handles.
            for (ssize_t written = 0; n > 0 && written < n;) {
                const ssize_t w =
                    ::write(out.get(), buffer + written, static_cast<std::size_t>(n - written));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    throw Failure("cannot write " + to.string() + ": " + SystemReason(errno));
                }
                written += w;
            }
        }
        // EINTR from either path retries the step; any other error ends the copy and leaves the
        // partly written file for the caller to remove.
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Failure("cannot copy " + from.string() + " to " + to.string() + ": " +
                          SystemReason(errno));
        }
        if (n == 0) break;
        copied += static_cast<std::uint64_t>(n);
    }
    try {
        // Any exception from flushing is rethrown as a Failure with the same message, so the
        // command reports it as one line.
        FlushFile(out.get(), to);
    } catch (const std::exception& error) {
        throw Failure(error.what());
    }
    return copied;
}

// Reads up to 16 bytes from the start of `file` for guessing the picture type; an empty file or a
// failed read gives an empty string, while a file that cannot be opened is a Failure.
std::string FirstBytes(const fs::path& file) {
    const Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) throw Failure("cannot read " + file.string() + ": " + SystemReason(errno));
    char buffer[16];
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// A CSV field (RFC 4180): quoted when it holds a comma, a quote or a line break. A text that
// a spreadsheet would take for a formula (it starts with = + - @, a tab or a CR) gets a
// leading apostrophe: the customer's texts must never run in the lab's spreadsheet.
std::string CsvField(std::string_view raw) {
    std::string text(raw);
    // Example: =SUM(A1) becomes '=SUM(A1), and a,"b" becomes "a,""b""": inner quotes are doubled
    // and the field is wrapped in quotes.
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos)
        text.insert(0, 1, '\'');
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Serves the list (no word), "show N" and "export N TARGET"; the parser accepts --limit and
// --email for all three, but they are refused when a word is present.
int ListOrders(const std::vector<std::string>& args, std::ostream& out) {
    const CommandLine line = ParseCommandLine(args, {"--limit", "--email"});
    if (!line.words.empty()) {
        const std::string& word = line.words[0];
        if (word != "show" && word != "export") throw UsageError("unknown orders command " + word);
        if (line.options.size()) throw UsageError("--limit and --email only go with the list");
        // The counts include the word itself: show takes one more word, export two.
        const std::size_t needed = word == "show" ? 2 : 3;
        if (line.words.size() != needed) {
            throw UsageError(word == "show" ? "orders show needs an order number"
                                            : "orders export needs an order number and a folder");
        }
        const std::int64_t id = ParseCount(line.words[1], "order number");
        std::optional<OrderRow> order;
        {
            // The snapshot lives only in this block, so the read transaction and the connection
            // have ended before the order is printed or its files are copied.
            Snapshot snapshot(line.data);
            order = LoadOrder(snapshot.get(), id);
        }
        if (!order) throw Failure("no order " + std::to_string(id) + " in " + line.data.string());
        const fs::path folder = line.data / "pictures" / order->folder;
        if (word == "show") {
            std::int64_t prints = 0;
            std::int64_t bytes = 0;
            for (const PictureRow& picture : order->pictures) {
                // Example: pictures with quantities 2 and 3 and sizes 100 and 250 give prints 5
                // and 350 bytes.
                prints += picture.quantity;
                bytes += picture.size;
            }
            out << "order " << order->id << "\n"
                << "created  " << order->created << " UTC\n"
                << "address  " << Printable(order->email) << "\n"
                << "folder   " << folder.string() << "\n"
                << "pictures " << order->pictures.size() << ", prints " << prints << ", " << bytes
                << " bytes\n";
            for (const PictureRow& picture : order->pictures) {
                out << "\npicture " << picture.position << "\n"
                    << "  file      " << Printable(picture.file_name) << "\n"
                    << "  format    " << Printable(picture.format) << "\n"
                    << "  quantity  " << picture.quantity << "\n"
                    << "  size      " << picture.size << " bytes\n"
                    << "  stored    " << (folder / picture.stored_name).string() << "\n";
            }
            return 0;
        }

        const fs::path target = line.words[2];
        PrepareTarget(target);
        // made gets each path before its file is created, so on any exception the catch removes
        // every file this export made or began, including the one whose copy failed; the target
        // folder itself stays.
        std::vector<fs::path> made;
        try {
            // manifest.csv is taken from the start, so a picture sent under that name is exported
            // as "manifest (2).csv".
            std::set<std::string> taken{"manifest.csv"};
            std::string manifest = "position,file,format,quantity,address,date\n";
            for (const PictureRow& picture : order->pictures) {
                const fs::path source = folder / picture.stored_name;
                const std::string base = ExportName(picture.file_name, FirstBytes(source));
                std::string name = base;
                // "name (2).jpg" for the second picture sent as "name.jpg".
                const std::size_t dot = base.rfind('.');
                const std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
                const std::string ext = dot == std::string::npos ? "" : base.substr(dot);
                // Example: three pictures sent as a.jpg become a.jpg, a (2).jpg and a (3).jpg; for
                // a base without a dot the number goes at the end.
                for (int n = 2; taken.count(name); ++n) {
                    name = stem + " (" + std::to_string(n) + ")" + ext;
                }
                taken.insert(name);
                made.push_back(target / name);
                CopyFile(source, target / name, 0644);
                // Customer texts pass through CsvField; the position, the quantity and the
                // creation date are written as they are.
                manifest += std::to_string(picture.position) + "," + CsvField(name) + "," +
                            CsvField(picture.format) + "," + std::to_string(picture.quantity) +
                            "," + CsvField(order->email) + "," + order->created + "\n";
            }
            made.push_back(target / "manifest.csv");
            // O_EXCL refuses an existing manifest, and a write that returns fewer bytes than the
            // manifest holds also counts as a failure.
            const Fd file(::open((target / "manifest.csv").c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
            if (file.get() < 0 || ::write(file.get(), manifest.data(), manifest.size()) !=
                                      static_cast<ssize_t>(manifest.size())) {
                throw Failure("cannot write " + (target / "manifest.csv").string() + ": " +
                              SystemReason(errno));
            }
        } catch (...) {
            std::error_code ignored;
            for (const fs::path& file : made) fs::remove(file, ignored);
            throw;
        }
        out << "exported order " << order->id << " (" << order->pictures.size() << " pictures) to "
            << target.string() << "\n";
        return 0;
    }

    Snapshot snapshot(line.data);
    // The LEFT JOIN keeps orders without pictures: count(p.id) is then 0, and coalesce turns their
    // NULL sums into 0.
    std::string sql =
        "SELECT o.id, o.created, o.email, count(p.id), coalesce(sum(p.quantity), 0), "
        "coalesce(sum(p.size), 0) FROM orders o LEFT JOIN pictures p ON p.order_id = o.id";
    const auto email = line.options.find("--email");
    if (email != line.options.end()) {
        // An address without an account makes the subquery NULL, which no account_id equals, so
        // the list comes out empty rather than failing.
        sql += " WHERE o.account_id = (SELECT id FROM accounts WHERE email = ?)";
    }
    sql += " GROUP BY o.id ORDER BY o.id DESC LIMIT ?";
    Statement query(snapshot.get(), sql);
    int next = 1;
    if (email != line.options.end()) query.Bind(next++, email->second);
    const auto limit = line.options.find("--limit");
    // Without --limit, -1 is bound, which SQLite's LIMIT takes as no limit. The address parameter
    // is 1 when given and the limit follows it.
    query.Bind(next, limit == line.options.end() ? std::int64_t{-1}
                                                 : ParseCount(limit->second, "--limit"));
    out << "order\tcreated (UTC)\tpictures\tprints\tbytes\taddress\n";
    // Tab-separated, one line per order; the address comes last and passes through Printable since
    // it is customer text.
    while (query.Step()) {
        out << query.Int(0) << "\t" << query.Text(1) << "\t" << query.Int(3) << "\t" << query.Int(4)
            << "\t" << query.Int(5) << "\t" << Printable(query.Text(2)) << "\n";
    }
    return 0;
}

// Copies the database, then the pictures of the orders in that copy, then secret.key, so the
// picture folders follow the copied database rather than the live one.
int Backup(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    const CommandLine line = ParseCommandLine(args, {});
    if (line.words.size() != 1) throw UsageError("backup needs one target folder");
    const fs::path target = line.words[0];
    const fs::path key = SecretKeyFile(line.data);
    const fs::path database = ExistingDatabase(line.data);
    try {
        // Any exception from loading the key stops the command here, before the target folder is
        // prepared.
        LoadSecretKey(key, false);
    } catch (const std::exception& error) {
        throw Failure(error.what());
    }
    PrepareTarget(target);
    ::chmod(target.c_str(), 0700);

    // The database first, in one step of the online backup: the copy is the database as it
    // was at one moment, whatever the service commits meanwhile.
    const fs::path copy = DatabaseFile(target);
    {
        const auto source = OpenDatabase(database, SQLITE_OPEN_READONLY);
        const auto destination = OpenDatabase(copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        sqlite3_backup* backup =
            sqlite3_backup_init(destination->get(), "main", source->get(), "main");
        if (!backup) throw Failure(std::string("backup: ") + sqlite3_errmsg(destination->get()));
        int result = SQLITE_OK;
        // A step with -1 tries to copy every page at once. SQLITE_BUSY and SQLITE_LOCKED are
        // retried every 50 ms, up to 600 times, about 30 seconds in all. sqlite3_backup_finish
        // then runs whatever the result.
        for (int attempt = 0; attempt < 600; ++attempt) {
            result = sqlite3_backup_step(backup, -1);
            if (result != SQLITE_BUSY && result != SQLITE_LOCKED) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        sqlite3_backup_finish(backup);
        if (result != SQLITE_DONE) {
            throw Failure("cannot copy the database: " + std::string(sqlite3_errstr(result)));
        }
    }
    ::chmod(copy.c_str(), 0600);

    // Then the pictures of every order in that copy. The service writes and flushes an
    // order's folder before its commit, so each is complete; only an order removed since
    // (retention) can have lost its folder, and it leaves the copy too.
    std::uint64_t bytes = 0;
    // files and bytes sum the copied pictures; orders counts only orders whose folder was copied
    // completely.
    std::size_t files = 0;
    std::vector<std::int64_t> gone;
    std::size_t orders = 0;
    {
        // The list of folders comes from the copy, so orders committed by the service after the
        // backup step are not included.
        const auto db = OpenDatabase(copy, SQLITE_OPEN_READWRITE);
        std::map<std::int64_t, std::pair<std::string, std::vector<std::string>>> folders;
        {
            Statement rows(
                *db,
                "SELECT o.id, o.folder, p.stored_name FROM orders o LEFT JOIN pictures p "
                "ON p.order_id = o.id ORDER BY o.id, p.position");
            // One row per picture, or one row with a NULL stored_name for an order without
            // pictures, which still gets an entry and an empty folder; the map visits ids in
            // ascending order.
            while (rows.Step()) {
                auto& entry = folders[rows.Int(0)];
                entry.first = rows.Text(1);
                if (!rows.Text(2).empty()) entry.second.push_back(rows.Text(2));
            }
        }
        const fs::path pictures = target / "pictures";
        // mkdir fails when pictures already exists, which cannot happen in a target PrepareTarget
        // accepted.
        if (::mkdir(pictures.c_str(), 0700) != 0) {
            throw Failure("cannot create " + pictures.string() + ": " + SystemReason(errno));
        }
        for (const auto& [id, entry] : folders) {
            const fs::path from = line.data / "pictures" / entry.first;
            const fs::path to = pictures / entry.first;
            std::error_code error;
            // A missing source folder marks the order as gone; it is deleted from the copy below.
            if (!fs::is_directory(from, error)) {
                gone.push_back(id);
                continue;
            }
            if (::mkdir(to.c_str(), 0700) != 0) {
                throw Failure("cannot create " + to.string() + ": " + SystemReason(errno));
            }
            try {
                for (const std::string& name : entry.second) {
                    bytes += CopyFile(from / name, to / name, 0600);
                    ++files;
                }
            } catch (const Failure&) {
                // A copy failure while the source folder still exists ends the backup; otherwise
                // the partial folder is removed and the order counts as gone.
                if (fs::exists(from, error)) throw;
                // Removed while it was being copied.
                fs::remove_all(to, error);
                gone.push_back(id);
                continue;
            }
            // Flushing each order folder, then pictures and finally the target, covers the new
            // directory entries at every level.
            FlushFolder(to);
            ++orders;
        }
        FlushFolder(pictures);
        // The copy is changed only when some order was gone, and all of its changes commit in one
        // transaction.
        if (!gone.empty()) {
            Transaction transaction(*db);
            // Its id stays given (passwords derive from ids); see SqliteOrderStore.
            db->Exec(kRemovedOrdersTable);
            // Ids are visited in ascending order, so gone.back() is the largest removed id.
            Statement(*db, "INSERT INTO removed_orders(highest) VALUES (?)")
                .Bind(1, gone.back())
                .Run();
            Statement pictures_of(*db, "DELETE FROM pictures WHERE order_id = ?");
            Statement order(*db, "DELETE FROM orders WHERE id = ?");
            // Each statement is reset after running so it can be bound again for the next id; an
            // order's pictures are deleted before the order itself.
            for (const std::int64_t id : gone) {
                pictures_of.Bind(1, id).Run();
                pictures_of.Reset();
                order.Bind(1, id).Run();
                order.Reset();
                err << "glimmerprints: order " << id
                    << " was removed while the backup ran; it is not in the backup\n";
            }
            transaction.Commit();
        }
    }
    // The key is copied after the database and the pictures, so a target that holds secret.key
    // already holds the rest.
    CopyFile(key, target / "secret.key", 0600);
    FlushFolder(target);
    out << "backed up " << orders << " orders (" << files << " pictures, " << bytes << " bytes) to "
        << target.string() << "\n";
    return 0;
}

}  // namespace

bool IsOperatorCommand(std::string_view word) {
    return word == "orders" || word == "backup";
}

std::string ExportName(std::string_view sent_name, std::string_view first_bytes) {
    const std::size_t slash = sent_name.find_last_of("/\\");
    // The text after the last '/' or '\' is kept, or the whole name when it holds neither.
    std::string name(slash == std::string_view::npos ? sent_name : sent_name.substr(slash + 1));
    for (char& c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) c = '_';
    }
    // Leading dots are dropped so that no exported name is hidden or is . or ..; a name made only
    // of dots becomes empty.
    name.erase(0, name.find_first_not_of('.'));
    // Empty or blank names become "picture", which has no dot, so its extension is guessed from
    // the first bytes.
    if (name.find_first_not_of(' ') == std::string::npos) name = "picture";
    const std::size_t dot = name.rfind('.');
    // An extension is a dot with one to five letters or digits after it.
    bool has_extension =
        dot != std::string::npos && dot > 0 && name.size() - dot >= 2 && name.size() - dot <= 6;
    // Example: IMG_1.JPEG keeps .JPEG (five characters), while photo.jpeg~ and archive. have none;
    // when dot is npos, has_extension is already false, so the loop does not run.
    for (std::size_t i = dot + 1; has_extension && i < name.size(); ++i) {
        const char c = name[i];
        has_extension = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    std::string extension;
    if (has_extension) {
        extension = name.substr(dot);
        name.resize(dot);
    } else {
        static const std::map<std::string, std::string> kExtensions = {
            {"image/jpeg", ".jpg"}, {"image/png", ".png"},  {"image/gif", ".gif"},
            {"image/bmp", ".bmp"},  {"image/tiff", ".tif"}, {"image/webp", ".webp"}};
        // A name without an extension gets the one this table lists for the type guessed from the
        // file's first bytes.
        extension = kExtensions.at(GuessPictureType(first_bytes));
    }
    // Room for " (NNNN)" and the extension within the 255 bytes of a name; a cut UTF-8
    // sequence is cut back to its start.
    if (name.size() > 200) {
        // Continuation bytes have 10 as their top bits (0x80 to 0xbf); stepping back over them
        // moves the cut in front of a multi-byte character, so at most 200 bytes remain.
        std::size_t end = 200;
        while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xc0) == 0x80) --end;
        name.resize(end);
    }
    return name + extension;
}

std::string OperatorUsage(std::string_view program) {
    std::string p(program);
    return "usage: " + p + " orders --data DIR [--limit N] [--email ADDRESS]\n" + "       " + p +
           " orders --data DIR show N\n" + "       " + p + " orders --data DIR export N TARGET\n" +
           "       " + p + " backup --data DIR TARGET\n" +
           "\n"
           "Operator commands; safe while the service runs on DIR (they read its database\n"
           "read-only and change nothing of its orders).\n"
           "\n"
           "  orders               the orders, newest first: number, date (UTC), pictures,\n"
           "                       prints, bytes, address; --limit N shows the N newest,\n"
           "                       --email ADDRESS those of one account\n"
           "  orders show N        order N: its pictures with the name the customer sent,\n"
           "                       format, quantity, size and the stored file\n"
           "  orders export N TARGET\n"
           "                       copies the pictures of order N into the new or empty\n"
           "                       folder TARGET under the customers' file names, with\n"
           "                       manifest.csv (position, file, format, quantity, address,\n"
           "                       date)\n"
           "  backup TARGET        a consistent copy of DIR into the new or empty folder\n"
           "                       TARGET: the database (SQLite's online backup), the\n"
           "                       pictures of its orders and secret.key, from which\n"
           "                       '" +
           p + " --data TARGET' starts\n";
}

int RunOperatorCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    try {
        for (std::size_t i = 1; i < args.size(); ++i) {
            // --help or -h anywhere after the command name prints the usage and returns 0 before
            // any other argument is checked.
            if (args[i] == "--help" || args[i] == "-h") {
                out << OperatorUsage("glimmerprints");
                return 0;
            }
        }
        // Usage errors exit with 2 and a pointer to --help; database errors and every other
        // exception exit with 1.
        if (args.empty() || !IsOperatorCommand(args[0])) throw UsageError("unknown command");
        return args[0] == "orders" ? ListOrders(args, out) : Backup(args, out, err);
    } catch (const UsageError& error) {
        err << "glimmerprints: " << error.what()
            << "\nTry 'glimmerprints --help' for more information.\n";
        return 2;
    } catch (const SqlError& error) {
        err << "glimmerprints: database: " << error.message() << "\n";
        return 1;
    } catch (const std::exception& error) {
        err << "glimmerprints: " << error.what() << "\n";
        return 1;
    }
}

}  // namespace glimmer
