// Answers that fail: every broken, cut-off, reset or silent answer gives its last-error number
// within the time-out, and the whole answer must arrive within the receive time-out.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "InternetTestSupport.h"
#include "support/Compress.h"

namespace {

// The test sets this after HttpEndRequestA succeeds. ResetsInTheBody waits for it, so that its
// reset arrives after the head has been parsed and the failure shows up in a read rather than in
// End.
std::atomic<bool> g_clientHasHead;

// The call that must fail: HttpEndRequestA or InternetReadFile.
enum class Step { End, Read };

// The server's behaviour after it reads the request, and the call that must then fail, with its
// error.
struct FailureCase {
    const char* name;
    std::function<void(CConnection&)> afterRequest;  // what the server does then
    Step failingStep;
    uint32_t error;
    // The size of each InternetReadFile request in the Read cases.
    uint32_t piece = 499;
    // The number of reads of exactly `piece` bytes that must succeed before the failing read.
    std::size_t goodReads = 0;  // reads that succeed before the failing one
    // When true, the failure must take at least the short time-out.
    bool waitsForTimeout = false;
};

std::vector<FailureCase> FailureCases() {
    // Compressed once and captured by value in the two gzip cases.
    const std::string gz = Gzip(MakeText(5000));
    return {
        {"GarbageInsteadOfAnAnswer",
         [](CConnection& c) {
             // The text is not an HTTP status line.
             c.Send("SSH-2.0-OpenSSH_9.2\r\n\r\n");
             c.WaitForPeerClose();
         },
         Step::End, ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"BadStatusCode",
         [](CConnection& c) {
             c.Send("HTTP/1.1 2x0 OK\r\n\r\n");
             c.WaitForPeerClose();
         },
         Step::End, ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"ConflictingLengths",
         [](CConnection& c) {
             // Two Content-Length fields with different values conflict, and the answer is refused
             // even though five body bytes arrive.
             c.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello");
             c.WaitForPeerClose();
         },
         Step::End, ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"HeadLargerThanTheLimit",
         [](CConnection& c) {
             // A head of more than 70000 bytes, ended properly.
             c.Send("HTTP/1.1 200 OK\r\nX-Fill: " + std::string(70000, 'a') + "\r\n\r\n");
             c.WaitForPeerClose();
         },
         Step::End, ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"NeverAnswers", [](CConnection& c) { c.WaitForPeerClose(); }, Step::End,
         ERROR_INTERNET_TIMEOUT, 499, 0, true},
        {"HeadStopsHalfway",
         [](CConnection& c) {
             // Unlike ClosesInTheHead, the connection stays open. The cut head therefore ends in a
             // time-out, not an abort.
             c.Send("HTTP/1.1 200 OK\r\nContent-");
             c.WaitForPeerClose();
         },
         Step::End, ERROR_INTERNET_TIMEOUT, 499, 0, true},
        {"ClosesWithoutAnswer", [](CConnection& c) { c.Close(); }, Step::End,
         ERROR_INTERNET_CONNECTION_ABORTED},
        {"ClosesInTheHead",
         [](CConnection& c) {
             c.Send("HTTP/1.1 200 OK\r\n");
             c.Close();
         },
         Step::End, ERROR_INTERNET_CONNECTION_ABORTED},
        {"ResetsWithoutAnswer", [](CConnection& c) { c.Reset(); }, Step::End,
         ERROR_INTERNET_CONNECTION_RESET},
        // An orderly close (FIN) before the announced length is a connection aborted by the
        // peer, not a reset: the server finished its side without an error.
        {"ClosesInTheBody",
         [](CConnection& c) {
             c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(300, 'p'));
             c.Close();
         },
         Step::Read, ERROR_INTERNET_CONNECTION_ABORTED},
        {"ClosesInTheBodyAfterWholePieces",
         [](CConnection& c) {
             // With pieces of 100, the 300 body bytes fill exactly three good reads (3 x 100 =
             // 300). The fourth read meets the close.
             c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(300, 'p'));
             c.Close();
         },
         Step::Read, ERROR_INTERNET_CONNECTION_ABORTED, 100, 3},
        {"ClosesInAChunk",
         [](CConnection& c) {
             // The chunk announces 5 bytes, but only 3 arrive before the close.
             c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel");
             c.Close();
         },
         Step::Read, ERROR_INTERNET_CONNECTION_ABORTED},
        {"ResetsInTheBody",
         [](CConnection& c) {
             // Each step runs only if the one before it succeeded. The 300 bytes are sent after
             // the client has the head, and then the connection is reset.
             if (c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n") &&
                 c.WaitFor(g_clientHasHead) && c.Send(std::string(300, 'p')))
                 c.Reset();
         },
         Step::Read, ERROR_INTERNET_CONNECTION_RESET},
        {"StallsInTheBody",
         [](CConnection& c) {
             c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(300, 'p'));
             c.WaitForPeerClose();
         },
         Step::Read, ERROR_INTERNET_TIMEOUT, 499, 0, true},
        {"BrokenChunkFraming",
         [](CConnection& c) {
             // "ZZ" is not a hex chunk size, so the framing fails on the first read.
             c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\nabc\r\n0\r\n\r\n");
             c.WaitForPeerClose();
         },
         Step::Read, ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"NotGzipAtAll",
         [](CConnection& c) {
             c.Send(Answer("this was never compressed", "Content-Encoding: gzip\r\n"));
             c.WaitForPeerClose();
         },
         Step::Read, ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"GzipCutShort",
         [gz](CConnection& c) {
             // Only the first half of the gzip stream is sent, as a complete answer whose length
             // is correct for that half.
             c.Send(Answer(gz.substr(0, gz.size() / 2), "Content-Encoding: gzip\r\n"));
             c.WaitForPeerClose();
         },
         // One piece larger than the whole text: the read that meets the cut fails.
         Step::Read, ERROR_HTTP_INVALID_SERVER_RESPONSE, 65536},
        {"GzipWithCorruptData",
         [gz](CConnection& c) {
             std::string bad = gz;
             // Inverts bytes 20 to 59 of the gzip stream, corrupting the compressed data.
             for (std::size_t i = 20; i < 60; ++i) bad[i] = static_cast<char>(~bad[i]);
             c.Send(Answer(bad, "Content-Encoding: gzip\r\n"));
             c.WaitForPeerClose();
         },
         Step::Read, ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"DeflateWithTrailingBytes",
         [](CConnection& c) {
             // Four extra bytes follow a complete deflate stream.
             c.Send(Answer(Compress("short", 15) + "junk", "Content-Encoding: deflate\r\n"));
             c.WaitForPeerClose();
         },
         Step::Read, ERROR_HTTP_INVALID_SERVER_RESPONSE},
    };
}

