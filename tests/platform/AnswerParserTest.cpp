// The answer parser on its own: answers received in pieces of every size and cut at every
// offset give the same head and body; every broken answer gives its error; what it holds
// stays bounded.

#include "platform/internet/AnswerParser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/Internet.h"

namespace {

using internet::CAnswerParser;

// The network as the parser sees it: `bytes`, each receive ending at the next cut (and at
// most the size asked), then the server's close, or `endError` in place of the close.
struct Network {
    // The whole answer, head and body, exactly as the server sends it.
    std::string bytes;
    // Given the offset handed out so far, nextCut returns the offset where the current receive
    // must stop.
    std::function<std::size_t(std::size_t at)> nextCut;
    // What a receive returns once every byte has been handed out. 0 stands for the server closing
    // the connection: a receive of 0 bytes with no error.
    uint32_t endError = 0;
    // How many bytes the parser has taken so far. Tests read it to see how far the parser read
    // before stopping.
    std::size_t at = 0;
    // The largest buffer size the parser ever asked for, which tests use to check that each
    // receive stays bounded.
    std::size_t largestAsk = 0;

    // The returned callable captures this Network, so the Network must outlive every use of it.
    CAnswerParser::Receive Receive() {
        return [this](char* data, std::size_t size, std::size_t& received) -> uint32_t {
            largestAsk = std::max(largestAsk, size);
            // max(..., at + 1) makes each receive carry at least one byte while bytes remain, so 0
            // bytes means only the end. With CutAt(5) at offset 5 the cut is SIZE_MAX, and the
            // rest is limited only by the asked size.
            const std::size_t cut = std::max(nextCut(at), at + 1);
            // Three limits apply: the parser's buffer, the bytes left, and the distance to the
            // cut. For example, with 43 bytes, at = 10, Steps(7) and an ask of 499, the cut is 17
            // and the receive gives 7 bytes.
            received = std::min({size, bytes.size() - at, cut - at});
            std::copy_n(bytes.data() + at, received, data);
            at += received;
            return received == 0 ? endError : 0;
        };
    }
};

// Every receive stops at most `step` bytes after the previous one.
std::function<std::size_t(std::size_t)> Steps(std::size_t step) {
    return [step](std::size_t at) { return at + step; };
}

// The first receive ends exactly at `offset`. After that there is no cut, so each later receive is
// limited only by the parser's ask and what is left. For example, offset 10 gives bytes 0–9, then
// the rest.
std::function<std::size_t(std::size_t)> CutAt(std::size_t offset) {
    return [offset](std::size_t at) { return at < offset ? offset : SIZE_MAX; };
}

// `status` and `encoding` stay 0 and empty when reading the head fails.
struct Result {
    uint32_t error = 0;
    unsigned status = 0;
    std::string encoding;
    std::string body;
};

// Reads the head and then the body to its end in pieces of `piece`.
Result ReadAnswer(Network& network, std::size_t piece) {
    Result r;
    CAnswerParser parser;
    const auto receive = network.Receive();
    // The parser reports how many bytes the head took. That can be less than `network.at`, because
    // bytes of the body may arrive in the same receive as the end of the head.
    uint64_t headBytes = 0;
    if ((r.error = parser.ReadHead(receive, headBytes)) != 0) return r;
    EXPECT_GT(headBytes, 0u);
    EXPECT_LE(headBytes, network.at);
    r.status = parser.Status();
    r.encoding = parser.ContentEncoding();
    std::string buffer(piece, '\0');
    for (;;) {
        // 99 is larger than the 1- and 4-byte reads, so the EXPECT_LE below catches a ReadBody
        // that returns without setting `produced`.
        std::size_t produced = 99;
        if ((r.error = parser.ReadBody(receive, buffer.data(), piece, produced)) != 0) return r;
        EXPECT_LE(produced, piece);
        // `produced` == 0 with no error marks the end of the body.
        if (produced == 0) return r;
        r.body.append(buffer, 0, produced);
    }
}

struct AnswerCase {
    const char* name;
    std::string answer;
    unsigned status;
    std::string encoding;
    std::string body;
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

// Cases: a body framed by Content-Length; chunked bodies, also with chunk extensions and a
// trailer; a body that runs until the close; 1xx interim answers that are skipped; a 204 with no
// body; and a Content-Encoding that is reported with its blanks trimmed ("  gzip " gives "gzip")
// while the body bytes come back undecoded.
std::vector<AnswerCase> AnswerCases() {
    return {
        {"ContentLength", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "", "hello"},
        {"Chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n1\r\nd\r\n0\r\n\r\n",
         200, "", "abcd"},
        {"ChunkExtensionsAndTrailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;name=value\r\nabc\r\n"
         "2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n",
         200, "", "abcde"},
        {"UntilClose", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nto the end", 200, "",
         "to the end"},
        {"InterimAnswersSkipped",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
         "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
         201, "", "ok"},
        {"NoContent", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", ""},
        {"EncodingReportedBodyLeftAsItIs",
         "HTTP/1.1 500 Oops\r\nContent-Encoding:  gzip \r\nContent-Length: 3\r\n\r\n\x1f\x8b\x08",
         500, "gzip", "\x1f\x8b\x08"},
    };
}

class AnswerParserTest : public ::testing::TestWithParam<AnswerCase> {};

// Every case is read in every step size and with a cut at every single offset, each with three
// read sizes. The 43-byte ContentLength answer gives 5 + 42 ways × 3 read sizes = 141 runs.
TEST_P(AnswerParserTest, SameAnswerForEveryWayItArrives) {
    const AnswerCase& c = GetParam();
    std::vector<std::pair<std::string, std::function<std::size_t(std::size_t)>>> ways;
    // Steps of 65536 hand over each of these answers in one receive. Steps of 1 hand it over one
    // byte at a time.
    for (std::size_t step : {1u, 2u, 3u, 7u, 65536u})
        ways.emplace_back("steps of " + std::to_string(step), Steps(step));
    for (std::size_t offset = 1; offset < c.answer.size(); ++offset)
        ways.emplace_back("cut at " + std::to_string(offset), CutAt(offset));
    for (const auto& [way, cuts] : ways) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{4}, std::size_t{499}}) {
            SCOPED_TRACE(way + ", reads of " + std::to_string(piece));
            // Each run gets a new Network, because the Network's offset only moves forward.
            Network network{c.answer, cuts};
            const Result r = ReadAnswer(network, piece);
            EXPECT_EQ(r.error, 0u);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.encoding, c.encoding);
            EXPECT_EQ(r.body, c.body);
        }
    }
}

