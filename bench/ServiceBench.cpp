// The print service under orders, measured at the client over raw sockets on 127.0.0.1. It
// starts the given glimmerprints on a data folder of its own (removed at the end), sends
// bodies made like the tool's (multipart, pictures of random bytes) and prints one line of
// key=value figures.
//
//   bench_service last-byte SERVICE WORK
//       one 1 GB order (50 pictures of 20 MB): last_byte_ms, from the body's last byte
//       written until the answer's first byte; flush_ms, what writing and flushing one such
//       picture (the last one) takes in the same folder, for comparison
//   bench_service customers SERVICE WORK UPLOADS BYTES together|in-a-row
//       UPLOADS orders of about BYTES each, all at once or one after the other: mb_s, all
//       body bytes over the time from the first connection to the last answer

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kBoundary = "---------------------------7d4128363704e6";

double Milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what + (errno ? std::string(": ") + std::strerror(errno) : ""));
}

// A glimmerprints of its own on 127.0.0.1 and a free port, stopped with SIGTERM at the end.
class Service {
public:
    Service(const std::string& program, const fs::path& data) {
        int out[2];
        if (::pipe(out) != 0) Fail("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string data_arg = data.string();
        std::vector<std::string> args = {program,
                                         "--listen",
                                         "127.0.0.1:0",
                                         "--data",
                                         data_arg,
                                         "--quiet",
                                         "--max-client-connections",
                                         "128"};
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int spawned =
            posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            ::close(out[0]);
            errno = spawned;
            Fail("cannot start " + program);
        }
        // Its first line says where it listens.
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out[0]);
        const std::size_t colon = line.rfind(':');
        if (line.rfind("listening on http://", 0) != 0 || colon == std::string::npos) {
            errno = 0;
            Fail("the service did not start: '" + line + "'");
        }
        port_ = std::stoi(line.substr(colon + 1));
    }
    ~Service() {
        ::kill(pid_, SIGTERM);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// Random bytes the pictures are cut from; each picture starts elsewhere in it.
std::string RandomPool(std::size_t size) {
    std::mt19937_64 random(20261213);
    std::string pool(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(pool.data() + i, &word, 8);
    }
    return pool;
}

// An order body in the tool's layout, as pieces to send: the text between the pictures is
// its own, the pictures are views into the pool.
struct Body {
    std::vector<std::string> texts;  // texts[i] goes before pictures[i]; one more at the end
    std::vector<std::string_view> pictures;  // into the pool
    std::uint64_t size = 0;
};

Body MakeBody(const std::string& pool, std::size_t count, std::size_t picture_size) {
    auto part = [](const std::string& disposition) {
        return "--" + kBoundary + "\r\nContent-Disposition: form-data; " + disposition + "\r\n";
    };
    auto field = [&](const std::string& name, const std::string& value) {
        return part("name=\"" + name + "\"") + "\r\n" + value + "\r\n";
    };
    Body body;
    std::string text =
        field("images", std::to_string(count)) + field("email", "bench.customer@example.com");
    char index[16];
    for (std::size_t i = 1; i <= count; ++i) {
        std::snprintf(index, sizeof index, "%03zu", i);
        text +=
            field(std::string("Format_") + index, "4x6") + field(std::string("Qty_") + index, "1");
    }
    for (std::size_t i = 1; i <= count; ++i) {
        text +=
            part("name=\"uploadImage[]\"; filename=\"C:\\Temp\\PV" + std::to_string(i) + ".jpg\"") +
            "Content-Type: image/pjpeg\r\n\r\n";
        body.texts.push_back(std::move(text));
        const std::size_t start = (i * 7919 * 4096) % (pool.size() - picture_size);
        body.pictures.emplace_back(pool.data() + start, picture_size);
        text = "\r\n";
    }
    body.texts.push_back(text + "--" + kBoundary + "--\r\n");
    for (const std::string& t : body.texts) body.size += t.size();
    body.size += count * picture_size;
    return body;
}

int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        Fail("cannot connect to the service");
    }
    return fd;
}

void SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) Fail("sending the body");
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
}

struct Posted {
    Clock::time_point last_byte;    // when the last byte of the body was handed to the kernel
    Clock::time_point first_reply;  // when the first byte of the answer came
};

