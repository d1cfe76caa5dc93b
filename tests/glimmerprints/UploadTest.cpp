// Resumable uploads: an order's POST with Upload-Complete gets 104 and an upload address;
// when its body breaks off, HEAD tells what arrived and PATCH sends the rest, and the order
// is taken once, byte for byte, across breaks and restarts of the service.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Durability.h"
#include "Harness.h"
#include "Uploads.h"

namespace {

using namespace gptest;

// The answers on one connection: the interim ones (1xx), then the final one.
struct Exchange {
    // The interim answers come in arrival order. final stays empty when the connection closed
    // before a complete non-1xx head arrived.
    std::vector<Answer> interim;
    std::optional<Answer> final;
};

// Cuts the raw stream at each blank line. Every head with a 1xx status is parsed and removed in
// turn. The first head with any other status is parsed together with everything after it, so it
// becomes the final answer with its body. For example, a 104 head, then a 200 head and a body,
// give one interim and a final 200. With no complete head left, no final answer is set.
Exchange SplitAnswers(std::string raw) {
    Exchange exchange;
    while (true) {
        const std::size_t end = raw.find("\r\n\r\n");
        if (end == std::string::npos) return exchange;
        // end + 4 includes the blank line, so only this head is parsed, not the answers that
        // follow it.
        std::optional<Answer> head = ParseAnswer(raw.substr(0, end + 4));
        if (head && head->status >= 100 && head->status < 200) {
            exchange.interim.push_back(*head);
            raw.erase(0, end + 4);
            continue;
        }
        exchange.final = ParseAnswer(raw);
        return exchange;
    }
}

// These two pictures are exactly what ExpectStoredOnce compares the stored files against; changing
// one requires changing the other.
std::string UploadBody() {
    std::vector<Picture> pictures = {
        {"C:\\Temp\\PV0001.jpg", "4x6", "2", JpegBytes(300000, 1)},
        {"/tmp/pictorvale/beach.png", "10.00x15.00", "1", PngBytes(500000, 2)},
    };
    return BuildBody(OrderParts("ann@example.com", pictures));
}

// The head ends with an empty line, so inserting at size() - 2 puts Upload-Complete after the last
// header line. ?1 is the default; ?0 makes the POST the first piece of a longer upload.
std::string ResumableHead(int port, std::size_t length, const std::string& complete = "?1") {
    std::string head = OrderRequestHead(port, std::to_string(length));
    head.insert(head.size() - 2, "Upload-Complete: " + complete + "\r\n");
    return head;
}

// Reads up to the end of the first answer's head (the 104); empty when none came.
std::string ReadInterim(int fd) {
    // Reading one byte at a time never consumes bytes past the interim head. Those bytes must stay
    // in the socket for the next ReadInterim or ReadToClose. The loop also stops when recv reports
    // an end or an error.
    std::string got;
    char c;
    while (got.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) got += c;
    return got;
}

// A field of an answer; empty when it has none.
std::string Field(const Answer& answer, const std::string& name) {
    // A missing field gives an empty string, so comparing with "" tests that the field is absent.
    const auto it = answer.headers.find(name);
    return it == answer.headers.end() ? std::string() : it->second;
}

// Only a location of the form /uploads/<id> gives an id. Anything else gives an empty id, which
// the callers' checks for 32 characters catch.
std::string IdOf(const std::string& location) {
    const std::string prefix = "/uploads/";
    return location.rfind(prefix, 0) == 0 ? location.substr(prefix.size()) : std::string();
}

// A POST with Upload-Complete: ?1 whose client stops after `sent` body bytes; with `reset`
// it resets the connection instead of closing it. The upload's id.
std::string BrokenPost(int port, const std::string& body, std::size_t sent, bool reset = false,
                       const std::string& source = {}) {
    // source chooses the client address the service sees. A test uses it to show that uploads are
    // limited per address.
    const int fd = OpenConnection(port, std::chrono::seconds(20), source);
    const std::string head = ResumableHead(port, body.size());
    EXPECT_TRUE(SendAll(fd, head.data(), head.size()));
    // The body is sent only after the 104 arrives, so the upload and its address exist before any
    // of its bytes reach the service.
    const std::optional<Answer> interim = ParseAnswer(ReadInterim(fd));
    EXPECT_TRUE(interim && interim->status == 104);
    SendAll(fd, body.data(), sent);
    if (reset) {
        // SO_LINGER on with a zero timeout makes the close below reset the connection instead of
        // ending it normally. The service then sees a reset rather than an end of body.
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else {
        ::shutdown(fd, SHUT_WR);
        ReadToClose(fd);
    }
    ::close(fd);
    // The id comes from the 104's location, or is empty when no interim answer was parsed.
    return interim ? IdOf(Field(*interim, "location")) : std::string();
}

// Sends the request and then the body, but the body only if the whole request was sent. It then
// reads until the service closes. nullopt means the connection could not be opened.
std::optional<Answer> Request(int port, const std::string& request, const std::string& body = {}) {
    const int fd = OpenConnection(port);
    if (fd < 0) return std::nullopt;
    if (SendAll(fd, request.data(), request.size())) SendAll(fd, body.data(), body.size());
    std::string raw = ReadToClose(fd);
    ::close(fd);
    // The answer to HEAD has a Content-Length but no body: only its head is read.
    if (request.rfind("HEAD ", 0) == 0) {
        // Keeps the head up to the CRLF of its last line and removes the Content-Length line, then
        // restores the blank line. The parser then does not wait for a body that a HEAD answer
        // never carries. For example, "...\r\nContent-Length: 5\r\nUpload-Offset: 3\r\n\r\n"
        // becomes "...\r\nUpload-Offset: 3\r\n\r\n".
        raw = raw.substr(0, raw.find("\r\n\r\n") + 2);
        if (const std::size_t at = raw.find("\r\nContent-Length:"); at != std::string::npos) {
            raw.erase(at, raw.find("\r\n", at + 2) - at);
        }
        raw += "\r\n";
    }
    return ParseAnswer(raw);
}

std::string Line(const std::string& name, const std::string& value) {
    return name + ": " + value + "\r\n";
}

std::optional<Answer> Head(int port, const std::string& id) {
    return Request(port, "HEAD /uploads/" + id + " HTTP/1.1\r\nHost: x\r\n\r\n");
}

// Builds a PATCH with the partial-upload type, the offset, the completion flag and a
// Content-Length equal to bytes.size(). more_lines are extra header lines placed before the blank
// line.
std::optional<Answer> Patch(int port, const std::string& id, std::uint64_t offset,
                            const std::string& complete, const std::string& bytes,
                            const std::string& more_lines = {}) {
    return Request(port,
                   "PATCH /uploads/" + id + " HTTP/1.1\r\nHost: x\r\n" +
                       Line("Content-Type", "application/partial-upload") +
                       Line("Upload-Offset", std::to_string(offset)) +
                       Line("Upload-Complete", complete) +
                       Line("Content-Length", std::to_string(bytes.size())) + more_lines + "\r\n",
                   bytes);
}

// Reads the offset with a HEAD. A missing answer or any status but 204 records a failure and
// returns 0, so the caller can go on with a harmless offset.
std::uint64_t OffsetOf(int port, const std::string& id) {
    const std::optional<Answer> head = Head(port, id);
    EXPECT_TRUE(head && head->status == 204);
    if (!head || head->status != 204) return 0;
    return std::stoull(head->headers.at("upload-offset"));
}

// Counts the entries under DATA/partial; zero when the folder does not exist yet.
std::size_t PartialFiles(const fs::path& data) {
    std::size_t files = 0;
    if (fs::exists(data / "partial")) {
        for ([[maybe_unused]] const auto& file : fs::directory_iterator(data / "partial")) ++files;
    }
    return files;
}

// The pictures stored are exactly those of `body`'s order, once.
void ExpectStoredOnce(const fs::path& data) {
    EXPECT_EQ(CountRows(data, "orders"), 1);
    const std::vector<PictureRow> rows = PictureRows(data);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(ReadFile(rows[0].file), JpegBytes(300000, 1));
    EXPECT_EQ(ReadFile(rows[1].file), PngBytes(500000, 2));
}

TEST(Upload, PostWithoutUploadCompleteIsAsBefore) {
    TempDir temp;
    RunningService service(Config(temp.path()));
    const std::string body = UploadBody();
    const int fd = OpenConnection(service.port());
    const std::string head = OrderRequestHead(service.port(), std::to_string(body.size()));
    ASSERT_TRUE(SendAll(fd, head.data(), head.size()));
    ASSERT_TRUE(SendAll(fd, body.data(), body.size()));
    const std::string raw = ReadToClose(fd);
    ::close(fd);
    // The head as the service has always sent it; only the password and its length vary.
    const std::size_t head_end = raw.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    std::string head_text = raw.substr(0, head_end);
    const std::size_t length_at = head_text.find("Content-Length: ");
    ASSERT_NE(length_at, std::string::npos);
    // Cuts the head right after "Content-Length: ", so the comparison ignores the length value,
    // which changes with the password.
    head_text.erase(length_at + 16);
    EXPECT_EQ(head_text,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\n"
              "Connection: close\r\nContent-Length: ");
    const std::optional<Answer> answer = ParseAnswer(raw);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body.size(), 20u);
    // Nor does one that breaks off keep anything.
    PostOptions broken;
    broken.send_only = body.size() / 2;
    const std::optional<Answer> incomplete = PostOrder(service.port(), body, broken);
    ASSERT_TRUE(incomplete);
    EXPECT_EQ(incomplete->status, 400);
    EXPECT_EQ(PartialFiles(temp.path()), 0u);
    EXPECT_EQ(CountRows(temp.path(), "uploads"), 0);
    EXPECT_EQ(CountRows(temp.path(), "orders"), 1);
}

TEST(Upload, WholePostIsAnsweredAndItsAnswerCanBeAskedAgain) {
    TempDir temp;
    RunningService service(Config(temp.path()));
    const int port = service.port();
    const std::string body = UploadBody();
    const int fd = OpenConnection(port);
    std::string head = ResumableHead(port, body.size());
    // The insert goes before the final CRLF, like ResumableHead's, so both fields end up in the
    // head.
    head.insert(head.size() - 2, "Expect: 100-continue\r\n");
    ASSERT_TRUE(SendAll(fd, head.data(), head.size()));
    // Before the body: where to resume, then leave to send it.
    const std::optional<Answer> first = ParseAnswer(ReadInterim(fd));
    const std::optional<Answer> second = ParseAnswer(ReadInterim(fd));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->status, 100);
    ASSERT_TRUE(SendAll(fd, body.data(), body.size()));
    const Exchange answers = SplitAnswers(ReadToClose(fd));
    ::close(fd);
    // Both interim answers were read before the body was sent, so only the final answer should
    // remain on the connection.
    EXPECT_TRUE(answers.interim.empty());
    const Answer& interim = *first;
    EXPECT_EQ(interim.status, 104);
    const std::string id = IdOf(interim.headers.at("location"));
    // The id is checked to be 32 lowercase hexadecimal characters; upper case is treated as
    // unknown in DeleteAndUnknownIds.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // 8589934592 is 8 × 2^30 bytes, and 86400 seconds is 24 hours.
    EXPECT_EQ(interim.headers.at("upload-limit"), "max-size=8589934592, expires=86400");
    ASSERT_TRUE(answers.final);
    EXPECT_EQ(answers.final->status, 200);
    const std::string password = answers.final->body;
    EXPECT_FALSE(password.empty());
    // One order; nothing was written to the upload's file, which is gone with the answer.
    EXPECT_EQ(CountRows(temp.path(), "orders"), 1);
    EXPECT_EQ(PartialFiles(temp.path()), 0u);

