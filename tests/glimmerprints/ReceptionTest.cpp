// An order's body is taken apart while it arrives: a body found wrong is answered before its
// end, each picture lands in its own file as its bytes come (byte for byte, its write-back
// started as it grows), and nothing of an order that is refused or cut off stays behind.

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>

#include "Durability.h"
#include "Endpoints.h"
#include "Harness.h"
#include "Hex.h"
#include "OrderIntake.h"
#include "Sha256.h"
#include "SqliteOrderStore.h"

namespace {

using namespace gptest;

constexpr std::uint64_t kStep = glimmer::kWriteBackStep;

// The staging folders of requests in progress.
std::vector<fs::path> StagingFolders(const fs::path& data) {
    std::vector<fs::path> folders;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(data / "tmp", error)) {
        folders.push_back(entry.path());
    }
    return folders;
}

// Whether `done` comes true within 10 s.
bool Eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Bytes no delimiter search can take for granted: random, with starts of the delimiter line
// ("\r\n--" and more of the boundary) strewn in.
std::string PictureBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    const std::string lookalike = "\r\n" + kDelimiter.substr(0, kDelimiter.size() - 3);
    for (std::size_t at = 1000; at + lookalike.size() < size; at += 300007) {
        bytes.replace(at, lookalike.size(), lookalike);
    }
    return bytes;
}

// An order whose head announces `announced` body bytes, of which the client sends `sent`
// and holds the rest back, the connection kept open.
class HeldBody {
public:
    HeldBody(int port, const std::string& sent, std::uint64_t announced)
        : fd_(OpenConnection(port)) {
        const std::string head = OrderRequestHead(port, std::to_string(announced));
        sent_ = fd_ >= 0 && SendAll(fd_, head.data(), head.size()) &&
                SendAll(fd_, sent.data(), sent.size());
    }
    ~HeldBody() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldBody(const HeldBody&) = delete;
    HeldBody& operator=(const HeldBody&) = delete;