// POSTs `body` as the tool does and reads the answer; it must be 200.
Posted Post(int port, const Body& body) {
    const int fd = Connect(port);
    SendAll(fd, "POST /pvp.php HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                    "\r\nContent-Length: " + std::to_string(body.size) + "\r\n\r\n");
    for (std::size_t i = 0; i < body.pictures.size(); ++i) {
        SendAll(fd, body.texts[i]);
        SendAll(fd, body.pictures[i]);
    }
    SendAll(fd, body.texts.back());
    Posted posted;
    posted.last_byte = Clock::now();
    std::string answer;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (answer.empty()) posted.first_reply = Clock::now();
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (answer.rfind("HTTP/1.1 200", 0) != 0) {
        errno = 0;
        Fail("the order was not stored: " + answer.substr(0, answer.find("\r\n")));
    }
    return posted;
}

// Writing one picture of `size` bytes into `folder` and flushing it (fdatasync), as the
// service's intake does with a picture that ends.
double WriteAndFlushMs(const fs::path& folder, std::string_view picture) {
    const fs::path path = folder / "flush-probe";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) Fail("cannot write " + path.string());
    const auto start = Clock::now();
    for (std::string_view rest = picture; !rest.empty();) {
        const ssize_t written =
            ::write(fd, rest.data(), std::min<std::size_t>(rest.size(), 1 << 16));
        if (written <= 0) Fail("cannot write " + path.string());
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::fdatasync(fd) != 0) Fail("cannot flush " + path.string());
    const auto end = Clock::now();
    ::close(fd);
    fs::remove(path);
    return Milliseconds(end - start);
}

int LastByte(const std::string& program, const fs::path& work) {
    constexpr std::size_t kPictures = 50;
    constexpr std::size_t kPictureSize = 20000000;
    const std::string pool = RandomPool(64 << 20);
    const Body body = MakeBody(pool, kPictures, kPictureSize);
    double last_byte_ms = 0;
    {
        Service service(program, work / "data");
        const Posted posted = Post(service.port(), body);
        last_byte_ms = Milliseconds(posted.first_reply - posted.last_byte);
    }
    fs::remove_all(work / "data");
    ::sync();
    const double flush_ms = WriteAndFlushMs(work, body.pictures.back());
    std::printf("last_byte_ms=%.1f flush_ms=%.1f body_bytes=%llu\n", last_byte_ms, flush_ms,
                static_cast<unsigned long long>(body.size));
    return 0;
}

int Customers(const std::string& program, const fs::path& work, std::size_t uploads,
              std::size_t bytes, bool together) {
    constexpr std::size_t kPictures = 8;
    const std::string pool = RandomPool(std::max<std::size_t>(bytes, 16 << 20) + (16 << 20));
    const Body body = MakeBody(pool, kPictures, bytes / kPictures);
    double seconds = 0;
    {
        Service service(program, work / "data");
        const auto start = Clock::now();
        if (together) {
            std::vector<std::thread> clients;
            std::vector<std::string> failures(uploads);
            for (std::size_t i = 0; i < uploads; ++i) {
                clients.emplace_back([&, i] {
                    try {
                        Post(service.port(), body);
                    } catch (const std::exception& error) {
                        failures[i] = error.what();
                    }
                });
            }
            for (std::thread& client : clients) client.join();
            for (const std::string& failure : failures) {
                if (!failure.empty()) throw std::runtime_error(failure);
            }
        } else {
            for (std::size_t i = 0; i < uploads; ++i) Post(service.port(), body);
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    fs::remove_all(work / "data");
    const double total = static_cast<double>(body.size) * static_cast<double>(uploads);
    std::printf("mb_s=%.1f seconds=%.3f body_bytes=%llu uploads=%zu\n", total / 1e6 / seconds,
                seconds, static_cast<unsigned long long>(body.size), uploads);
    return 0;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: bench_service last-byte SERVICE WORK\n"
                 "       bench_service customers SERVICE WORK UPLOADS BYTES together|in-a-row\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 3 && args[0] == "last-byte") return LastByte(args[1], args[2]);
        if (args.size() == 6 && args[0] == "customers" &&
            (args[5] == "together" || args[5] == "in-a-row")) {
            return Customers(args[1], args[2], std::stoul(args[3]), std::stoul(args[4]),
                             args[5] == "together");
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_service: %s\n", error.what());
        return 1;
    }
    return Usage();
}