    // The answer is already sent, yet HEAD still finds the upload. It reports it complete, with
    // offset and length both equal to the body's size, and forbids caching.
    const std::optional<Answer> state = Head(port, id);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 204);
    EXPECT_EQ(Field(*state, "upload-complete"), "?1");
    EXPECT_EQ(Field(*state, "upload-offset"), std::to_string(body.size()));
    EXPECT_EQ(Field(*state, "upload-length"), std::to_string(body.size()));
    EXPECT_EQ(Field(*state, "cache-control"), "no-store");

    // The answer lost on the way is asked for again: the same password, no order added.
    const std::optional<Answer> again = Patch(port, id, body.size(), "?1", "");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(again->body, password);
    EXPECT_EQ(CountRows(temp.path(), "orders"), 1);

    // Anything else on a completed upload is refused.
    const std::optional<Answer> more = Patch(port, id, body.size(), "?1", "x");
    ASSERT_TRUE(more);
    EXPECT_EQ(more->status, 400);
    EXPECT_EQ(Field(*more, "content-type"), "application/problem+json");
    EXPECT_NE(more->body.find("#completed-upload"), std::string::npos);
}

TEST(Upload, BrokenPostResumesFromTheOffsetOnDisk) {
    const std::string body = UploadBody();
    // Finds the first picture in the body by its first 64 bytes, so that one case breaks 150000
    // bytes into that picture.
    const std::size_t picture = body.find(JpegBytes(300000, 1).substr(0, 64));
    ASSERT_NE(picture, std::string::npos);
    const struct {
        const char* name;
        std::size_t sent;
        bool reset;
    } cases[] = {
        {"a few bytes in", 10, false},
        {"in the middle of a picture", picture + 150000, false},
        {"one byte short of the end", body.size() - 1, false},
        {"reset in the middle", body.size() / 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        RunningService service(Config(temp.path()));
        const int port = service.port();
        const std::string id = BrokenPost(port, body, c.sent, c.reset);
        ASSERT_EQ(id.size(), 32u);
        // The offset may be lower than what was sent, since only bytes that reached the disk are
        // reported. Only a normal close after more than 100000 bytes must have kept something; a
        // reset may keep nothing.
        std::uint64_t offset = OffsetOf(port, id);
        EXPECT_LE(offset, c.sent);
        if (c.sent > 100000 && !c.reset) {
            EXPECT_GT(offset, 0u);
        }
        EXPECT_EQ(CountRows(temp.path(), "orders"), 0);

        // A wrong offset is told the right one.
        const std::optional<Answer> wrong = Patch(port, id, offset + 1, "?1", "x");
        ASSERT_TRUE(wrong);
        EXPECT_EQ(wrong->status, 409);
        EXPECT_EQ(Field(*wrong, "upload-offset"), std::to_string(offset));
        EXPECT_EQ(Field(*wrong, "content-type"), "application/problem+json");
        EXPECT_EQ(wrong->body,
                  "{\"type\":\"https://iana.org/assignments/http-problem-types#mismatching-upload-"
                  "offset\",\"title\":\"offset from request does not match offset of resource\","
                  "\"expected-offset\":" +
                      std::to_string(offset) +
                      ",\"provided-offset\":" + std::to_string(offset + 1) + "}");

        // A PATCH that breaks off too: half of the rest, then the client goes.
        const std::string rest = body.substr(offset);
        {
            const int fd = OpenConnection(port);
            // This PATCH is written by hand, not with Patch, so it can send only half of what its
            // Content-Length announces before half-closing.
            const std::string head = "PATCH /uploads/" + id + " HTTP/1.1\r\nHost: x\r\n" +
                                     Line("Content-Type", "application/partial-upload") +
                                     Line("Upload-Offset", std::to_string(offset)) +
                                     Line("Upload-Complete", "?1") +
                                     Line("Content-Length", std::to_string(rest.size())) + "\r\n";
            SendAll(fd, head.data(), head.size());
            SendAll(fd, rest.data(), rest.size() / 2);
            ::shutdown(fd, SHUT_WR);
            ReadToClose(fd);
            ::close(fd);
        }
        // The second offset lies between the first and the first plus the half sent. Progress is
        // required only when that half exceeds 100000 bytes, that is when rest is over 200000.
        const std::uint64_t second = OffsetOf(port, id);
        EXPECT_GE(second, offset);
        EXPECT_LE(second, offset + rest.size() / 2);
        if (rest.size() > 200000) {
            EXPECT_GT(second, offset);
        }
        offset = second;

        // The rest, and the order is taken.
        const std::optional<Answer> done = Patch(port, id, offset, "?1", body.substr(offset));
        ASSERT_TRUE(done);
        EXPECT_EQ(done->status, 200) << done->body;
        ExpectStoredOnce(temp.path());
        // An empty completing PATCH at the body's full size repeats the password that the real
        // completion returned.
        const std::optional<Answer> again = Patch(port, id, body.size(), "?1", "");
        ASSERT_TRUE(again);
        EXPECT_EQ(again->body, done->body);
        EXPECT_EQ(CountRows(temp.path(), "orders"), 1);
    }
}

// Wherever a POST breaks (inside a part's header lines, a text field, on a delimiter, in a
// picture that looks like one), its upload holds exactly the bytes taken, and resumes to one
// order, byte for byte. The body comes chunked in tiny pieces of odd sizes.
TEST(Upload, ABreakAnywhereResumesByteForByte) {
    // The lookalike is CRLF plus the first 30 characters of kDelimiter, the start of a part
    // boundary that never completes. It is planted at byte 300 of the JPEG and byte 2000 of the
    // PNG, and the JPEG also ends in "\r\n-". A parser that ends a part on a partial match would
    // then store wrong pictures.
    const std::string lookalike = "\r\n" + kDelimiter.substr(0, 30);
    std::string first = JpegBytes(1001, 5);
    first.replace(300, lookalike.size(), lookalike);
    first.replace(first.size() - 3, 3, "\r\n-");
    std::string second = PngBytes(3333, 6);
    second.replace(2000, lookalike.size(), lookalike);
    const std::vector<Picture> pictures = {
        {"C:\\Temp\\PV0001.jpg", "4x6", "2", first},
        {"/tmp/pictorvale/beach.png", "10.00x15.00", "1", second},
    };
    const std::string body = BuildBody(OrderParts("ann@example.com", pictures));
    const std::string delimiter = "\r\n--" + kDelimiter.substr(2);
    // Searching backwards from the second picture's bytes finds the delimiter that opens the
    // second part; three cases break at, inside and right after it.
    const std::size_t second_part = body.rfind(delimiter, body.find(second.substr(0, 64)));
    const std::size_t in_first = body.find(first.substr(0, 64));
    // An epilogue past the bytes a reception keeps in memory: the rest of the body is then
    // appended raw.
    const std::string long_tail = body + std::string(1200000, 'e');
    const struct {
        const char* name;
        // A reference: the cases point at body and long_tail, which both outlive the array.
        const std::string& body;
        std::size_t sent;
    } cases[] = {
        {"in the first part's header lines", body, 60},
        {"in the email field", body, body.find("ann@example.com") + 4},
        {"at the start of a delimiter", body, second_part},
        {"inside a delimiter", body, second_part + 9},
        {"right after a delimiter", body, second_part + delimiter.size()},
        {"in a picture's header lines", body, body.find("beach.png")},
        {"in a lookalike of a delimiter", body, in_first + 310},
        {"in the lookalike ending a picture", body, in_first + first.size() - 1},
        {"one byte short of the end", body, body.size() - 1},
        {"in a long epilogue", long_tail, long_tail.size() - 100},
    };
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            if (piece == 1 && c.body.size() > body.size()) continue;  // too slow a trickle
            TempDir temp;
            RunningService service(Config(temp.path()));
            const int port = service.port();
            const int fd = OpenConnection(port);
            std::string head = OrderRequestHead(port, "0");
            // "Content-Length: 0\r\n" is 19 characters. It is replaced by chunked transfer and
            // Upload-Complete, keeping the rest of the head as OrderRequestHead built it.
            head.replace(head.find("Content-Length: 0\r\n"), 19,
                         "Transfer-Encoding: chunked\r\nUpload-Complete: ?1\r\n");
            ASSERT_TRUE(SendAll(fd, head.data(), head.size()));
            const std::optional<Answer> interim = ParseAnswer(ReadInterim(fd));
            ASSERT_TRUE(interim);
            const std::string id = IdOf(Field(*interim, "location"));
            std::string chunks;
            // Each chunk is a hex size line, the data and a CRLF. No zero-size chunk is ever sent,
            // so the body stays unfinished. For example, pieces of 7 with sent at 60 give eight
            // chunks of 7 and one of 4.
            for (std::size_t at = 0; at < c.sent; at += piece) {
                const std::size_t size = std::min(piece, c.sent - at);
                char line[32];
                std::snprintf(line, sizeof line, "%zx\r\n", size);
                chunks += line + c.body.substr(at, size) + "\r\n";
            }
            ASSERT_TRUE(SendAll(fd, chunks.data(), chunks.size()));
            ::shutdown(fd, SHUT_WR);
            ReadToClose(fd);
            ::close(fd);

            // Here every byte that arrived must be reported and kept. The partial file holds
            // exactly the first c.sent bytes, unlike the looser bound in
            // BrokenPostResumesFromTheOffsetOnDisk.
            ASSERT_EQ(OffsetOf(port, id), c.sent);
            EXPECT_TRUE(ReadFile(temp.path() / "partial" / id) == c.body.substr(0, c.sent));
            const std::optional<Answer> done = Patch(port, id, c.sent, "?1", c.body.substr(c.sent));
            ASSERT_TRUE(done);
            EXPECT_EQ(done->status, 200) << done->body;
            EXPECT_EQ(CountRows(temp.path(), "orders"), 1);
            const std::vector<PictureRow> rows = PictureRows(temp.path());
            ASSERT_EQ(rows.size(), 2u);
            // The stored files must equal first and second, lookalikes included, so no planted
            // boundary fragment was taken for a real one.
            EXPECT_TRUE(ReadFile(rows[0].file) == first);
            EXPECT_TRUE(ReadFile(rows[1].file) == second);
        }
    }
}

