/*
 * Helpers for the service tests. They speak raw HTTP/1.1 over loopback sockets, parse answers
 * (inflating gzip or deflate bodies), and build multipart order bodies. RunningService binds the
 * service to a free port and runs it on its own thread until destroyed. Other helpers open the
 * service's SQLite file directly, read-only by default, to count and list rows, and they walk the
 * data folder to find files left behind. Each request helper opens a new connection, reads until
 * the server closes it, and returns no answer when the reply is cut short or cannot be parsed.
 */
#include "Harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Query.h"

namespace gptest {
namespace {

// Pads to at least three digits: 1 gives "001" and 1234 gives "1234". The 24-byte buffer holds any
// 64-bit size.
std::string Index3(std::size_t index) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%03zu", index);
    return buffer;
}

// Each char is cast to unsigned char before tolower, since a negative char value is not a valid
// argument.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// gzip (windowBits 31) or zlib-wrapped deflate (15); a raw deflate stream is tried when the
// zlib wrapper is missing.
std::string Inflate(const std::string& data, int window_bits) {
    z_stream stream{};
    if (inflateInit2(&stream, window_bits) != Z_OK) throw std::runtime_error("inflateInit2");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buffer[16384];
    int result = Z_OK;
    // Fills the 16 KiB buffer over and over, appending whatever each call produced; Z_OK means
    // inflate can still make progress.
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
        // Input that ends before the stream does stops here with Z_BUF_ERROR, and the check below
        // then throws.
        if (result == Z_BUF_ERROR && stream.avail_in == 0) break;
    }
    inflateEnd(&stream);
    // Anything short of a complete stream throws, and ParseAnswer turns that into no answer.
    if (result != Z_STREAM_END) throw std::runtime_error("bad compressed answer");
    return out;
}

}  // namespace

// Loops because send may take only part of the data. MSG_NOSIGNAL makes a peer that has closed
// return an error instead of raising SIGPIPE, and any error or zero stops with false.
bool SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Reads until the peer closes or an error occurs, retrying only EINTR. A receive timeout set by
// OpenConnection ends the loop with whatever had arrived.
std::string ReadToClose(int fd) {
    std::string raw;
    char buffer[16384];
    for (;;) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        raw.append(buffer, static_cast<std::size_t>(got));
    }
    return raw;
}

namespace {

// Owns one SQLite connection to the data folder's database file and closes it when destroyed.
class Database {
public:
    // Read-only by default; a lock on the file is waited out for up to 10 s instead of failing at
    // once.
    explicit Database(const fs::path& data_dir, int flags = SQLITE_OPEN_READONLY) {
        fs::path file = data_dir / "glimmerprints.db";
        if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            throw std::runtime_error("cannot open " + file.string());
        }
        // A service on the folder may be checkpointing as its last connection closes.
        sqlite3_busy_timeout(db_, 10000);
    }
    ~Database() { sqlite3_close(db_); }
    sqlite3* get() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// Reads the length after the text, so the byte count matches the text form and embedded NULs are
// kept. A NULL column gives an empty string.
std::string ColumnText(sqlite3_stmt* stmt, int column) {
    const auto* text = sqlite3_column_text(stmt, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)))
                : std::string();
}

}  // namespace

