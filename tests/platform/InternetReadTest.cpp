// InternetReadFile: the answer's body decoded (chunked, gzip, deflate) in whole pieces, slow
// and large answers, and interim answers skipped.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "InternetTestSupport.h"
#include "support/Compress.h"

namespace {

// Formats `value` in lowercase hexadecimal with no prefix, as a chunk-size line needs: 600 gives
// "258". Twenty characters hold any 64-bit value, which needs at most 16 digits.
std::string Hex(std::size_t value) {
    char text[20];
    const auto end = std::to_chars(text, text + sizeof text, value, 16).ptr;
    return std::string(text, end);
}

// Frames `body` as chunked transfer coding: each piece of at most `chunk` bytes becomes its size
// line, the data and a CRLF, and a zero chunk with an empty trailer ends it. For example, 600
// bytes in pieces of 7 give 85 chunks of 7 and one of 5. An empty body gives only the zero chunk.
// `chunk` must be greater than zero for the loop to advance.
std::string Chunks(std::string_view body, std::size_t chunk) {
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        const auto piece = body.substr(at, chunk);
        out += Hex(piece.size()) + "\r\n" + std::string(piece) + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// Each line in `extraHeaders` must end in its own CRLF, because the blank line that ends the head
// is appended straight after them.
std::string ChunkedAnswer(std::string_view body, std::size_t chunk,
                          std::string_view extraHeaders = "") {
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + std::string(extraHeaders) +
           "\r\n" + Chunks(body, chunk);
}

// Counts a read of `size` bytes in pieces of `piece` gives: full pieces, the rest, then 0.
std::vector<uint32_t> PieceCounts(std::size_t size, uint32_t piece) {
    // For example, 600 bytes in pieces of 499 give {499, 101, 0}, and an empty body gives {0}. The
    // trailing 0 is the read that reports the end.
    std::vector<uint32_t> counts(size / piece, piece);
    if (size % piece != 0) counts.push_back(static_cast<uint32_t>(size % piece));
    counts.push_back(0);
    return counts;
}

// One answer scenario: the raw bytes to send and the body the client must hand back after framing
// and content coding are undone.
struct AnswerCase {
    const char* name;
    std::string answer;    // bytes the server sends
    // When this is set, the answer carries no length and no chunking, so only the close marks the
    // end of the body.
    bool closeAfter;       // the server closes after the answer
    std::string expected;  // decoded body
};

std::vector<AnswerCase> AnswerCases() {
    const std::string b499 = MakeBytes(499, 4);
    const std::string b600 = MakeBytes(600, 6);
    const std::string text = MakeText(20000);
    // The cases cover bodies framed by length, by chunks and by close, interim heads, error
    // statuses and content codings. They include header values with odd spacing and case, several
    // gzip members, raw and zlib-wrapped deflate, and a coding the client must pass through
    // undecoded.
    return {
        {"Empty", Answer(""), false, ""},
        {"Exactly499", Answer(b499), false, b499},
        {"Bytes600", Answer(b600), false, b600},
        {"ChunkedInSmallChunks", ChunkedAnswer(b600, 7), false, b600},
        {"ChunkedWithExtensionsAndTrailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;name=value\r\nabc\r\n"
         "2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n",
         false, "abcde"},
        {"UntilClose", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + b600, true, b600},
        {"UntilCloseEmpty", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", true, ""},
        {"NoContent", "HTTP/1.1 204 No Content\r\n\r\n", false, ""},
        {"InterimContinueSkipped",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + Answer("after"), false,
         "after"},
        {"ErrorStatusBodyDelivered", Answer("oops", "", "HTTP/1.1 500 Internal Server Error"),
         false, "oops"},
        {"Gzip", Answer(Gzip(text), "Content-Encoding: gzip\r\n"), false, text},
        {"XGzipAnyCase", Answer(Gzip(b600), "Content-Encoding:  X-GZip \r\n"), false, b600},
        {"GzipChunkedByteByByte", ChunkedAnswer(Gzip(text), 1, "Content-Encoding: gzip\r\n"), false,
         text},
        {"GzipTwoMembers",
         Answer(Gzip("first member, ") + Gzip("second member"), "Content-Encoding: gzip\r\n"),
         false, "first member, second member"},
        {"GzipEmptyBody", Answer("", "Content-Encoding: gzip\r\n"), false, ""},
        {"GzipUntilClose",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n" + Gzip(text),
         true, text},
        {"DeflateZlib", Answer(Compress(text, 15), "Content-Encoding: deflate\r\n"), false, text},
        {"DeflateRaw", Answer(Compress(text, -15), "Content-Encoding: deflate\r\n"), false, text},
        {"DeflateRawChunkedByteByByte",
         ChunkedAnswer(Compress(b600, -15), 1, "Content-Encoding: deflate\r\n"), false, b600},
        {"UnrequestedCodingPassedThrough", Answer("\x01\x02raw", "Content-Encoding: br\r\n"), false,
         "\x01\x02raw"},
        {"IdentityCoding", Answer("plain", "Content-Encoding: identity\r\n"), false, "plain"},
    };
}

class AnswerTest : public ::testing::TestWithParam<AnswerCase> {};

// Every case runs four times with a fresh server and client. Pieces of 1 read each byte alone, and
// 65536 is larger than any body here, so the whole body comes in one read.
TEST_P(AnswerTest, BodyIsDeliveredDecodedInWholePieces) {
    const AnswerCase& c = GetParam();
    for (uint32_t piece : {499u, 1u, 7u, 65536u}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        // For answers without closeAfter, the server keeps the connection open until the client
        // closes, so the end of the body must come from its framing and not from a close.
        CRawHttpServer server([&c](CConnection& conn) {
            if (!conn.ReadRequest() || !conn.Send(c.answer)) return;
            if (c.closeAfter)
                conn.Close();
            else
                conn.WaitForPeerClose();
        });
        CClient client(server.HostAndPort());
        ASSERT_TRUE(client.Upload("body")) << GetLastError();
        std::vector<uint32_t> counts;
        // ReadAll keeps reading in pieces of `piece` and records each call's count, including the
        // final 0, in `counts`.
        const std::string body = client.ReadAll(piece, &counts);
        EXPECT_TRUE(body == c.expected)
            << "got " << body.size() << " bytes, expected " << c.expected.size();
        // Each read is filled completely unless the body ends first, even when the bytes arrive
        // one chunk byte at a time or compressed. For example, the 20000-byte text in pieces of
        // 499 gives 40 reads of 499, then 40, then 0.
        EXPECT_EQ(counts, PieceCounts(c.expected.size(), piece));
        // After the end every read gives 0 again.
        char byte;
        // Starting at 1 makes sure the call actually writes the count, and does not just leave it
        // untouched.
        uint32_t read = 1;
        EXPECT_TRUE(InternetReadFile(client.request, &byte, 1, &read));
        EXPECT_EQ(read, 0u);
    }
}

// Each instantiated test is named after its case's name.
INSTANTIATE_TEST_SUITE_P(Answers, AnswerTest, ::testing::ValuesIn(AnswerCases()),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(InternetTest, ReadOfZeroBytesTakesNothing) {
    CRawHttpServer server(Answering(Answer("abc")));
    CClient client(server.HostAndPort());
    ASSERT_TRUE(client.Upload(""));
    uint32_t read = 5;
    // The count starts at 5 so that the check proves it was set to 0. The read that follows proves
    // that nothing was taken from the body.
    EXPECT_TRUE(InternetReadFile(client.request, nullptr, 0, &read));
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(client.ReadAll(499), "abc");
}

TEST_F(InternetTest, SlowAnswerWithinTheDeadlineFillsTheRead) {
    // 70 bytes, one every 10 ms: each gap is short, and the whole answer arrives within the
    // receive time-out of the request.
    const std::string answer = Answer("abcdefghijklmnopqrstuvwxyz0123");
    CRawHttpServer server([&answer](CConnection& conn) {
        // The script sends only after the whole request has been read, and then holds the
        // connection open, so the body's end comes from its length.
        if (conn.ReadRequest() && conn.SendSlowly(answer, milliseconds(10)))
            conn.WaitForPeerClose();
    });
    CClient client(server.HostAndPort(), 0, 1);
    const uint32_t timeoutMs = 5000;
    ASSERT_TRUE(InternetSetOptionA(client.request, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeoutMs,
                                   sizeof timeoutMs));
    const auto start = Clock::now();
    ASSERT_TRUE(client.Upload("x")) << GetLastError();
    // The events are cleared after the upload, so only events from the read below are examined.
    g_events.clear();
    char buffer[500];
    uint32_t read = 0;
    // The buffer asks for 499 bytes but the body has 30. The read must wait through the slow
    // arrivals until the body is complete, and not return after the first bytes.
    ASSERT_TRUE(InternetReadFile(client.request, buffer, 499, &read)) << GetLastError();
    EXPECT_EQ(std::string(buffer, read), "abcdefghijklmnopqrstuvwxyz0123");
    // The 30 body bytes alone take about 30 × 10 ms = 300 ms to arrive, so a shorter read would
    // mean it returned early.
    EXPECT_GT(MillisecondsSince(start), 300);
    // Each receive from the network is reported, and the bytes they report add up.
    uint32_t received = 0;
    int receives = 0;
    // Each RECEIVING_RESPONSE must be followed at once by a RESPONSE_RECEIVED, whose number
    // carries the bytes taken in that receive.
    for (std::size_t i = 0; i < g_events.size(); ++i) {
        if (g_events[i].status == INTERNET_STATUS_RECEIVING_RESPONSE) {
            ++receives;
            ASSERT_LT(i + 1, g_events.size());
            EXPECT_EQ(g_events[i + 1].status, INTERNET_STATUS_RESPONSE_RECEIVED);
            received += g_events[i + 1].number;
        }
    }
    EXPECT_GT(receives, 1);
    // The sum equals the body's 30 bytes because the events from before the read were cleared.
    EXPECT_EQ(received, 30u);
}

// The numbers of a pattern that is cheap to check at any offset.
char PatternByte(uint64_t i) {
    // Each byte depends on its offset alone, so the server can produce any slice and the client
    // can check any read without either holding the whole answer.
    return static_cast<char>((i * 131 + (i >> 13)) & 0xff);
}

TEST_F(InternetTest, LargeAnswerIsReadThroughPieceByPiece) {
    constexpr uint64_t kSize = 50ull * 1000 * 1000;
    CRawHttpServer server([](CConnection& conn) {
        if (!conn.ReadRequest() ||
            !conn.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n"))
            return;
        std::string slice(1 << 20, '\0');
        for (uint64_t at = 0; at < kSize; at += slice.size()) {
            // Only the last slice shrinks: 50,000,000 bytes are 47 full slices of 1,048,576 and a
            // last one of 716,928.
            slice.resize(std::min<uint64_t>(slice.size(), kSize - at));
            for (std::size_t i = 0; i < slice.size(); ++i) slice[i] = PatternByte(at + i);
            if (!conn.Send(slice)) return;
        }
        conn.WaitForPeerClose();
    });
    CClient client(server.HostAndPort());
    client.AllowLongAnswer();
    ASSERT_TRUE(client.Upload("x"));
    std::string buffer(65536, '\0');
    uint64_t total = 0;
    uint64_t wrong = 0;
    for (;;) {
        uint32_t read = 0;
        ASSERT_TRUE(InternetReadFile(client.request, buffer.data(), 65536, &read))
            << GetLastError();
        if (read == 0) break;
        // Every read but the last must be full: 762 reads of 65536 make 49,938,432 bytes, and the
        // last read takes the remaining 61,568.
        ASSERT_TRUE(read == 65536 || total + read == kSize) << read << " at " << total;
        // Mismatches are counted instead of asserted one by one, so a corrupted stretch fails the
        // test once and not millions of times.
        for (uint32_t i = 0; i < read; ++i) wrong += buffer[i] != PatternByte(total + i);
        total += read;
    }
    EXPECT_EQ(total, kSize);
    EXPECT_EQ(wrong, 0u);
}

TEST_F(InternetTest, LargeGzipAnswerIsDecodedAsItStreams) {
    constexpr uint64_t kSize = 20ull * 1000 * 1000;
    CRawHttpServer server([](CConnection& conn) {
        if (!conn.ReadRequest() || !conn.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                                              "Content-Encoding: gzip\r\n\r\n"))
            return;
        z_stream z{};
        // The window bits of 15 + 16 make zlib write a gzip wrapper. Level 1 keeps compressing 20
        // MB quick.
        deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
        std::string in(1 << 16, '\0');
        std::string out(1 << 17, '\0');
        bool ok = true;
        for (uint64_t at = 0; ok && at <= kSize; at += in.size()) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<uint64_t>(in.size(), kSize - at));
            for (std::size_t i = 0; i < n; ++i) in[i] = PatternByte(at + i);
            z.next_in = reinterpret_cast<Bytef*>(in.data());
            z.avail_in = static_cast<uInt>(n);
            // The block that reaches kSize is deflated with Z_FINISH, and the loop breaks after
            // it, so the stream gets exactly one finishing block.
            const int flush = at + n == kSize ? Z_FINISH : Z_NO_FLUSH;
            // Deflate is called again while it fills the whole output buffer, because more
            // compressed output may still be pending. Each nonempty output goes out as its own
            // chunk, so chunk boundaries fall at arbitrary places in the gzip stream.
            do {
                z.next_out = reinterpret_cast<Bytef*>(out.data());
                z.avail_out = static_cast<uInt>(out.size());
                deflate(&z, flush);
                const std::size_t produced = out.size() - z.avail_out;
                if (produced > 0)
                    ok = conn.Send(Hex(produced) + "\r\n" + out.substr(0, produced) + "\r\n");
            } while (ok && z.avail_out == 0);
            if (flush == Z_FINISH) break;
        }
        deflateEnd(&z);
        // The zero chunk goes out only after every compressed chunk was sent.
        if (ok && conn.Send("0\r\n\r\n")) conn.WaitForPeerClose();
    });
    CClient client(server.HostAndPort());
    client.AllowLongAnswer();
    ASSERT_TRUE(client.Upload("x"));
    std::string buffer(10000, '\0');
    uint64_t total = 0;
    uint64_t wrong = 0;
    for (;;) {
        uint32_t read = 0;
        ASSERT_TRUE(InternetReadFile(client.request, buffer.data(), 10000, &read))
            << GetLastError();
        if (read == 0) break;
        // Unlike the plain large answer, the size of each read is not checked here, only the
        // decoded bytes and their total.
        for (uint32_t i = 0; i < read; ++i) wrong += buffer[i] != PatternByte(total + i);
        total += read;
    }
    EXPECT_EQ(total, kSize);
    EXPECT_EQ(wrong, 0u);
}

TEST_F(InternetTest, EightInterimAnswersAreSkipped) {
    std::string interim;
    // Eight 100 Continue heads come before the final answer. All of them must be passed over, so
    // only the final body is read.
    for (int i = 0; i < 8; ++i) interim += "HTTP/1.1 100 Continue\r\n\r\n";
    CRawHttpServer server(Answering(interim + Answer("final")));
    CClient client(server.HostAndPort());
    ASSERT_TRUE(client.Upload("x")) << GetLastError();
    EXPECT_EQ(client.ReadAll(499), "final");
}

}  // namespace