TEST(Upload, PiecesWithoutTheLastFlagAreAnswered204) {
    TempDir temp;
    RunningService service(Config(temp.path()));
    const int port = service.port();
    const std::string body = UploadBody();
    // A POST broken after zero body bytes leaves an upload at offset 0 for the PATCHes below.
    const std::string id = BrokenPost(port, body, 0);
    ASSERT_EQ(OffsetOf(port, id), 0u);
    std::uint64_t offset = 0;
    // Two ?0 pieces, of 100000 and then 250000 bytes. Each is answered 204 with the new offset,
    // 100000 and then 350000, and HEAD agrees.
    for (std::size_t piece : {100000u, 250000u}) {
        const std::optional<Answer> part =
            Patch(port, id, offset, "?0", body.substr(offset, piece));
        ASSERT_TRUE(part);
        EXPECT_EQ(part->status, 204);
        offset += piece;
        EXPECT_EQ(Field(*part, "upload-offset"), std::to_string(offset));
        EXPECT_EQ(OffsetOf(port, id), offset);
    }
    // The last PATCH sends the remaining bytes with ?1 and takes the order.
    const std::optional<Answer> done = Patch(port, id, offset, "?1", body.substr(offset));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200);
    ExpectStoredOnce(temp.path());
}

TEST(Upload, ResumesAfterTheServiceRestarted) {
    TempDir temp;
    const std::string body = UploadBody();
    std::string id;
    std::uint64_t offset = 0;
    {
        RunningService service(Config(temp.path()));
        // The service goes out of scope at the closing brace, so the upload is left behind by a
        // stopped service.
        id = BrokenPost(service.port(), body, body.size() / 2);
        offset = OffsetOf(service.port(), id);
        ASSERT_GT(offset, 0u);
    }
    // Bytes past the recorded offset (never reported) are cut at the next start.
    {
        // Writes bytes past the recorded offset directly into the partial file while the service
        // is down.
        std::FILE* file = std::fopen((temp.path() / "partial" / id).c_str(), "ab");
        ASSERT_NE(file, nullptr);
        std::fputs("never reported", file);
        std::fclose(file);
    }
    RunningService service(Config(temp.path()));
    // The restarted service trims the file back to the recorded offset before any request arrives.
    EXPECT_EQ(fs::file_size(temp.path() / "partial" / id), offset);
    EXPECT_EQ(OffsetOf(service.port(), id), offset);
    const std::optional<Answer> done = Patch(service.port(), id, offset, "?1", body.substr(offset));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200) << done->body;
    ExpectStoredOnce(temp.path());
}

