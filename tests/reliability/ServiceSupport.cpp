/*
 * Runs the service under test as a child process and gives the reliability suites a raw loopback
 * client, plus checks of a data folder by content. ServiceProcess starts the program on port 0 and
 * takes the real port from its first output line. Deliver opens a Client, sends an order request
 * head and then the body in the way a Delivery describes, and parses whatever arrives until the
 * server closes. StoredOrders joins picture rows to order rows by order id and fingerprints each
 * picture file, which SameOrder and TimesStored then compare with what a client sent.
 * FolderProblems cross-checks the rows against the files present, while Tree and PictureFileHashes
 * snapshot folders for before-and-after comparisons.
 */
#include "ServiceSupport.h"

#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>

namespace svctest {

ServiceProcess::ServiceProcess(const fs::path& data, std::vector<std::string> extra_args,
                               const fs::path& working_dir) {
    // Port 0 lets the system choose a free port, and the program's first output line names it,
    // which is why the constructor reads a line before anything else. Extra arguments are appended
    // after these fixed ones rather than replacing them.
    std::vector<std::string> args = {"--data", data.string(), "--listen", "127.0.0.1:0", "--quiet"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    program_ = std::make_unique<gptest::Program>(args, working_dir.string());
    // Waits at most 20 s for that first line; without one the constructor throws, so no object
    // with a missing port ever exists.
    std::optional<std::string> line = program_->ReadLine(std::chrono::seconds(20));
    if (!line) throw std::runtime_error("glimmerprints did not start");
    // PortOf yields 0 or less for a line it cannot read as a start-up line, and that case is
    // reported together with the line itself.
    port_ = gptest::PortOf(*line);
    if (port_ <= 0) throw std::runtime_error("unexpected start-up line: " + *line);
}

int ServiceProcess::Stop() {
    // SIGTERM lets the program run its own shutdown; Wait gives up after 10 s.
    program_->Signal(SIGTERM);
    return program_->Wait(std::chrono::seconds(10));
}

// Example: 3 bytes whose hash is 0x2a give "3:000000000000002a"; the size prefix keeps byte
// strings of different lengths apart even if their hashes collide. 48 bytes hold the longest
// result: up to 20 decimal digits, the colon, 16 hex digits and the terminator.
std::string Fingerprint(std::string_view bytes) {
    char text[48];
    std::snprintf(text, sizeof text, "%zu:%016zx", bytes.size(),
                  std::hash<std::string_view>{}(bytes));
    return text;
}

Client::Client(int port, std::chrono::milliseconds timeout, const std::string& source)
    : fd_(gptest::OpenConnection(port, timeout, source)) {}

Client::~Client() {
    Close();
}

// Closing twice does nothing, because fd_ is -1 after the first call; the destructor relies on
// this after an explicit Close.
void Client::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool Client::Send(std::string_view bytes) {
    // Loops because send may write only part of the buffer, and each pass drops what was written.
    // MSG_NOSIGNAL makes a write to a connection the server already closed return an error instead
    // of raising SIGPIPE in the test process.
    while (fd_ >= 0 && !bytes.empty()) {
        ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // Only an interrupted send is retried; any other error, or 0 bytes written, ends the send
        // as failed.
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    // Empty input on an open connection counts as success; a closed client reports false.
    return fd_ >= 0;
}

bool Client::SendSlowly(std::string_view bytes, std::size_t piece,
                        std::chrono::milliseconds pause) {
    // Each piece goes through Send, so a partial write inside a piece is still completed, and the
    // pause follows every piece, the last one included. Example: 10 bytes with piece 4 go out as
    // 4, 4 and 2. piece must be positive, because with 0 no byte would ever be removed.
    while (!bytes.empty()) {
        std::size_t take = std::min(piece, bytes.size());
        if (!Send(bytes.substr(0, take))) return false;
        bytes.remove_prefix(take);
        std::this_thread::sleep_for(pause);
    }
    return true;
}

void Client::ShutdownWrite() {
    // A half-close: the server sees end of input while this side can still read its answer.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

std::string Client::ReadToClose() {
    std::string raw;
    char buffer[16384];
    // Ends on 0 (the server closed) or on any error other than EINTR, and returns what arrived up
    // to then.
    while (fd_ >= 0) {
        ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        raw.append(buffer, static_cast<std::size_t>(got));
    }
    return raw;
}

bool Client::ClosedByServer() {
    if (fd_ < 0) return true;
    char byte;
    // A non-blocking one-byte peek reports the connection's state without consuming answer bytes
    // that a later ReadToClose needs.
    ssize_t got = ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    if (got == 0) return true;
    if (got > 0) return false;  // an answer is waiting; the server may close after it
    // No data yet (EAGAIN or EWOULDBLOCK) or an interrupted call means the connection is still
    // open; any other error, such as a reset, counts as closed.
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

std::optional<gptest::Answer> Deliver(int port, const std::string& body, const Delivery& how) {
    // nullopt comes back both when no connection could be made and when the caller asked to hang
    // up, so the result alone cannot tell these apart.
    Client client(port, how.timeout);
    if (!client.connected()) return std::nullopt;
    // send_only cuts the body, but the head still announces the full size. Example: a 1000-byte
    // body with send_only 300 declares Content-Length 1000 and sends 300. substr clamps a
    // send_only larger than the body to the whole body.
    const std::string_view bytes =
        std::string_view(body).substr(0, how.send_only.value_or(body.size()));
    // A server that refuses early may close while the body is still going out; the answer is
    // read all the same.
    if (client.Send(gptest::OrderRequestHead(port, std::to_string(body.size())))) {
        if (how.piece > 0) {
            client.SendSlowly(bytes, how.piece, how.pause);
        } else {
            client.Send(bytes);
        }
    }
    // Returning here destroys the client, and its destructor closes the socket without reading
    // anything.
    if (how.hang_up) return std::nullopt;
    // After a cut body, the half-close tells the server no more bytes are coming.
    if (how.send_only) client.ShutdownWrite();
    return gptest::ParseAnswer(client.ReadToClose());
}

std::vector<StoredOrder> StoredOrders(const fs::path& data) {
    std::vector<StoredOrder> orders;
    // Maps each order id to its position in orders, so a picture finds its order without a search;
    // a repeated id would keep only the later position.
    std::map<std::int64_t, std::size_t> index;
    for (gptest::OrderRow& row : gptest::OrderRows(data)) {
        index[row.id] = orders.size();
        orders.push_back({std::move(row), {}});
    }
    for (gptest::PictureRow& row : gptest::PictureRows(data)) {
        StoredPicture picture{std::move(row), std::nullopt};
        std::error_code error;
        // The error_code overload keeps a missing file from throwing; such a picture keeps an
        // empty fingerprint.
        if (fs::is_regular_file(picture.row.file, error)) {
            picture.fingerprint = Fingerprint(gptest::ReadFile(picture.row.file));
        }
        auto order = index.find(picture.row.order_id);
        // Pictures whose order_id matches no order row are dropped.
        if (order != index.end()) orders[order->second].pictures.push_back(std::move(picture));
    }
    for (StoredOrder& order : orders) {
        // Rows arrive in database order, and sorting by position lets SameOrder compare stored
        // picture i with sent picture i. std::sort is not stable, so rows with equal positions
        // keep no defined order.
        std::sort(order.pictures.begin(), order.pictures.end(),
                  [](const StoredPicture& a, const StoredPicture& b) {
                      return a.row.position < b.row.position;
                  });
    }
    return orders;
}

bool SameOrder(const StoredOrder& stored, const SentOrder& sent) {
    if (stored.row.email != sent.email || stored.pictures.size() != sent.pictures.size()) {
        return false;
    }
    // The cheap comparisons first: the bytes are hashed only for the order that fits.
    for (std::size_t i = 0; i < sent.pictures.size(); ++i) {
        const StoredPicture& have = stored.pictures[i];
        const gptest::Picture& want = sent.pictures[i];
        // Positions must run 1, 2, 3 with no gap. Quantity is compared as text, so a sent "05"
        // never matches a stored 5. A picture whose file is missing fails here, before any
        // hashing.
        if (have.row.position != static_cast<int>(i + 1) || have.row.file_name != want.file_name ||
            have.row.format != want.format || std::to_string(have.row.quantity) != want.quantity ||
            have.row.size != static_cast<std::int64_t>(want.content.size()) || !have.fingerprint) {
            return false;
        }
    }
    // Hashing is the costly step, so it runs only once every picture has passed the row checks.
    for (std::size_t i = 0; i < sent.pictures.size(); ++i) {
        if (stored.pictures[i].fingerprint != Fingerprint(sent.pictures[i].content)) return false;
    }
    return true;
}

int TimesStored(const std::vector<StoredOrder>& stored, const SentOrder& sent) {
    int times = 0;
    // Every match is counted, so a result above 1 shows the same order stored more than once.
    for (const StoredOrder& order : stored) times += SameOrder(order, sent) ? 1 : 0;
    return times;
}

std::map<std::string, int> PictureFileHashes(const fs::path& data) {
    std::map<std::string, int> hashes;
    std::error_code error;
    // Without a pictures folder the map stays empty, instead of the iterator throwing.
    if (!fs::is_directory(data / "pictures", error)) return hashes;
    for (const auto& entry : fs::recursive_directory_iterator(data / "pictures")) {
        // Counted by content, so two files holding the same bytes give one entry with the count 2.
        if (entry.is_regular_file()) ++hashes[Fingerprint(gptest::ReadFile(entry.path()))];
    }
    return hashes;
}

std::vector<std::string> FolderProblems(const fs::path& data) {
    std::vector<std::string> problems;
    const std::string integrity = gptest::IntegrityCheck(data);
    // Any text other than exactly "ok" is reported, together with the check's own output.
    if (integrity != "ok") problems.push_back("integrity_check: " + integrity);

    std::error_code error;
    if (fs::is_directory(data / "tmp", error)) {
        // Every entry in tmp, file or folder, counts as a problem; the staging area is sound only
        // when empty.
        for (const auto& entry : fs::recursive_directory_iterator(data / "tmp")) {
            problems.push_back("left in the staging area: " +
                               fs::relative(entry.path(), data).string());
        }
    }

    // What the rows say should be there.
    std::set<std::string> folders;
    std::map<std::string, std::int64_t> files;  // relative path -> recorded size
    for (const gptest::OrderRow& order : gptest::OrderRows(data)) {
        // insert reports false for a folder some earlier order already took.
        if (!folders.insert(order.folder).second) {
            problems.push_back("two orders share folder " + order.folder);
        }
    }
    for (const gptest::PictureRow& row : gptest::PictureRows(data)) {
        // Keys are made relative to the data folder, the same form the directory walk below
        // produces, so the two sides can be matched.
        files[fs::relative(row.file, data).string()] = row.size;
    }
    std::map<std::int64_t, int> pictures_per_order;
    // A second pass over the picture rows counts them per order.
    for (const gptest::PictureRow& row : gptest::PictureRows(data))
        ++pictures_per_order[row.order_id];
    for (const gptest::OrderRow& order : gptest::OrderRows(data)) {
        // operator[] gives 0 for an order with no picture row, and such an order is reported.
        if (pictures_per_order[order.id] == 0) {
            problems.push_back("order " + std::to_string(order.id) + " has no pictures");
        }
    }

    // What is there.
    static const std::set<std::string> kOwn = {"glimmerprints.db",
                                               "glimmerprints.db-wal",
                                               "glimmerprints.db-shm",
                                               "glimmerprints.lock",
                                               "partial",
                                               "pictures",
                                               "secret.key",
                                               "tmp"};
    // A partial upload's bytes belong to an upload the service still keeps, unfinished.
    if (fs::is_directory(data / "partial", error)) {
        // Each entry's name is an upload id. It counts as kept only when the name is all lowercase
        // hex and the uploads table holds exactly one unfinished row with that id; a name with any
        // other character is reported without a query.
        for (const auto& entry : fs::directory_iterator(data / "partial")) {
            const std::string id = entry.path().filename().string();
            const bool kept =
                id.find_first_not_of("0123456789abcdef") == std::string::npos &&
                gptest::QueryNumber(data,
                                    "SELECT count(*) FROM uploads WHERE complete = 0 AND "
                                    "id = '" +
                                        id + "'") == 1;
            if (!kept) problems.push_back("partial upload without its record: " + id);
        }
    }
    // The key every order's password derives from: whole, whatever happened.
    std::error_code size_error;
    // A missing key file is not reported here, but a present one must be 32 bytes. When its size
    // cannot be read, file_size returns static_cast<uintmax_t>(-1), which also fails the check.
    if (fs::exists(data / "secret.key") && fs::file_size(data / "secret.key", size_error) != 32) {
        problems.push_back("secret.key is not 32 bytes");
    }
    // Only top-level names are checked against kOwn; the contents of partial, pictures and tmp are
    // checked in their own passes.
    for (const auto& entry : fs::directory_iterator(data)) {
        const std::string name = entry.path().filename().string();
        if (!kOwn.count(name)) problems.push_back("unexpected entry in the data folder: " + name);
    }
    if (fs::is_directory(data / "pictures", error)) {
        for (const auto& folder : fs::directory_iterator(data / "pictures")) {
            const std::string name = folder.path().filename().string();
            // A folder whose name is not among the order rows' folders is reported once, and its
            // contents are skipped.
            if (!folders.count(name)) {
                problems.push_back("picture folder without an order: " + name);
                continue;
            }
            for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
                const std::string relative = fs::relative(entry.path(), data).string();
                // A kept thumbnail of one of the order's pictures, or the marker of a picture
                // that has none.
                bool kept = false;
                // Example: a file at an order's picture path plus ".thumb.jpg" is kept only when
                // that picture path has a row and the entry is a regular file. Each suffix is
                // copied into a std::string.
                for (const std::string suffix : {".thumb.jpg", ".thumb.failed"}) {
                    kept =
                        kept || (relative.size() > suffix.size() &&
                                 relative.compare(relative.size() - suffix.size(), suffix.size(),
                                                  suffix) == 0 &&
                                 files.count(relative.substr(0, relative.size() - suffix.size())) &&
                                 entry.is_regular_file());
                }
                if (kept) continue;
                auto known = files.find(relative);
                // Subfolders inside an order folder never match a row, since only regular files
                // can, so they are reported as well.
                if (known == files.end() || !entry.is_regular_file()) {
                    problems.push_back("file without a picture row: " + relative);
                } else if (static_cast<std::int64_t>(entry.file_size()) != known->second) {
                    problems.push_back("size differs from its row: " + relative);
                }
            }
        }
    }
    // The reverse direction: every row whose file is absent or is not a regular file.
    for (const auto& [relative, size] : files) {
        if (!fs::is_regular_file(data / relative, error)) {
            problems.push_back("picture row without its file: " + relative);
        }
    }
    return problems;
}

std::map<std::string, std::uintmax_t> Tree(const fs::path& root) {
    // The service may remove folders while they are listed; what vanishes is left out.
    std::map<std::string, std::uintmax_t> tree;
    std::error_code error;
    // error_code forms are used throughout, so an entry removed during the walk cannot throw; a
    // failed increment ends the loop with whatever was gathered.
    fs::recursive_directory_iterator entry(root, error);
    for (; !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
        std::error_code ignored;
        // Folders get 0. An entry that vanished also gets 0, because is_regular_file reports false
        // on error.
        const std::uintmax_t size = entry->is_regular_file(ignored) ? entry->file_size(ignored) : 0;
        tree[fs::relative(entry->path(), root, ignored).string()] = size;
    }
    return tree;
}

std::string Megabytes(long kib) {
    char text[32];
    // Example: 12595 KiB / 1024 = 12.2998, printed as "12.3 MB".
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(kib) / 1024.0);
    return text;
}

}  // namespace svctest