    bool sent() const { return sent_; }
    // The answer the service gives while the rest is held back.
    std::optional<Answer> Read() { return ParseAnswer(ReadToClose(fd_)); }
    // The client goes away: a plain close, or a reset.
    void Break(bool reset) {
        if (reset) {
            const linger abort{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        ::close(std::exchange(fd_, -1));
    }

private:
    int fd_;
    bool sent_ = false;
};

TEST(Reception, ABodyFoundWrongIsAnsweredBeforeItsEnd) {
    auto with = [](std::vector<Part> parts, const std::function<void(std::vector<Part>&)>& edit) {
        edit(parts);
        return BuildBody(parts, false);
    };
    const std::vector<Part> good = OrderParts("ann@example.com", TwoPictures());
    struct Case {
        const char* what;
        std::string sent;  // the start of the body; the client holds back the rest
        int status;
        std::string text;
    } const kCases[] = {
        {"too many parts", BuildBody(good, false), 413, "too many parts: more than 4\n"},
        {"no delimiter first", "garbage, then the rest of a large body\r\n", 400,
         "malformed multipart body (or no close delimiter)\n"},
        {"a part head without form-data", kDelimiter + "\r\nContent-Type: text/plain\r\n\r\n", 400,
         "malformed multipart body (or no close delimiter)\n"},
        {"an unknown field",
         with(good,
              [](auto& parts) {
                  parts.insert(parts.begin(), {"colour", {}, "red"});
              }),
         400, "unknown field \"colour\"\n"},
        {"a field too long",
         with(good, [](auto& parts) { parts[1].content = std::string(600, 'a'); }), 400,
         "a field value is longer than 512 bytes\n"},
        {"a picture file name too long",
         BuildBody({{"uploadImage[]", std::string(5000, 'n'), "x"}}, false), 400,
         "picture file name too long\n"},
    };
    for (const Case& c : kCases) {
        TempDir temp;
        glimmer::ServiceConfig config = Config(temp.path());
        config.max_parts = 4;
        RunningService service(config);
        HeldBody order(service.port(), c.sent, 1ull << 30);
        ASSERT_TRUE(order.sent()) << c.what;
        const std::optional<Answer> answer = order.Read();
        ASSERT_TRUE(answer) << c.what << ": no answer while the body was held back";
        EXPECT_EQ(answer->status, c.status) << c.what;
        EXPECT_EQ(answer->body, c.text) << c.what;
        EXPECT_TRUE(NothingStored(temp.path())) << c.what;
        EXPECT_TRUE(StagingFolders(temp.path()).empty()) << c.what;
    }
}

// The first picture is on disk in its own file while the body still arrives, with no copy
// of the body beside it; when the client goes, its staging folder goes too.
TEST(Reception, AConnectionBrokenMidBodyLeavesNothing) {
    std::vector<Picture> pictures = TwoPictures();
    pictures[0].content = PictureBytes(2 * kStep, 7);
    const std::string body = BuildBody(OrderParts("ann@example.com", pictures));
    const std::size_t first_picture = body.find(pictures[0].content);
    ASSERT_NE(first_picture, std::string::npos);
    const std::string sent = body.substr(0, first_picture + kStep);

    for (const bool reset : {false, true}) {
        TempDir temp;
        RunningService service(Config(temp.path()));
        HeldBody order(service.port(), sent, body.size());
        ASSERT_TRUE(order.sent());
        std::vector<std::string> staged;
        ASSERT_TRUE(Eventually([&] {
            const std::vector<fs::path> folders = StagingFolders(temp.path());
            if (folders.size() != 1) return false;
            staged = StoredFiles(folders[0]);
            std::error_code error;
            return fs::file_size(folders[0] / "pictures" / "000001", error) >= kStep / 2;
        })) << "the first picture is not written while it arrives";
        EXPECT_EQ(staged, std::vector<std::string>{"pictures/000001"});

        order.Break(reset);
        EXPECT_TRUE(Eventually([&] { return StagingFolders(temp.path()).empty(); }))
            << (reset ? "reset: " : "closed: ") << "the staging folder stays";
        EXPECT_TRUE(NothingStored(temp.path()));
    }
}

TEST(Reception, PicturesAreStoredByteForByte) {
    struct Case {
        const char* what;
        std::vector<std::size_t> sizes;
        std::size_t chunk;  // 0: sent with a Content-Length
    } const kCases[] = {
        {"around a write-back step", {kStep - 1, kStep, kStep + 1, 1}, 0},
        {"several steps, then tiny ones", {2 * kStep + 12345, 0, 3}, 0},
        {"in odd chunks", {kStep + 777, 50000}, 4093},
        {"in one-byte chunks", {300, 1}, 1},
    };
    for (const Case& c : kCases) {
        TempDir temp;
        RunningService service(Config(temp.path()));
        std::vector<Picture> pictures;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            pictures.push_back({"/tmp/p" + std::to_string(i) + ".jpg", "10x15", "1",
                                PictureBytes(c.sizes[i], static_cast<unsigned>(i + 1))});
        }
        const std::string body = BuildBody(OrderParts("ann@example.com", pictures));
        const std::optional<Answer> answer = c.chunk == 0
                                                 ? PostOrder(service.port(), body)
                                                 : PostChunked(service.port(), body, c.chunk);
        ASSERT_TRUE(answer) << c.what;
        ASSERT_EQ(answer->status, 200) << c.what << ": " << answer->body;
        const std::vector<PictureRow> rows = PictureRows(temp.path());
        ASSERT_EQ(rows.size(), pictures.size()) << c.what;
        for (const PictureRow& row : rows) {
            const std::string& content =
                pictures[static_cast<std::size_t>(row.position - 1)].content;
            EXPECT_TRUE(ReadFile(row.file) == content)
                << c.what << ": picture " << row.position << " differs";
        }
        EXPECT_TRUE(StagingFolders(temp.path()).empty()) << c.what;
    }
}

struct WriteBack {
    std::string name;
    std::uint64_t offset;
    std::uint64_t length;
};

// Records every write-back while it lives; the `fail_at`th one (from 1; 0: none) fails, as a
// disk that reports an error would.
class WriteBackRecorder {
public:
    explicit WriteBackRecorder(int fail_at = 0) : fail_at_(fail_at) {
        glimmer::SetWriteBackObserver(
            [this](const fs::path& path, std::uint64_t offset, std::uint64_t length) {
                std::lock_guard lock(mutex_);
                if (++seen_ == fail_at_) {
                    throw std::runtime_error("cannot write back " + path.string());
                }
                write_backs_.push_back({path.filename().string(), offset, length});
            });
    }
    ~WriteBackRecorder() { glimmer::SetWriteBackObserver({}); }
    WriteBackRecorder(const WriteBackRecorder&) = delete;
    WriteBackRecorder& operator=(const WriteBackRecorder&) = delete;
    std::vector<WriteBack> write_backs() {
        std::lock_guard lock(mutex_);
        return write_backs_;
    }

private:
    int fail_at_;
    int seen_ = 0;
    std::mutex mutex_;
    std::vector<WriteBack> write_backs_;
};

// A picture's write-back covers it in order, a step at a time, so that its flush at the end
// of its part is left with less than one step.
TEST(Reception, APictureIsWrittenBackAsItGrows) {
    TempDir temp;
    WriteBackRecorder recorder;
    RunningService service(Config(temp.path()));
    std::vector<Picture> pictures = TwoPictures();
    pictures[0].content = PictureBytes(3 * kStep + 5000, 3);
    pictures[1].content = PictureBytes(kStep - 1, 4);
    const std::optional<Answer> answer =
        PostChunked(service.port(), BuildBody(OrderParts("ann@example.com", pictures)), 65536);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;

    std::uint64_t covered = 0;
    for (const WriteBack& write_back : recorder.write_backs()) {
        EXPECT_EQ(write_back.name, "000001") << "a picture under one step needs none";
        EXPECT_EQ(write_back.offset, covered) << "a range skipped or written back twice";
        EXPECT_GE(write_back.length, kStep);
        covered = write_back.offset + write_back.length;
    }
    EXPECT_LE(covered, pictures[0].content.size());
    EXPECT_GT(covered + kStep, pictures[0].content.size()) << "more than a step left to flush";
}

// A write-back that fails in the middle of a picture refuses the order at once, before the
// body's end, and keeps nothing of it.
TEST(Reception, AFailedWriteBackRefusesAndKeepsNothing) {
    TempDir temp;
    WriteBackRecorder recorder(2);
    RunningService service(Config(temp.path()));
    std::vector<Picture> pictures = TwoPictures();
    pictures[0].content = PictureBytes(4 * kStep, 5);
    const std::string body = BuildBody(OrderParts("ann@example.com", pictures));
    const std::size_t first_picture = body.find(pictures[0].content);
    ASSERT_NE(first_picture, std::string::npos);
    HeldBody order(service.port(), body.substr(0, first_picture + 3 * kStep), body.size());
    ASSERT_TRUE(order.sent());
    const std::optional<Answer> answer = order.Read();
    ASSERT_TRUE(answer) << "no answer while the body was held back";
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(answer->body, "cannot store the pictures\n");
    EXPECT_TRUE(NothingStored(temp.path()));
    EXPECT_TRUE(StagingFolders(temp.path()).empty());
}

// The same reception takes a body stored in a file, as a resumed upload's would be.
TEST(Reception, ABodyFromAFile) {
    std::vector<Picture> pictures = TwoPictures();
    pictures[0].content = PictureBytes(kStep + 99, 9);
    const std::string good = BuildBody(OrderParts("ann@example.com", pictures));
    std::vector<Part> many = OrderParts("ann@example.com", pictures);
    many.insert(many.end(), 20, Part{"uploadImage[]", "/tmp/more.jpg", "more"});
    struct Case {
        const char* what;
        std::optional<std::string> body;  // nullopt: no such file
        int fed_status;                   // 0: FeedFile takes it all
        int status;                       // then Finish's
        std::string text;
    } const kCases[] = {
        {"a good order", good, 0, 200, ""},
        {"too many parts", BuildBody(many), 413, 413, "too many parts: more than 16\n"},
        {"cut short", good.substr(0, good.size() / 2), 0, 400,
         "malformed multipart body (or no close delimiter)\n"},
        {"no file", std::nullopt, 500, 500, "the order could not be stored\n"},
    };
    for (const Case& c : kCases) {
        TempDir temp;
        glimmer::ServiceConfig config = Config(temp.path());
        config.max_parts = 16;
        glimmer::SqliteOrderStore store(temp.path());
        glimmer::Endpoints endpoints(config, store);
        const fs::path staging = temp.path() / "tmp" / "request";
        fs::create_directories(staging);
        const fs::path body_file = temp.path() / "body";
        if (c.body) std::ofstream(body_file, std::ios::binary) << *c.body;

        std::unique_ptr<glimmer::OrderReception> reception =
            endpoints.ReceiveOrder(staging, kFormType);
        std::optional<glimmer::Reply> fed = reception->FeedFile(body_file);
        EXPECT_EQ(fed ? fed->status : 0, c.fed_status) << c.what;
        const glimmer::Reply reply =
            fed ? std::move(*fed)
                : reception->Finish(glimmer::Hex(glimmer::Sha256::Of(c.body.value_or(""))));
        EXPECT_EQ(reply.status, c.status) << c.what;
        if (c.status != 200) {
            EXPECT_EQ(reply.text, c.text) << c.what;
            EXPECT_EQ(CountRows(temp.path(), "orders"), 0) << c.what;
            continue;
        }
        const std::vector<PictureRow> rows = PictureRows(temp.path());
        ASSERT_EQ(rows.size(), pictures.size()) << c.what;
        for (const PictureRow& row : rows) {
            EXPECT_TRUE(ReadFile(row.file) ==
                        pictures[static_cast<std::size_t>(row.position - 1)].content)
                << c.what << ": picture " << row.position << " differs";
        }
    }
}

// A resumable body is written back raw only when it breaks off: from the staged pictures and
// the few other bytes the reception keeps. Cut after any piece, what it writes is the body up
// to there, byte for byte; the pictures are never kept in memory.
TEST(Reception, TheRawBodyIsWrittenBackFromWhatItHolds) {
    const std::string lookalike = "\r\n" + kDelimiter.substr(0, 20);
    std::string ending_like_a_delimiter = JpegBytes(1001, 3);
    ending_like_a_delimiter.replace(400, lookalike.size(), lookalike);
    ending_like_a_delimiter.replace(ending_like_a_delimiter.size() - 4, 4, "\r\n--");
    std::string odd = JpegBytes(2003, 4);
    odd.replace(1000, lookalike.size(), lookalike);
    const std::vector<Picture> pictures = {
        {"a.jpg", "4x6", "1", "\r"},
        {"C:\\Temp\\b.jpg", "10x15", "2", ending_like_a_delimiter},
        {"c.jpg", "4x6", "3", odd},
    };
    // What follows the close delimiter is ignored by the reader, but taken all the same.
    const std::string body =
        BuildBody(OrderParts("ann@example.com", pictures)) + "\r\nan epilogue\r\n--";
    std::size_t picture_bytes = 0;
    for (const Picture& picture : pictures) picture_bytes += picture.content.size();

    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4099}}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        TempDir temp;
        glimmer::ServiceConfig config = Config(temp.path());
        glimmer::SqliteOrderStore store(temp.path());
        glimmer::Endpoints endpoints(config, store);
        const fs::path staging = temp.path() / "tmp" / "request";
        fs::create_directories(staging);
        std::unique_ptr<glimmer::OrderReception> reception =
            endpoints.ReceiveOrder(staging, kFormType);
        reception->KeepRawBody();
        // In memory: it is written thousands of times.
        const int fd = ::memfd_create("raw", MFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        const fs::path raw_file = "/proc/self/fd/" + std::to_string(fd);
        for (std::size_t at = 0; at < body.size(); at += piece) {
            const std::string_view next = std::string_view(body).substr(at, piece);
            ASSERT_FALSE(reception->Feed(next)) << "at " << at;
            const std::size_t taken = at + next.size();
            ASSERT_EQ(::ftruncate(fd, 0), 0);
            ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
            reception->WriteBody(fd, taken, raw_file.string());
            ASSERT_TRUE(ReadFile(raw_file) == body.substr(0, taken)) << "cut after " << taken;
        }
        ::close(fd);
        EXPECT_EQ(reception->kept_bytes(), body.size() - picture_bytes);
        EXPECT_EQ(reception->Finish(glimmer::Hex(glimmer::Sha256::Of(body))).status, 200);
    }
}

}  // namespace