// What the database had recorded for an upload when its file was flushed.
struct PartialFlush {
    std::uint64_t size = 0;     // of the file
    std::int64_t recorded = 0;  // its offset in the database
};

// Records the flushes of uploads' files while it lives; with `fail` each fails, as a disk
// that loses a write would.
class PartialFlushes {
public:
    // Installs a global flush observer and records only files whose parent folder is named
    // partial. At each such flush it reads the file's size and the received value of its row in
    // uploads.
    PartialFlushes(fs::path data_dir, bool fail) : data_dir_(std::move(data_dir)) {
        glimmer::SetFlushObserver([this, fail](const fs::path& path) {
            if (path.parent_path().filename() != "partial") return;
            const PartialFlush flush{
                static_cast<std::uint64_t>(fs::file_size(path)),
                QueryNumber(data_dir_, "SELECT received FROM uploads WHERE id = '" +
                                           path.filename().string() + "'")};
            {
                std::lock_guard lock(mutex_);
                flushes_.push_back(flush);
            }
            // Throwing after recording makes the flush fail while the test still keeps its record
            // of it.
            if (fail) throw std::runtime_error("cannot flush " + path.string() + ": I/O error");
        });
    }
    // Clears the global observer. The observer captures this, so the object must be declared
    // before the service and outlive it, as the tests here arrange.
    ~PartialFlushes() { glimmer::SetFlushObserver({}); }
    std::vector<PartialFlush> flushes() {
        std::lock_guard lock(mutex_);
        return flushes_;
    }

private:
    fs::path data_dir_;
    std::mutex mutex_;
    std::vector<PartialFlush> flushes_;
};

TEST(Upload, AnOffsetIsRecordedOnlyAfterItsBytesWereFlushed) {
    const std::string body = UploadBody();
    for (const bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "the flush fails" : "the flush succeeds");
        TempDir temp;
        PartialFlushes observed(temp.path(), fail);
        RunningService service(Config(temp.path()));
        // The POST breaks after 200000 body bytes.
        const std::string id = BrokenPost(service.port(), body, 200000);
        const std::uint64_t offset = OffsetOf(service.port(), id);
        const std::vector<PartialFlush> flushes = observed.flushes();
        // Exactly one flush of the partial file, holding all 200000 bytes, while the database
        // still recorded 0.
        ASSERT_EQ(flushes.size(), 1u);
        EXPECT_EQ(flushes[0].size, 200000u);
        EXPECT_EQ(flushes[0].recorded, 0);  // not yet when the bytes were flushed
        // What was not flushed is never reported: the upload stays where it was.
        EXPECT_EQ(offset, fail ? 0u : 200000u);
    }
}

// A long PATCH's raw bytes go to disk in steps while they arrive, each step once and in
// order, so that a break has little to flush and the page cache holds little of them.
TEST(Upload, ARawUploadIsWrittenBackInStepsAsItArrives) {
    TempDir temp;
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> steps;  // of the partial file
    // Records the offset and length of every write-back of a partial file. The observer is global
    // and is cleared only after the service is gone.
    glimmer::SetWriteBackObserver(
        [&](const fs::path& path, std::uint64_t offset, std::uint64_t length) {
            std::lock_guard lock(mutex);
            if (path.parent_path().filename() == "partial") steps.emplace_back(offset, length);
        });
    {
        RunningService service(Config(temp.path()));
        const int port = service.port();
        const std::string body = BuildBody(
            OrderParts("ann@example.com", {{"big.jpg", "4x6", "1", JpegBytes(30 << 20, 7)}}));
        // The upload starts with 1000 bytes from a broken POST; the rest comes by PATCH.
        const std::string id = BrokenPost(port, body, 1000);
        ASSERT_EQ(OffsetOf(port, id), 1000u);
        // The PATCH sends (26 << 20) - 1000 bytes, so 26 MiB of the body have arrived in total
        // when the client half-closes.
        const std::size_t sent = (26 << 20) - 1000;
        const int fd = OpenConnection(port);
        const std::string head = "PATCH /uploads/" + id + " HTTP/1.1\r\nHost: x\r\n" +
                                 Line("Content-Type", "application/partial-upload") +
                                 Line("Upload-Offset", "1000") + Line("Upload-Complete", "?1") +
                                 Line("Content-Length", std::to_string(body.size() - 1000)) +
                                 "\r\n";
        SendAll(fd, head.data(), head.size());
        SendAll(fd, body.data() + 1000, sent);
        ::shutdown(fd, SHUT_WR);
        ReadToClose(fd);
        ::close(fd);
        EXPECT_EQ(OffsetOf(port, id), std::uint64_t{26} << 20);
    }
    glimmer::SetWriteBackObserver({});
    // Counting starts at 1000 because the POST's bytes are not among the PATCH's write-backs. Each
    // step must start where the last ended and span at least 8 MiB.
    std::uint64_t covered = 1000;
    for (const auto& [offset, length] : steps) {
        EXPECT_EQ(offset, covered) << "in order, each byte once";
        EXPECT_GE(length, std::uint64_t{8} << 20);
        covered = offset + length;
    }
    // With the break at 26 MiB, the write-back steps must cover at least 24 MiB and never go past
    // what arrived.
    EXPECT_GE(covered, std::uint64_t{24} << 20) << "all but the last step before the break";
    EXPECT_LE(covered, std::uint64_t{26} << 20);
}