int OpenConnection(int port, std::chrono::milliseconds timeout, const std::string& source) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (!source.empty()) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
    }
    // The timeout applies to each receive and send separately: 1500 ms becomes 1 s and 500000 µs.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    timeval limit{static_cast<time_t>(micros / 1000000),
                  static_cast<suseconds_t>(micros % 1000000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<Answer> ParseAnswer(const std::string& raw) {
    std::size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return std::nullopt;
    std::istringstream head(raw.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    Answer answer;
    if (std::sscanf(line.c_str(), "HTTP/1.%*d %d", &answer.status) != 1) return std::nullopt;
    while (std::getline(head, line)) {
        // getline removes only the '\n', so the '\r' of each header line is dropped here.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        // Only leading spaces are trimmed from a header value.
        value.erase(0, value.find_first_not_of(' '));
        answer.headers[Lower(line.substr(0, colon))] = value;
    }
    std::string body = raw.substr(head_end + 4);
    // With a Content-Length, a shorter body counts as cut off and a longer one is trimmed to it.
    // Without one, the body is everything read up to the close.
    if (auto length = answer.headers.find("content-length"); length != answer.headers.end()) {
        const std::size_t size = std::stoul(length->second);
        if (body.size() < size) return std::nullopt;  // cut off
        body = body.substr(0, size);
    }
    // operator[] yields an empty string when the answer has no Content-Encoding, so the body is
    // then left as it is.
    answer.content_encoding = answer.headers["content-encoding"];
    try {
        if (answer.content_encoding == "gzip") {
            // 31 window bits expect a gzip wrapper and 15 expect a zlib one.
            body = Inflate(body, 31);
        } else if (answer.content_encoding == "deflate") {
            body = Inflate(body, 15);
        }
    } catch (const std::runtime_error&) {
        return std::nullopt;  // a compressed body cut short
    }
    answer.body = body;
    return answer;
}

// mkdtemp replaces the XXXXXX in place and creates the folder, so each TempDir gets a new, unique
// folder.
TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "glimmerprints-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

// Errors are collected rather than thrown, so a folder that cannot be fully removed never throws
// from the destructor.
TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

// Builds the order form in a fixed order: the picture count, the email, then a Format_ and Qty_
// pair per picture, then every file under the same name uploadImage[]. Two pictures give 8 parts:
// images=2, email, Format_001, Qty_001, Format_002, Qty_002 and two uploads.
std::vector<Part> OrderParts(const std::string& email, const std::vector<Picture>& pictures) {
    std::vector<Part> parts;
    parts.push_back({"images", std::nullopt, std::to_string(pictures.size())});
    parts.push_back({"email", std::nullopt, email});
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        parts.push_back({"Format_" + Index3(i + 1), std::nullopt, pictures[i].format});
        parts.push_back({"Qty_" + Index3(i + 1), std::nullopt, pictures[i].quantity});
    }
    for (const Picture& picture : pictures) {
        parts.push_back({"uploadImage[]", picture.file_name, picture.content});
    }
    return parts;
}

// Each part begins with kDelimiter, with a CRLF before every delimiter but the first. File parts
// carry their name and always claim image/pjpeg whatever their bytes are. Passing close as false
// leaves off the final delimiter, giving a body that never ends its form.
std::string BuildBody(const std::vector<Part>& parts, bool close) {
    std::string body;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Part& part = parts[i];
        body += (i == 0 ? "" : "\r\n") + kDelimiter + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + part.name + "\"";
        if (part.file_name) body += "; filename=\"" + *part.file_name + "\"";
        body += "\r\n";
        if (part.file_name) body += "Content-Type: image/pjpeg\r\n";
        body += "\r\n" + part.content;
    }
    if (close) body += "\r\n" + kDelimiter + "--\r\n";
    return body;
}

// Deterministic bytes for a seed: a JPEG start-of-image marker followed by the top byte of each
// step of a linear congruential generator, whose high bits are its most random. A size under 4
// cuts the marker short.
std::string JpegBytes(std::size_t size, unsigned seed) {
    std::string bytes = "\xFF\xD8\xFF\xE0";
    std::uint32_t state = seed * 2654435761u + 1;
    while (bytes.size() < size) {
        state = state * 1664525u + 1013904223u;
        bytes.push_back(static_cast<char>(state >> 24));
    }
    bytes.resize(size);
    return bytes;
}

// Overwrites the first 8 bytes with the PNG signature. A shorter size takes only a prefix of it,
// so 5 bytes get the signature's first 5.
std::string PngBytes(std::size_t size, unsigned seed) {
    std::string bytes = JpegBytes(size, seed);
    const std::string magic = "\x89PNG\r\n\x1a\n";
    bytes.replace(0, std::min(magic.size(), bytes.size()), magic.substr(0, bytes.size()));
    return bytes;
}

std::vector<Picture> TwoPictures() {
    return {
        {"C:\\Temp\\PV0001.jpg", "4x6", "2", JpegBytes(2500, 1)},
        {"/tmp/pictorvale/beach.png", "10.00x15.00", "1", PngBytes(7000, 2)},
    };
}