// The third argument names each instance after its case, e.g.
// Answers/AnswerParserTest.SameAnswerForEveryWayItArrives/Chunked.
INSTANTIATE_TEST_SUITE_P(Answers, AnswerParserTest, ::testing::ValuesIn(AnswerCases()),
                         [](const auto& test) { return std::string(test.param.name); });

struct FaultCase {
    const char* name;
    std::string answer;
    uint32_t endError;  // what the network gives after the bytes (0: the server closes)
    // The first nonzero code from ReadHead or ReadBody. A close before a Content-Length or a chunk
    // is complete gives ERROR_INTERNET_CONNECTION_ABORTED, unlike UntilClose, where the close ends
    // the body.
    uint32_t error;
};

TEST(AnswerParserFaultTest, EachBrokenAnswerGivesItsError) {
    const std::vector<FaultCase> cases = {
        {"Garbage", "SSH-2.0-OpenSSH_9.2\r\n\r\n", 0, ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"BadStatusCode", "HTTP/1.1 2x0 OK\r\n\r\n", 0, ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"ConflictingLengths",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", 0,
         ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"HeadOverTheLimit", "HTTP/1.1 200 OK\r\nX-Fill: " + std::string(70000, 'a') + "\r\n\r\n",
         0, ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"ClosesWithoutAnswer", "", 0, ERROR_INTERNET_CONNECTION_ABORTED},
        {"ClosesInTheHead", "HTTP/1.1 200 OK\r\n", 0, ERROR_INTERNET_CONNECTION_ABORTED},
        {"ClosesInTheBody", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", 0,
         ERROR_INTERNET_CONNECTION_ABORTED},
        {"ClosesInAChunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", 0,
         ERROR_INTERNET_CONNECTION_ABORTED},
        {"BrokenChunkFraming",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\nabc\r\n0\r\n\r\n", 0,
         ERROR_HTTP_INVALID_SERVER_RESPONSE},
        // The network's own failures pass through as they are, in the head and in the body.
        {"TimeOutInTheHead", "HTTP/1.1 200 OK\r\nContent-", ERROR_INTERNET_TIMEOUT,
         ERROR_INTERNET_TIMEOUT},
        {"ResetInTheBody", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello",
         ERROR_INTERNET_CONNECTION_RESET, ERROR_INTERNET_CONNECTION_RESET},
    };
    for (const FaultCase& c : cases) {
        // Each fault is read one byte at a time and all at once, so the error must not depend on
        // how the bytes arrive.
        for (std::size_t step : {std::size_t{1}, std::size_t{65536}}) {
            SCOPED_TRACE(std::string(c.name) + ", steps of " + std::to_string(step));
            Network network{c.answer, Steps(step), c.endError};
            EXPECT_EQ(ReadAnswer(network, 499).error, c.error);
        }
    }
}