// A resumable POST's pictures are written once, to the order's staging folder: one that is
// whole leaves nothing written, flushed or left under DATA/partial.
TEST(Upload, AWholePostWritesNothingUnderPartial) {
    TempDir temp;
    std::mutex mutex;
    std::vector<fs::path> touched;  // write-backs and flushes of partial files
    const auto observe = [&](const fs::path& path) {
        std::lock_guard lock(mutex);
        if (path.parent_path().filename() == "partial") touched.push_back(path);
    };
    glimmer::SetWriteBackObserver(
        [&](const fs::path& path, std::uint64_t, std::uint64_t) { observe(path); });
    // Both the write-back observer and the flush recorder are set, so any touch of a partial file
    // is caught.
    PartialFlushes flushes(temp.path(), false);
    {
        RunningService service(Config(temp.path()));
        const std::string body = BuildBody(
            OrderParts("ann@example.com", {{"big.jpg", "4x6", "1", JpegBytes(20 << 20, 8)}}));
        const int fd = OpenConnection(service.port());
        const std::string head = ResumableHead(service.port(), body.size());
        ASSERT_TRUE(SendAll(fd, head.data(), head.size()));
        ASSERT_TRUE(SendAll(fd, body.data(), body.size()));
        const Exchange answers = SplitAnswers(ReadToClose(fd));
        ::close(fd);
        ASSERT_EQ(answers.interim.size(), 1u);
        ASSERT_TRUE(answers.final);
        EXPECT_EQ(answers.final->status, 200);
        EXPECT_EQ(PartialFiles(temp.path()), 0u);
        // The uploads row is marked complete, yet no partial file was created.
        EXPECT_EQ(QueryNumber(temp.path(), "SELECT complete FROM uploads"), 1);
        EXPECT_EQ(ReadFile(PictureRows(temp.path()).at(0).file), JpegBytes(20 << 20, 8));
    }
    // The observer is cleared only after the service stopped, so writes during shutdown were
    // watched too.
    glimmer::SetWriteBackObserver({});
    EXPECT_TRUE(touched.empty());
    EXPECT_TRUE(flushes.flushes().empty());
}

TEST(Upload, AnOrderRefusedTakesItsUploadWithIt) {
    std::vector<Picture> pictures = {{"/tmp/a.jpg", "4x6", "1", JpegBytes(300000, 1)}};
    // The false argument gives a body the service refuses once all of it has arrived.
    const std::string unclosed = BuildBody(OrderParts("ann@example.com", pictures), false);
    const struct {
        const char* name;
        std::size_t posted;  // body bytes of the POST; the rest comes with a PATCH
    } cases[] = {
        {"refused at the end of the POST", unclosed.size()},
        {"refused at the end of the PATCH", 100000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        RunningService service(Config(temp.path()));
        const int port = service.port();
        const int fd = OpenConnection(port);
        const std::string head = ResumableHead(port, unclosed.size());
        ASSERT_TRUE(SendAll(fd, head.data(), head.size()));
        const std::optional<Answer> interim = ParseAnswer(ReadInterim(fd));
        ASSERT_TRUE(interim);
        const std::string id = IdOf(Field(*interim, "location"));
        SendAll(fd, unclosed.data(), c.posted);
        ::shutdown(fd, SHUT_WR);
        std::optional<Answer> answer = ParseAnswer(ReadToClose(fd));
        ::close(fd);
        // When the POST carried less than the whole body, a PATCH from the kept offset sends the
        // rest, and the PATCH's answer is the one checked.
        if (c.posted < unclosed.size()) {
            answer = Patch(port, id, OffsetOf(port, id), "?1", unclosed.substr(c.posted));
        }
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 400);
        const std::optional<Answer> state = Head(port, id);
        ASSERT_TRUE(state);
        // A refused order takes its upload with it: HEAD gives 404, no row or partial file
        // remains, and nothing of the order is stored.
        EXPECT_EQ(state->status, 404);
        EXPECT_EQ(PartialFiles(temp.path()), 0u);
        EXPECT_EQ(CountRows(temp.path(), "uploads"), 0);
        EXPECT_TRUE(NothingStored(temp.path()));
    }
}

// An order refused for room at its end keeps its upload whole, written from its staged
// pictures before they go, for an empty final PATCH once there is room.
TEST(Upload, AnOrderRefusedForRoomKeepsItsWholeBody) {
    TempDir temp;
    const std::string body = UploadBody();
    std::string id;
    {
        glimmer::ServiceConfig config = Config(temp.path());
        config.max_disk = 400000;  // less than the pictures; a chunked body is checked at its end
        RunningService service(config);
        const int fd = OpenConnection(service.port());
        std::string head = OrderRequestHead(service.port(), "0");
        head.replace(head.find("Content-Length: 0\r\n"), 19,
                     "Transfer-Encoding: chunked\r\nUpload-Complete: ?1\r\n");
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", body.size());
        // The whole body goes as one chunk followed by the zero-size chunk, so the body is
        // complete and the room check comes at its end.
        const std::string chunked = head + size + body + "\r\n0\r\n\r\n";
        ASSERT_TRUE(SendAll(fd, chunked.data(), chunked.size()));
        const Exchange answers = SplitAnswers(ReadToClose(fd));
        ::close(fd);
        ASSERT_EQ(answers.interim.size(), 1u);
        id = IdOf(Field(answers.interim[0], "location"));
        ASSERT_TRUE(answers.final);
        // 507 is the refusal for room; the upload is nonetheless kept at its full length, its file
        // equal to the body.
        EXPECT_EQ(answers.final->status, 507);
        EXPECT_EQ(OffsetOf(service.port(), id), body.size());
        EXPECT_TRUE(ReadFile(temp.path() / "partial" / id) == body);
        EXPECT_EQ(CountRows(temp.path(), "orders"), 0);
    }
    // The restarted service has no max_disk limit of 400000, so an empty completing PATCH now
    // takes the order.
    RunningService service(Config(temp.path()));
    const std::optional<Answer> done = Patch(service.port(), id, body.size(), "?1", "");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200) << done->body;
    ExpectStoredOnce(temp.path());
}

TEST(Upload, TheOrderKeyComesWithTheUpload) {
    TempDir temp;
    RunningService service(Config(temp.path()));
    const int port = service.port();
    const std::string body = UploadBody();
    const int fd = OpenConnection(port);
    std::string head = ResumableHead(port, body.size());
    head.insert(head.size() - 2, "Idempotency-Key: \"order-7\"\r\n");
    ASSERT_TRUE(SendAll(fd, head.data(), head.size()));
    const std::optional<Answer> interim = ParseAnswer(ReadInterim(fd));
    ASSERT_TRUE(interim);
    const std::string id = IdOf(Field(*interim, "location"));
    // Only 300000 bytes go with the POST; the PATCH below sends the rest from whatever offset was
    // kept.
    SendAll(fd, body.data(), 300000);
    ::shutdown(fd, SHUT_WR);
    ReadToClose(fd);
    ::close(fd);
    const std::uint64_t offset = OffsetOf(port, id);
    const std::optional<Answer> done = Patch(port, id, offset, "?1", body.substr(offset));
    ASSERT_TRUE(done);
    ASSERT_EQ(done->status, 200);
    // The same order sent whole with its key is the one the upload made: the digest of the
    // kept file is that of the body, and the key was kept.
    PostOptions options;
    options.headers = {"Idempotency-Key: \"order-7\""};
    const std::optional<Answer> again = PostOrder(port, body, options);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(again->body, done->body);
    EXPECT_EQ(CountRows(temp.path(), "orders"), 1);
}