// Content-Length is taken as a string, so a test can send a value that is not the body's size or
// not a number at all. The head ends with its blank line.
std::string OrderRequestHead(int port, const std::string& content_length,
                             const std::string& content_type) {
    return "POST /pvp.php HTTP/1.1\r\n"
           "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, "
           "application/vnd.ms-powerpoint, application/vnd.ms-excel, application/msword, "
           "application/x-shockwave-flash, */*\r\n"
           "Accept-Language: en-us\r\n"
           "Content-Type: " +
           content_type +
           "\r\n"
           "Accept-Encoding: gzip, deflate\r\n"
           "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; .NET CLR "
           "1.0.3705; .NET CLR 1.1.4322; Tablet PC 1.7)\r\n"
           "Host: 127.0.0.1:" +
           std::to_string(port) +
           "\r\n"
           "Content-Length: " +
           content_length +
           "\r\n"
           "Connection: Keep-Alive\r\n"
           "\r\n";
}

// Content-Length defaults to the body's real size. send_only sends just that prefix of the body
// and then shuts down the write side, so the server reads end of input while the answer can still
// be read.
std::optional<Answer> PostOrder(int port, const std::string& body, const PostOptions& options) {
    int fd = OpenConnection(port);
    if (fd < 0) return std::nullopt;
    std::string head = OrderRequestHead(
        port, options.content_length.value_or(std::to_string(body.size())), options.content_type);
    // Inserting at size() - 2 puts each extra header line before the blank line that ends the
    // head.
    for (const std::string& line : options.headers) head.insert(head.size() - 2, line + "\r\n");
    std::size_t send = std::min(options.send_only.value_or(body.size()), body.size());
    // A server that refuses early may close while the body is still going out; the answer is
    // read all the same.
    if (SendAll(fd, head.data(), head.size())) SendAll(fd, body.data(), send);
    if (options.send_only) ::shutdown(fd, SHUT_WR);
    std::string raw = ReadToClose(fd);
    ::close(fd);
    return ParseAnswer(raw);
}

// Sends a GET from the given source address with a 20 s timeout. Connection: close lets
// ReadToClose end when the answer is complete. A failed send leaves nothing to parse, so the
// result is no answer.
std::optional<Answer> GetFrom(const std::string& source, int port, const std::string& target) {
    int fd = OpenConnection(port, std::chrono::seconds(20), source);
    if (fd < 0) return std::nullopt;
    const std::string request = "GET " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    const bool sent = SendAll(fd, request.data(), request.size());
    std::string raw = sent ? ReadToClose(fd) : std::string();
    ::close(fd);
    return ParseAnswer(raw);
}

std::optional<Answer> Get(int port, const std::string& target, bool accept_gzip) {
    return GetWith(port, target, {}, accept_gzip);
}

// Returns the name=value before the first ';' of Set-Cookie, or an empty string when the page set
// no cookie.
std::string SessionCookieOf(const Answer& page) {
    const auto it = page.headers.find("set-cookie");
    if (it == page.headers.end()) return {};
    return it->second.substr(0, it->second.find(';'));
}

// rfind('/', 0) == 0 tests whether the link starts with '/', so "pvp.php?x" becomes "/pvp.php?x".
// The page's session cookie is sent back when it has one.
std::optional<Answer> Follow(int port, const Answer& page, const std::string& link,
                             bool accept_gzip) {
    const std::string target = link.rfind('/', 0) == 0 ? link : "/" + link;
    std::vector<std::string> headers;
    if (const std::string cookie = SessionCookieOf(page); !cookie.empty()) {
        headers.push_back("Cookie: " + cookie);
    }
    return GetWith(port, target, headers, accept_gzip);
}

std::optional<Answer> GetFromWith(const std::string& source, int port, const std::string& target,
                                  const std::vector<std::string>& headers) {
    int fd = OpenConnection(port, std::chrono::seconds(20), source);
    if (fd < 0) return std::nullopt;
    std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const std::string& header : headers) request += header + "\r\n";
    request += "Connection: close\r\n\r\n";
    const bool sent = SendAll(fd, request.data(), request.size());
    std::string raw = sent ? ReadToClose(fd) : std::string();
    ::close(fd);
    return ParseAnswer(raw);
}

