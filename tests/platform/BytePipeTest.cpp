/*
 * Tests a bounded byte pipe between threads: Push waits while the pipe lacks room, and Take waits
 * up to a timeout and reports data, an empty wait or a close once drained.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/BytePipe.h"

namespace {

using namespace std::chrono_literals;

// Drains the pipe until it reports closed; empty timeouts just loop again, so only Close ends it.
std::string TakeAll(CBytePipe& pipe) {
    std::string all;
    std::vector<std::string> pieces;
    for (;;) {
        const CBytePipe::Pop got = pipe.Take(pieces, 1000ms);
        if (got == CBytePipe::Pop::kClosed) return all;
        if (got == CBytePipe::Pop::kData)
            for (const std::string& piece : pieces) all += piece;
    }
}

TEST(BytePipe, BytesArriveInOrderAcrossThreads) {
    CBytePipe pipe(1000);  // far less than what goes through: the writer waits often
    std::string sent;
    for (int i = 0; i < 5000; ++i) sent += std::to_string(i) + ",";
    std::thread writer([&] {
        // Pushes 7 bytes at a time; the last push takes whatever remains, for example 3 bytes.
        for (std::size_t at = 0; at < sent.size(); at += 7)
            pipe.Push(sent.data() + at, std::min<std::size_t>(7, sent.size() - at));
        pipe.Close();
    });
    EXPECT_EQ(TakeAll(pipe), sent);
    writer.join();
}

TEST(BytePipe, AFullPipeHoldsTheWriterUntilTheReaderTakes) {
    CBytePipe pipe(4);
    std::atomic<int> pushed{0};
    std::thread writer([&] {
        for (int i = 0; i < 3; ++i) {
            pipe.Push("abcd", 4);
            ++pushed;
        }
    });
    // A capacity of 4 fits exactly one "abcd", so after this pause only the first push has
    // returned.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(pushed.load(), 1);  // the second piece waits for room
    std::vector<std::string> pieces;
    ASSERT_EQ(pipe.Take(pieces, 1000ms), CBytePipe::Pop::kData);
    EXPECT_EQ(pieces, std::vector<std::string>{"abcd"});
    // Each take makes room for one more waiting push, so three takes let all three pushes finish.
    ASSERT_EQ(pipe.Take(pieces, 1000ms), CBytePipe::Pop::kData);
    ASSERT_EQ(pipe.Take(pieces, 1000ms), CBytePipe::Pop::kData);
    writer.join();
    EXPECT_EQ(pushed.load(), 3);
}

TEST(BytePipe, TakeSaysEmptyThenClosed) {
    CBytePipe pipe(100);
    std::vector<std::string> pieces{"left alone"};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pipe.Take(pieces, 50ms), CBytePipe::Pop::kEmpty);
    // An empty pipe makes Take wait the whole timeout before reporting kEmpty.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_EQ(pieces, std::vector<std::string>{"left alone"});
    pipe.Push("x", 1);
    pipe.Close();
    EXPECT_EQ(pipe.Take(pieces, 50ms), CBytePipe::Pop::kData);  // what came before the close
    EXPECT_EQ(pipe.Take(pieces, 50ms), CBytePipe::Pop::kClosed);
}

}  // namespace