TEST(Upload, AChunkedPostLearnsItsLengthAtTheEnd) {
    TempDir temp;
    RunningService service(Config(temp.path()));
    const int port = service.port();
    const std::string body = UploadBody();
    const int fd = OpenConnection(port);
    std::string head = OrderRequestHead(port, "0");
    head.replace(head.find("Content-Length: 0\r\n"), 19,
                 "Transfer-Encoding: chunked\r\nUpload-Complete: ?1\r\n");
    ASSERT_TRUE(SendAll(fd, head.data(), head.size()));
    const std::optional<Answer> interim = ParseAnswer(ReadInterim(fd));
    ASSERT_TRUE(interim);
    const std::string id = IdOf(Field(*interim, "location"));
    // Two chunks of 100000 bytes, then the connection breaks.
    for (std::size_t i = 0; i < 2; ++i) {
        // 186a0 is the hex size line for the 100000 bytes that follow.
        const std::string chunk = "186a0\r\n" + body.substr(i * 100000, 100000) + "\r\n";
        SendAll(fd, chunk.data(), chunk.size());
    }
    ::shutdown(fd, SHUT_WR);
    ReadToClose(fd);
    ::close(fd);
    const std::optional<Answer> state = Head(port, id);
    ASSERT_TRUE(state);
    EXPECT_EQ(Field(*state, "upload-offset"), "200000");
    // A chunked body that never finished has no known length, so Upload-Length is absent.
    EXPECT_EQ(Field(*state, "upload-length"), "");
    const std::optional<Answer> done = Patch(port, id, 200000, "?1", body.substr(200000));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200);
    ExpectStoredOnce(temp.path());
    const std::optional<Answer> complete = Head(port, id);
    ASSERT_TRUE(complete);
    EXPECT_EQ(Field(*complete, "upload-length"), std::to_string(body.size()));
}

// Expired uploads go, several at once: while the service runs, and at its start for those
// that expired while it was down.
TEST(Upload, ExpiredUploadsGo) {
    TempDir temp;
    glimmer::ServiceConfig config = Config(temp.path());
    // A one-second lifetime lets uploads expire within the test.
    config.partial_lifetime = std::chrono::seconds(1);
    {
        RunningService service(config);
        std::vector<std::string> ids;
        for (int i = 0; i < 3; ++i) ids.push_back(BrokenPost(service.port(), UploadBody(), 200000));
        EXPECT_EQ(PartialFiles(temp.path()), 3u);
        // 1600 ms is past the one-second lifetime. All three partial files, their rows and their
        // addresses must be gone.
        std::this_thread::sleep_for(std::chrono::milliseconds(1600));
        EXPECT_EQ(PartialFiles(temp.path()), 0u);
        EXPECT_EQ(CountRows(temp.path(), "uploads"), 0);
        for (const std::string& id : ids) {
            const std::optional<Answer> head = Head(service.port(), id);
            ASSERT_TRUE(head);
            EXPECT_EQ(head->status, 404);
        }
    }
    // A one-hour lifetime lets these three outlive this run; the row count after shutdown confirms
    // it.
    config.partial_lifetime = std::chrono::hours(1);
    {
        RunningService service(config);
        for (int i = 0; i < 3; ++i) BrokenPost(service.port(), UploadBody(), 200000);
    }
    EXPECT_EQ(CountRows(temp.path(), "uploads"), 3);
    // The three uploads grow older than one second while no service runs. The restart with a
    // one-second lifetime must remove them before anything else happens.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    config.partial_lifetime = std::chrono::seconds(1);
    RunningService restarted(config);
    EXPECT_EQ(CountRows(temp.path(), "uploads"), 0);
    EXPECT_EQ(PartialFiles(temp.path()), 0u);
}

TEST(Upload, PastTheBudgetIsRefusedBeforeTheBody) {
    TempDir temp;
    glimmer::ServiceConfig config = Config(temp.path());
    const std::string body = UploadBody();
    // One upload of this body's declared length fits the budget, but two do not. The first counts
    // at its full length although only 1000 bytes were sent.
    config.partial_budget = body.size() + 1000;
    RunningService service(config);
    const int port = service.port();
    // The first fits; while it lives, a second does not.
    const std::string id = BrokenPost(port, body, 1000);
    ASSERT_EQ(id.size(), 32u);
    const int fd = OpenConnection(port);
    const std::string head = ResumableHead(port, body.size());
    ASSERT_TRUE(SendAll(fd, head.data(), head.size()));
    const Exchange refused = SplitAnswers(ReadToClose(fd));
    ::close(fd);
    // The refusal comes before any 104, so no upload is created for it.
    EXPECT_TRUE(refused.interim.empty());
    ASSERT_TRUE(refused.final);
    EXPECT_EQ(refused.final->status, 503);
    EXPECT_GE(std::stoi(refused.final->headers.at("retry-after")), 1);
    EXPECT_EQ(CountRows(temp.path(), "uploads"), 1);
    EXPECT_EQ(PartialFiles(temp.path()), 1u);
    // Once the first is cancelled there is room again.
    const std::optional<Answer> gone =
        Request(port, "DELETE /uploads/" + id + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 204);
    EXPECT_EQ(BrokenPost(port, body, 1000).size(), 32u);
}

// An upload whose length is not known may grow to the largest body: the budget counts it so,
// not at the few bytes it holds yet, so that patches cannot carry it past the budget.
TEST(Upload, AnUploadOfUnknownLengthCountsAtTheMostItMayHold) {
    TempDir temp;
    glimmer::ServiceConfig config = Config(temp.path());
    // A body of at most 1 MiB and a budget of 1.5 MiB.
    config.max_body = 1 << 20;
    config.partial_budget = config.max_body + config.max_body / 2;
    RunningService service(config);
    const int port = service.port();
    const std::string part(1000, 'p');
    const auto startPart = [&] {
        const int fd = OpenConnection(port);
        // With ?0 and a body that ends, the upload's final length is unknown. The budget counts it
        // at max_body, so a second such upload is refused.
        const std::string head = ResumableHead(port, part.size(), "?0");
        EXPECT_TRUE(SendAll(fd, head.data(), head.size()));
        EXPECT_TRUE(SendAll(fd, part.data(), part.size()));
        const Exchange answers = SplitAnswers(ReadToClose(fd));
        ::close(fd);
        return answers.final ? answers.final->status : 0;
    };
    // The first is accepted with a status below 300.
    EXPECT_LT(startPart(), 300);
    EXPECT_EQ(startPart(), 503) << "two uploads that may each grow to 1 MiB in a 1.5 MiB budget";
    EXPECT_EQ(CountRows(temp.path(), "uploads"), 1);
}