// accept_gzip adds the same Accept-Encoding the order head sends, and ParseAnswer then inflates
// whatever comes back compressed.
std::optional<Answer> GetWith(int port, const std::string& target,
                              const std::vector<std::string>& headers, bool accept_gzip) {
    int fd = OpenConnection(port);
    if (fd < 0) return std::nullopt;
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\n" + (accept_gzip ? "Accept-Encoding: gzip, deflate\r\n" : "");
    for (const std::string& header : headers) request += header + "\r\n";
    request += "Connection: close\r\n\r\n";
    const bool sent = SendAll(fd, request.data(), request.size());
    std::string raw = sent ? ReadToClose(fd) : std::string();
    ::close(fd);
    return ParseAnswer(raw);
}

// Sends the body in chunks of at most `chunk` bytes, each framed by its size in hex. A 70000-byte
// body with chunk 32768 goes as 8000, 8000 and 1170, followed by the zero chunk. The terminating
// chunk is sent only if every piece went out.
std::optional<Answer> PostChunked(int port, const std::string& body, std::size_t chunk) {
    int fd = OpenConnection(port);
    if (fd < 0) return std::nullopt;
    const std::string head = "POST /pvp.php HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nContent-Type: " + kFormType +
                             "\r\nTransfer-Encoding: chunked\r\n\r\n";
    // A server that refuses early may close while the body is still going out; the answer is
    // read all the same.
    bool sending = SendAll(fd, head.data(), head.size());
    for (std::size_t at = 0; sending && at < body.size(); at += chunk) {
        const std::string piece = body.substr(at, chunk);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        const std::string framed = size + piece + "\r\n";
        sending = SendAll(fd, framed.data(), framed.size());
    }
    if (sending) SendAll(fd, "0\r\n\r\n", 5);
    std::string raw = ReadToClose(fd);
    ::close(fd);
    return ParseAnswer(raw);
}

// Both credentials are percent-encoded, so characters such as '&' or '=' stay inside their query
// values.
std::string AccountTarget(const std::string& username, const std::string& password) {
    return "/glimmerprints.php?username=" + glimmer::PercentEncode(username) +
           "&password=" + glimmer::PercentEncode(password);
}

std::string PictureTarget(const std::string& path, const std::string& username,
                          const std::string& password, std::int64_t id) {
    return path + "?username=" + glimmer::PercentEncode(username) +
           "&password=" + glimmer::PercentEncode(password) + "&id=" + std::to_string(id);
}