// The head never ends, and 1 MiB is on offer. The parser must give up after taking at most 128 KiB
// and never ask for more than 64 KiB in one receive.
TEST(AnswerParserFaultTest, EndlessHeadStopsAtTheLimitWithBoundedReceives) {
    // A head that never ends: the parser gives up once it holds more than it may.
    Network network{"HTTP/1.1 200 OK\r\nX-Fill: " + std::string(1 << 20, 'a'), Steps(65536)};
    EXPECT_EQ(ReadAnswer(network, 499).error, ERROR_HTTP_INVALID_SERVER_RESPONSE);
    EXPECT_LE(network.at, 128u * 1024);
    EXPECT_LE(network.largestAsk, 64u * 1024);
}

TEST(AnswerParserFaultTest, LargeBodyIsReceivedInBoundedPieces) {
    // A 3 MiB body. Steps(SIZE_MAX / 2) puts no cut in the way without letting at + step overflow,
    // so each receive is as large as the parser asks. The asks must still stay at or below 64 KiB.
    const std::string body(3 << 20, 'b');
    Network network{
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
        Steps(SIZE_MAX / 2)};
    const Result r = ReadAnswer(network, 65536);
    EXPECT_EQ(r.error, 0u);
    EXPECT_TRUE(r.body == body);
    EXPECT_LE(network.largestAsk, 64u * 1024);
}

TEST(AnswerParserFaultTest, ResetStartsAFreshAnswer) {
    CAnswerParser parser;
    // The body is announced as 4 bytes, but only the head is read. The 2 body bytes that arrived
    // stay unread inside the parser when Reset is called.
    Network first{"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nno", Steps(65536)};
    uint64_t headBytes = 0;
    ASSERT_EQ(parser.ReadHead(first.Receive(), headBytes), 0u);
    EXPECT_EQ(parser.Status(), 404u);
    // The unread rest of the first answer must not leak into the next one.
    parser.Reset();
    // The second answer comes from a separate Network, so any byte of the first answer in the
    // result could only come from the parser itself.
    Network second{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nyes", Steps(65536)};
    ASSERT_EQ(parser.ReadHead(second.Receive(), headBytes), 0u);
    EXPECT_EQ(parser.Status(), 200u);
    // The 8-byte buffer is larger than the 3-byte body, so one ReadBody call returns the whole
    // body.
    char body[8];
    std::size_t produced = 0;
    ASSERT_EQ(parser.ReadBody(second.Receive(), body, sizeof body, produced), 0u);
    EXPECT_EQ(std::string(body, produced), "yes");
}

}  // namespace