TEST(Upload, OneAddressCannotHoldEveryUpload) {
    TempDir temp;
    RunningService service(Config(temp.path()));
    const int port = service.port();
    const std::string body = UploadBody();
    // kMaxClientUploads uploads from one address, each broken after 10 bytes, use up that
    // address's share.
    for (std::size_t i = 0; i < glimmer::kMaxClientUploads; ++i) {
        ASSERT_EQ(BrokenPost(port, body, 10).size(), 32u);
    }
    std::string head = ResumableHead(port, body.size());
    const int fd = OpenConnection(port);
    ASSERT_TRUE(SendAll(fd, head.data(), head.size()));
    const Exchange refused = SplitAnswers(ReadToClose(fd));
    ::close(fd);
    EXPECT_TRUE(refused.interim.empty());
    ASSERT_TRUE(refused.final);
    EXPECT_EQ(refused.final->status, 503);
    // Another address still can.
    EXPECT_EQ(BrokenPost(port, body, 10, false, "127.0.0.2").size(), 32u);
}

TEST(Upload, APatchThatStallsKeepsWhatArrived) {
    TempDir temp;
    glimmer::ServiceConfig config = Config(temp.path());
    // A one-second read timeout ends the stalled PATCH below.
    config.read_timeout = std::chrono::seconds(1);
    RunningService service(config);
    const int port = service.port();
    const std::string body = UploadBody();
    const std::string id = BrokenPost(port, body, 1000);
    const std::string rest = body.substr(1000);
    const int fd = OpenConnection(port);
    const std::string head = "PATCH /uploads/" + id + " HTTP/1.1\r\nHost: x\r\n" +
                             Line("Content-Type", "application/partial-upload") +
                             Line("Upload-Offset", "1000") + Line("Upload-Complete", "?1") +
                             Line("Content-Length", std::to_string(rest.size())) + "\r\n";
    ASSERT_TRUE(SendAll(fd, head.data(), head.size()));
    // 200000 bytes of the rest are sent, then nothing more, with the connection left open.
    ASSERT_TRUE(SendAll(fd, rest.data(), 200000));
    // Nothing more: the read times out, the client is told, and the bytes stay.
    const std::optional<Answer> answer = ParseAnswer(ReadToClose(fd));
    ::close(fd);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    // The 1000 bytes from the POST plus the 200000 from the PATCH make 201000.
    EXPECT_EQ(OffsetOf(port, id), 201000u);
    const std::optional<Answer> done = Patch(port, id, 201000, "?1", body.substr(201000));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200);
    ExpectStoredOnce(temp.path());
}

TEST(Upload, DeleteAndUnknownIds) {
    TempDir temp;
    glimmer::ServiceConfig config = Config(temp.path());
    config.login_failures = 1000;  // more guesses than the default allows
    RunningService service(config);
    const int port = service.port();
    const std::string id = BrokenPost(port, UploadBody(), 5000);
    const std::optional<Answer> gone =
        Request(port, "DELETE /uploads/" + id + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 204);
    EXPECT_EQ(PartialFiles(temp.path()), 0u);
    EXPECT_EQ(CountRows(temp.path(), "uploads"), 0);

    // The id in upper case must not match, since ids are lowercase hexadecimal.
    std::string upper = id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The deleted id, 32 zeros, one character short, one too many, upper case, a path and an empty
    // id. Each must be 404 for HEAD, DELETE and PATCH alike.
    for (const std::string& unknown : {id, std::string(32, '0'), id.substr(1), id + "0", upper,
                                       std::string("../tmp"), std::string()}) {
        SCOPED_TRACE(unknown);
        for (const char* method : {"HEAD", "DELETE"}) {
            const std::optional<Answer> answer =
                Request(port, std::string(method) + " /uploads/" + unknown +
                                  " HTTP/1.1\r\nHost: x\r\n\r\n");
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, 404);
        }
        const std::optional<Answer> patch = Patch(port, unknown, 0, "?1", "x");
        ASSERT_TRUE(patch);
        EXPECT_EQ(patch->status, 404);
    }
}

TEST(Upload, GuessedIdsCountAsWrongCredentials) {
    TempDir temp;
    glimmer::ServiceConfig config = Config(temp.path());
    // Three failures allowed before blocking.
    config.login_failures = 3;
    RunningService service(config);
    const std::string id = BrokenPost(service.port(), UploadBody(), 5000);
    // Three guesses of an unknown id, each 404, use up the allowance, so the real id's HEAD is
    // then refused with 429.
    for (int i = 0; i < 3; ++i) {
        const std::optional<Answer> guess = Head(service.port(), std::string(32, 'a'));
        ASSERT_TRUE(guess);
        EXPECT_EQ(guess->status, 404);
    }
    const std::optional<Answer> blocked = Head(service.port(), id);
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->status, 429);
}

TEST(Upload, BadRequestsAreRefused) {
    TempDir temp;
    glimmer::ServiceConfig config = Config(temp.path());
    const std::string body = UploadBody();
    // max_body is the body's size plus 10, so the last POST case, one byte above it, gets 413.
    config.max_body = body.size() + 10;
    RunningService service(config);
    const int port = service.port();

    // The order's POST.
    const struct {
        const char* name;
        std::string lines;
        std::string length;
        int status;
    } posts[] = {
        {"Upload-Complete not a boolean", "Upload-Complete: yes\r\n", "100", 400},
        {"Upload-Complete twice", "Upload-Complete: ?1\r\nUpload-Complete: ?1\r\n", "100", 400},
        {"Upload-Length not Content-Length", "Upload-Complete: ?1\r\nUpload-Length: 99\r\n", "100",
         400},
        {"Upload-Length not a number", "Upload-Complete: ?0\r\nUpload-Length: -5\r\n", "100", 400},
        {"over --max-body", "Upload-Complete: ?1\r\n", std::to_string(body.size() + 11), 413},
    };
    for (const auto& c : posts) {
        SCOPED_TRACE(c.name);
        std::string head = OrderRequestHead(port, c.length);
        head.insert(head.size() - 2, c.lines);
        // The immediately invoked lambda sends only the head and reads the whole reply; no body is
        // ever sent.
        const Exchange answers = SplitAnswers([&] {
            const int fd = OpenConnection(port);
            SendAll(fd, head.data(), head.size());
            std::string raw = ReadToClose(fd);
            ::close(fd);
            return raw;
        }());
        // None of these heads gets a 104, and no upload row or partial file is made.
        EXPECT_TRUE(answers.interim.empty());
        ASSERT_TRUE(answers.final);
        EXPECT_EQ(answers.final->status, c.status);
    }
    EXPECT_EQ(CountRows(temp.path(), "uploads"), 0);
    EXPECT_EQ(PartialFiles(temp.path()), 0u);

    // PATCHes of a live upload.
    const std::string id = BrokenPost(port, body, 0);
    const std::string to = "PATCH /uploads/" + id + " HTTP/1.1\r\nHost: x\r\n";
    const struct {
        const char* name;
        std::string lines;
        int status;
    } patches[] = {
        {"no Upload-Offset",
         "Content-Type: application/partial-upload\r\nUpload-Complete: ?0\r\n"
         "Content-Length: 1\r\n",
         400},
        {"Upload-Offset not a number",
         "Content-Type: application/partial-upload\r\nUpload-Offset: 0x0\r\n"
         "Upload-Complete: ?0\r\nContent-Length: 1\r\n",
         400},
        {"no Upload-Complete",
         "Content-Type: application/partial-upload\r\nUpload-Offset: 0\r\nContent-Length: 1\r\n",
         400},
        {"another content type",
         "Content-Type: application/octet-stream\r\nUpload-Offset: 0\r\n"
         "Upload-Complete: ?0\r\nContent-Length: 1\r\n",
         415},
        {"past the upload's length",
         "Content-Type: application/partial-upload\r\nUpload-Offset: 0\r\n"
         "Upload-Complete: ?0\r\nContent-Length: " +
             std::to_string(body.size() + 1) + "\r\n",
         413},
        {"Upload-Length other than the upload's",
         "Content-Type: application/partial-upload\r\nUpload-Offset: 0\r\n"
         "Upload-Complete: ?0\r\nUpload-Length: 5\r\nContent-Length: 1\r\n",
         400},
        {"complete before the length",
         "Content-Type: application/partial-upload\r\nUpload-Offset: 0\r\n"
         "Upload-Complete: ?1\r\nContent-Length: 1\r\n",
         400},
    };
    // Each PATCH sends the single byte "x", and each is refused. The offset stays 0 and the file
    // stays empty. In the case past the upload's length, Content-Length announces more than is
    // sent, so that refusal comes from the head.
    for (const auto& c : patches) {
        SCOPED_TRACE(c.name);
        const std::optional<Answer> answer = Request(port, to + c.lines + "\r\n", "x");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(OffsetOf(port, id), 0u);
    }
    EXPECT_EQ(fs::file_size(temp.path() / "partial" / id), 0u);
}

