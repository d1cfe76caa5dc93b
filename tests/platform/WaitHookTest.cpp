#include "platform/WaitHook.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/Internet.h"
#include "support/RawHttpServer.h"

namespace {

TEST(WaitHook, InstalledForAScopeOnTheCallingThreadOnly) {
    RunWaitHook();  // none installed: nothing happens
    std::vector<int> calls;
    {
        CWaitHook outer([&] { calls.push_back(1); });
        RunWaitHook();
        {
            CWaitHook inner([&] { calls.push_back(2); });
            RunWaitHook();
        }
        RunWaitHook();
        // Another thread has none of its own.
        std::thread([] { RunWaitHook(); }).join();
    }
    RunWaitHook();
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 1}));
}

TEST(WaitHook, IsNeverReentered) {
    int depth = 0;
    int deepest = 0;
    CWaitHook hook([&] {
        ++depth;
        deepest = std::max(deepest, depth);
        RunWaitHook();
        --depth;
    });
    RunWaitHook();
    EXPECT_EQ(deepest, 1);
}

// A service that thinks before it answers: the request waits for the answer in slices and
// calls the hook between them, so the window that waits can answer the desktop.
TEST(WaitHook, TheHttpLayerCallsItWhileTheAnswerIsAwaited) {
    CRawHttpServer server([](CRawHttpServer::CConnection& c) {
        if (!c.ReadRequest()) return;
        c.Pause(std::chrono::milliseconds(400));
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\npw");
        c.Close();
    });
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> calls;
    CWaitHook hook([&] { calls.push_back(Clock::now()); });

    HINTERNET session = InternetOpenA("test", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    HINTERNET connect = InternetConnectA(session, server.HostAndPort().c_str(), 0, nullptr, nullptr,
                                         INTERNET_SERVICE_HTTP, 0, 0);
    ASSERT_NE(connect, nullptr);
    HINTERNET request =
        HttpOpenRequestA(connect, "POST", "/pvp.php", nullptr, nullptr, nullptr, 0, 0);
    ASSERT_NE(request, nullptr);
    const std::string head = "Content-Length: 1";
    ASSERT_TRUE(HttpAddRequestHeadersA(request, head.c_str(), static_cast<uint32_t>(head.size()),
                                       HTTP_ADDREQ_FLAG_ADD));
    INTERNET_BUFFERSA buffers{};
    ASSERT_TRUE(HttpSendRequestExA(request, &buffers, nullptr, 0, 0));
    uint32_t written = 0;
    ASSERT_TRUE(InternetWriteFile(request, "x", 1, &written));
    const auto before = Clock::now();
    ASSERT_TRUE(HttpEndRequestA(request, nullptr, 0, 0));
    const auto after = Clock::now();
    char answer[8] = {};
    uint32_t read = 0;
    ASSERT_TRUE(InternetReadFile(request, answer, sizeof answer, &read));
    EXPECT_EQ(std::string(answer, read), "pw");
    InternetCloseHandle(session);

    // The 400 ms of thinking went by in slices of 20 ms with a call after each; a wait in
    // one piece would make none. (Counted, not timed: the machine may be busy.)
    std::size_t during = 0;
    for (auto t : calls) during += t >= before && t <= after;
    EXPECT_GE(during, 3u);
}

}  // namespace