class FailureTest : public ::testing::TestWithParam<FailureCase> {};

// Sends a four-byte body and then times only the step that is meant to fail, from HttpEndRequestA
// on.
TEST_P(FailureTest, FailingCallGivesItsNumberWithinTheTimeOut) {
    const FailureCase& c = GetParam();
    // Reset before the server starts, so ResetsInTheBody cannot see the previous case's true.
    g_clientHasHead = false;
    CRawHttpServer server([&c](CConnection& conn) {
        if (conn.ReadRequest()) c.afterRequest(conn);
    });
    CClient client(server.HostAndPort());
    client.AddHeaders(CClient::UploadHeaders(4));
    ASSERT_TRUE(client.SendRequest(4));
    ASSERT_TRUE(client.WriteBody("body", 1460));

    const auto start = Clock::now();
    const bool ended = HttpEndRequestA(client.request, nullptr, 0, 0);
    // The error is saved at once, because the calls and assertions that follow may overwrite the
    // last error.
    const uint32_t endError = GetLastError();
    if (c.failingStep == Step::End) {
        ASSERT_FALSE(ended);
        EXPECT_EQ(endError, c.error);
        // The request is over: it takes no reads.
        char byte;
        // The value 7 is a sentinel. The check below proves that a read refused after a failed End
        // still sets read to 0.
        uint32_t read = 7;
        EXPECT_FALSE(InternetReadFile(client.request, &byte, 1, &read));
        EXPECT_EQ(read, 0u);
    } else {
        ASSERT_TRUE(ended) << endError;
        // Releases ResetsInTheBody's server to send its body and reset.
        g_clientHasHead = true;
        std::string buffer(c.piece, '\0');
        uint32_t read = 0;
        for (std::size_t i = 0; i < c.goodReads; ++i) {
            ASSERT_TRUE(InternetReadFile(client.request, buffer.data(), c.piece, &read));
            EXPECT_EQ(read, c.piece);
        }
        read = 7;
        // The failing read must report 0 bytes, even when some body bytes did arrive before it.
        EXPECT_FALSE(InternetReadFile(client.request, buffer.data(), c.piece, &read));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(read, 0u);
    }
    const long long elapsed = MillisecondsSince(start);
    if (c.waitsForTimeout) {
        EXPECT_GE(elapsed, static_cast<long long>(kShortTimeoutMs) - 20);
    }
    EXPECT_LT(elapsed, 5000);
}