TEST(Upload, ANewRequestCutsAStalledOne) {
    TempDir temp;
    RunningService service(Config(temp.path()));
    const int port = service.port();
    const std::string body = UploadBody();
    // The first client sends half its body and then nothing, its connection open.
    const int stalled = OpenConnection(port);
    const std::string head = ResumableHead(port, body.size());
    ASSERT_TRUE(SendAll(stalled, head.data(), head.size()));
    const std::optional<Answer> interim = ParseAnswer(ReadInterim(stalled));
    ASSERT_TRUE(interim);
    const std::string id = IdOf(Field(*interim, "location"));
    ASSERT_TRUE(SendAll(stalled, body.data(), body.size() / 2));
    // The pause gives the service time to take in what was sent before the HEAD arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // The HEAD must be answered within 3 seconds: the new request does not wait for the stalled
    // reader.
    const auto asked = std::chrono::steady_clock::now();
    const std::uint64_t offset = OffsetOf(port, id);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
    EXPECT_GT(offset, 0u);
    EXPECT_LE(offset, body.size() / 2);
    // The stalled connection was closed without an answer.
    EXPECT_EQ(ReadToClose(stalled), "");
    ::close(stalled);

    const std::optional<Answer> done = Patch(port, id, offset, "?1", body.substr(offset));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200) << done->body;
    ExpectStoredOnce(temp.path());
}

// The PATCH that completes a large upload takes the order from its file a slice at a time:
// on a service with one thread, a request that comes meanwhile is answered before it.
TEST(Upload, TheCompletingIntakeLeavesTheThreadToOthersBetweenItsSlices) {
    TempDir temp;
    glimmer::ServiceConfig config = Config(temp.path());
    // One thread, so the GET below can only be answered if the intake yields between slices.
    config.threads = 1;
    config.max_body = 256 << 20;
    config.partial_budget = 512ull << 20;
    RunningService service(config);
    const int port = service.port();
    std::vector<Picture> pictures;
    // 24 pictures of 4 MiB each make a body near 96 MiB, which needs the raised max_body and
    // partial_budget.
    for (unsigned i = 0; i < 24; ++i)
        pictures.push_back({"p" + std::to_string(i) + ".jpg", "4x6", "1", JpegBytes(4 << 20, i)});
    const std::string body = BuildBody(OrderParts("ann@example.com", pictures));
    const std::string id = BrokenPost(port, body, 1000);
    ASSERT_EQ(id.size(), 32u);

    const int patch = OpenConnection(port, std::chrono::seconds(60));
    const std::string rest = body.substr(1000);
    const std::string head = "PATCH /uploads/" + id + " HTTP/1.1\r\nHost: x\r\n" +
                             Line("Content-Type", "application/partial-upload") +
                             Line("Upload-Offset", "1000") + Line("Upload-Complete", "?1") +
                             Line("Content-Length", std::to_string(rest.size())) + "\r\n";
    ASSERT_TRUE(SendAll(patch, head.data(), head.size()));
    ASSERT_TRUE(SendAll(patch, rest.data(), rest.size()));
    // Every byte is in the upload's file: the intake has begun.
    const fs::path file = temp.path() / "partial" / id;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls until the partial file holds the whole body or 30 seconds pass.
    while (fs::file_size(file) < body.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(fs::file_size(file), body.size());

    const std::optional<Answer> other =
        Request(port, "GET /nothing-here HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 404);
    // A zero-timeout poll finds nothing to read on the PATCH connection. So the GET was answered
    // while the intake still ran.
    pollfd answered{patch, POLLIN, 0};
    EXPECT_EQ(::poll(&answered, 1, 0), 0) << "the other request waited for the whole intake";

    const std::optional<Answer> done = ParseAnswer(ReadToClose(patch));
    ::close(patch);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200) << done->body;
    EXPECT_EQ(CountRows(temp.path(), "orders"), 1);
    EXPECT_EQ(PictureRows(temp.path()).size(), pictures.size());
}

// A broken POST's body is written back from its staged pictures and flushed on a thread of
// its own: meanwhile the io thread (one here) serves others, and the upload's offset is told
// once it is on disk.
TEST(Upload, ABrokenPostIsKeptWithoutHoldingTheThreadOfOthers) {
    TempDir temp;
    glimmer::ServiceConfig config = Config(temp.path());
    config.threads = 1;
    RunningService service(config);
    const int port = service.port();
    // seen lets only the first partial flush block; any later flush passes straight through.
    std::atomic<bool> seen{false};
    std::promise<void> flushing;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    glimmer::SetFlushObserver([&](const fs::path& path) {
        if (path.parent_path().filename() != "partial" || seen.exchange(true)) return;
        flushing.set_value();
        // The flush is held until the test releases it, at most 5 seconds.
        released.wait_for(std::chrono::seconds(5));
    });
    // unobserve is declared after the promises and flag it captures by reference, so it is
    // destroyed first and clears the observer before they go.
    struct Unobserve {
        ~Unobserve() { glimmer::SetFlushObserver({}); }
    } unobserve;

    const std::string body = UploadBody();
    const std::size_t sent = body.size() / 2;
    // BrokenPost runs on another thread because its flush is held until release.
    auto broken = std::async(std::launch::async, [&] { return BrokenPost(port, body, sent); });
    ASSERT_EQ(flushing.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the broken body was not kept";
    const auto start = std::chrono::steady_clock::now();
    const std::optional<Answer> other =
        Request(port, "GET /nothing-here HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto waited = std::chrono::steady_clock::now() - start;
    // The flush is released only after the GET's time is measured, so the GET was answered while
    // the flush was held.
    release.set_value();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 404);
    EXPECT_LT(waited, std::chrono::seconds(2)) << "the other request waited for the flush";

    const std::string id = broken.get();
    ASSERT_EQ(id.size(), 32u);
    const std::uint64_t offset = OffsetOf(port, id);
    EXPECT_GT(offset, 0u);
    // The offset is known only once the released flush is done, and is at most the half that was
    // sent.
    EXPECT_LE(offset, sent);
}

}  // namespace