// Binding to port 0 lets the system pick a free port, which is kept for the tests. The constructor
// then polls every 2 ms for up to 10 s until the service reports running, so no test connects
// before Run has started.
RunningService::RunningService(glimmer::ServiceConfig config) : service_(std::move(config)) {
    port_ = service_.Bind("127.0.0.1", 0);
    if (port_ <= 0) throw std::runtime_error("cannot bind");
    thread_ = std::thread([this] { service_.Run(); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!service_.IsRunning()) {
        if (std::chrono::steady_clock::now() > deadline) {
            // Run() has not started: it cannot be stopped, so the thread is left to the process.
            thread_.detach();
            throw std::runtime_error("service did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Stop is asked first, then join waits for the thread running Run to finish.
RunningService::~RunningService() {
    service_.Stop();
    thread_.join();
}

// A configuration on the given data folder with 10 s read and write timeouts and 4 threads; every
// other field keeps its default.
glimmer::ServiceConfig Config(const fs::path& data_dir) {
    glimmer::ServiceConfig config;
    config.data_dir = data_dir;
    config.read_timeout = std::chrono::seconds(10);
    config.write_timeout = std::chrono::seconds(10);
    config.threads = 4;
    return config;
}

std::int64_t CountRows(const fs::path& data_dir, const std::string& table) {
    return QueryNumber(data_dir, "SELECT COUNT(*) FROM " + table);
}

// Opens the database read-write, creating the file if it is missing. Any error message from SQLite
// is freed and rethrown together with the SQL that failed.
void ExecuteSql(const fs::path& data_dir, const std::string& sql) {
    Database db(data_dir, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    char* error = nullptr;
    if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error(message + " in " + sql);
    }
}

// Only the first statement in `sql` is prepared. The result is the first column of the first row,
// or -1 when there is no row, and a query that fails to prepare throws.
std::int64_t QueryNumber(const fs::path& data_dir, const std::string& sql) {
    Database db(data_dir);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        throw std::runtime_error("bad query " + sql);
    }
    std::int64_t value = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return value;
}

// Joins each picture to its order, so its file path can be rebuilt as
// data_dir/pictures/<folder>/<stored_name>. Rows come back ordered by picture id.
std::vector<PictureRow> PictureRows(const fs::path& data_dir) {
    Database db(data_dir);
    sqlite3_stmt* stmt = nullptr;
    const char* sql =
        "SELECT p.id, p.order_id, p.position, p.format, p.quantity, p.file_name, p.size, "
        "o.folder, p.stored_name FROM pictures p JOIN orders o ON o.id = p.order_id "
        "ORDER BY p.id";
    if (sqlite3_prepare_v2(db.get(), sql, -1, &stmt, nullptr) != SQLITE_OK) {
        throw std::runtime_error("bad picture query");
    }
    std::vector<PictureRow> rows;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        PictureRow row;
        row.id = sqlite3_column_int64(stmt, 0);
        row.order_id = sqlite3_column_int64(stmt, 1);
        row.position = sqlite3_column_int(stmt, 2);
        row.format = ColumnText(stmt, 3);
        row.quantity = sqlite3_column_int(stmt, 4);
        row.file_name = ColumnText(stmt, 5);
        row.size = sqlite3_column_int64(stmt, 6);
        row.file = data_dir / "pictures" / ColumnText(stmt, 7) / ColumnText(stmt, 8);
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return rows;
}

// Every order row in id order, read through a read-only connection.
std::vector<OrderRow> OrderRows(const fs::path& data_dir) {
    Database db(data_dir);
    sqlite3_stmt* stmt = nullptr;
    const char* sql = "SELECT id, account_id, email, folder FROM orders ORDER BY id";
    if (sqlite3_prepare_v2(db.get(), sql, -1, &stmt, nullptr) != SQLITE_OK) {
        throw std::runtime_error("bad order query");
    }
    std::vector<OrderRow> rows;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        OrderRow row;
        row.id = sqlite3_column_int64(stmt, 0);
        row.account_id = sqlite3_column_int64(stmt, 1);
        row.email = ColumnText(stmt, 2);
        row.folder = ColumnText(stmt, 3);
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return rows;
}

// Joins every line the check returns with newlines; a sound database gives "ok". Failures come
// back as text rather than thrown, so a test can print them.
std::string IntegrityCheck(const fs::path& data_dir) {
    Database db(data_dir);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db.get(), "PRAGMA integrity_check", -1, &stmt, nullptr) != SQLITE_OK) {
        return std::string("cannot check: ") + sqlite3_errmsg(db.get());
    }
    std::string result;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (!result.empty()) result += "\n";
        result += ColumnText(stmt, 0);
    }
    if (step != SQLITE_DONE) result += std::string("\nstep failed: ") + sqlite3_errmsg(db.get());
    sqlite3_finalize(stmt);
    return result;
}

// Lists regular files under `dir` as relative paths, such as pictures/<folder>/000001. The
// database, its WAL and shared-memory files, the lock and the key file are left out.
std::vector<std::string> StoredFiles(const fs::path& dir) {
    static const std::vector<std::string> kOwn = {"glimmerprints.db", "glimmerprints.db-wal",
                                                  "glimmerprints.db-shm", "glimmerprints.lock",
                                                  "secret.key"};
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::string relative = fs::relative(entry.path(), dir).string();
        bool own = false;
        for (const std::string& name : kOwn) own = own || relative == name;
        if (!own) files.push_back(relative);
    }
    return files;
}

::testing::AssertionResult NothingStored(const fs::path& data_dir) {
    // Checks the four tables first and then the files, reporting only the first problem found.
    for (const char* table : {"accounts", "passwords", "orders", "pictures"}) {
        std::int64_t rows = CountRows(data_dir, table);
        if (rows != 0) {
            return ::testing::AssertionFailure() << rows << " rows in " << table;
        }
    }
    std::vector<std::string> files = StoredFiles(data_dir);
    if (!files.empty()) return ::testing::AssertionFailure() << "file left: " << files.front();
    return ::testing::AssertionSuccess();
}

// Read as binary; a file that cannot be opened yields an empty string.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Counts non-overlapping matches, since each search resumes after the whole needle: "aaa" holds
// "aa" once.
std::size_t CountOf(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

}  // namespace gptest