INSTANTIATE_TEST_SUITE_P(Failures, FailureTest, ::testing::ValuesIn(FailureCases()),
                         [](const auto& test) { return std::string(test.param.name); });

// Servers that keep sending, each gap well within one receive time-out, but never finish
// the answer in time: the answer's deadline ends them as a silent server is ended.
struct DeadlineCase {
    // Each case sends data often enough never to go silent for a whole time-out, yet it still has
    // to fail.
    const char* name;
    std::function<void(CConnection&)> afterRequest;
    Step failingStep;
    uint32_t error;
};

std::vector<DeadlineCase> DeadlineCases() {
    // Announces a 1000-byte body, which the body case then sends slowly.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    return {
        {"HeadOneByteAtATime",
         [head](CConnection& c) {
             // Sends the head, and then more, at 40 ms per step, so the head never finishes
             // arriving within the time-out.
             if (c.SendSlowly(head + std::string(1000, 'h'), milliseconds(40)))
                 c.WaitForPeerClose();
         },
         Step::End, ERROR_INTERNET_TIMEOUT},
        {"BodyOneByteAtATime",
         [head](CConnection& c) {
             // The head arrives at once. The body trickles, so the read waiting for it has to fail
             // at the deadline.
             if (c.Send(head) && c.SendSlowly(std::string(1000, 'b'), milliseconds(40)))
                 c.WaitForPeerClose();
         },
         Step::Read, ERROR_INTERNET_TIMEOUT},
        {"InterimAnswersWithoutEnd",
         [](CConnection& c) {
             // Keeps sending interim answers every 60 ms until a send or a pause fails, without
             // ever sending a final answer.
             while (c.Send("HTTP/1.1 100 Continue\r\n\r\n") && c.Pause(milliseconds(60))) {
             }
         },
         Step::End, ERROR_INTERNET_TIMEOUT},
        {"NineInterimAnswersAtOnce",
         [](CConnection& c) {
             std::string interim;
             // Nine interim answers before the final one are refused as an invalid answer, not
             // waited through.
             for (int i = 0; i < 9; ++i) interim += "HTTP/1.1 100 Continue\r\n\r\n";
             if (c.Send(interim + Answer("late"))) c.WaitForPeerClose();
         },
         Step::End, ERROR_HTTP_INVALID_SERVER_RESPONSE},
    };
}

class DeadlineTest : public ::testing::TestWithParam<DeadlineCase> {};

// Measures from HttpEndRequestA, so the bounds below apply to the whole answer and not to each
// gap.
TEST_P(DeadlineTest, TheWholeAnswerMustArriveWithinTheReceiveTimeOut) {
    const DeadlineCase& c = GetParam();
    CRawHttpServer server([&c](CConnection& conn) {
        if (conn.ReadRequest()) c.afterRequest(conn);
    });
    CClient client(server.HostAndPort());
    client.AddHeaders(CClient::UploadHeaders(4));
    ASSERT_TRUE(client.SendRequest(4));
    ASSERT_TRUE(client.WriteBody("body", 1460));
    const auto start = Clock::now();
    const bool ended = HttpEndRequestA(client.request, nullptr, 0, 0);
    if (c.failingStep == Step::End) {
        ASSERT_FALSE(ended);
        EXPECT_EQ(GetLastError(), c.error);
    } else {
        ASSERT_TRUE(ended) << GetLastError();
        std::string buffer(2000, '\0');
        uint32_t read = 7;
        EXPECT_FALSE(InternetReadFile(client.request, buffer.data(), 2000, &read));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(read, 0u);
    }
    const long long elapsed = MillisecondsSince(start);
    // Only time-outs have a lower bound. NineInterimAnswersAtOnce fails as soon as the interim
    // answers are read.
    if (c.error == ERROR_INTERNET_TIMEOUT) {
        EXPECT_GE(elapsed, static_cast<long long>(kShortTimeoutMs) - 20);
    }
    // The deadline counts from the end of the body, not from each byte.
    EXPECT_LT(elapsed, static_cast<long long>(kShortTimeoutMs) + 250);
}

INSTANTIATE_TEST_SUITE_P(Deadlines, DeadlineTest, ::testing::ValuesIn(DeadlineCases()),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
