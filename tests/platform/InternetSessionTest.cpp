// Sessions, handles and threads: misuse refused with its number, the last error per thread,
// handles that belong to their session's thread, sessions on several threads at once.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "InternetTestSupport.h"

namespace {

TEST_F(InternetTest, MisuseIsRefusedWithItsNumber) {
    const uint32_t ms = 100;
    const uint32_t zero = 0;
    // Only direct, synchronous sessions are accepted: both a proxy type and the async flag are
    // refused with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(InternetOpenA("a", INTERNET_OPEN_TYPE_PROXY, "proxy:8080", nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(InternetOpenA("a", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, INTERNET_FLAG_ASYNC),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    HINTERNET session = InternetOpenA("a", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    // These handles give the cases below a valid session, connection and request to misuse.
    HINTERNET connect =
        InternetConnectA(session, "127.0.0.1", 0, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    HINTERNET request = HttpOpenRequestA(connect, "POST", "/", nullptr, nullptr, nullptr, 0, 0);
    ASSERT_NE(request, nullptr);
    char buffer[4];
    uint32_t count = 0;

    // `call` returns true when the misused function reports success, and `error` is the last error
    // it must leave on failure.
    struct Case {
        const char* what;
        std::function<bool()> call;
        uint32_t error;
    };
    const std::vector<Case> cases = {
        {"connect on no session",
         [] { return InternetConnectA(nullptr, "h", 0, nullptr, nullptr, 3, 0, 0) != nullptr; },
         ERROR_INVALID_HANDLE},
        {"connect on a request",
         [&] { return InternetConnectA(request, "h", 0, nullptr, nullptr, 3, 0, 0) != nullptr; },
         ERROR_INVALID_HANDLE},
        {"request on a session",
         [&] {
             return HttpOpenRequestA(session, "GET", "/", nullptr, nullptr, nullptr, 0, 0) !=
                    nullptr;
         },
         ERROR_INVALID_HANDLE},
        {"verb with a blank",
         [&] {
             // A verb or object with a blank, or an object with a line end, would break the
             // request line, so each is refused before anything is sent.
             return HttpOpenRequestA(connect, "PO ST", "/", nullptr, nullptr, nullptr, 0, 0) !=
                    nullptr;
         },
         ERROR_INVALID_PARAMETER},
        {"object with a blank",
         [&] {
             return HttpOpenRequestA(connect, "GET", "/a b", nullptr, nullptr, nullptr, 0, 0) !=
                    nullptr;
         },
         ERROR_INVALID_PARAMETER},
        {"object with a line end",
         [&] {
             return HttpOpenRequestA(connect, "GET", "/a\r\nX: y", nullptr, nullptr, nullptr, 0,
                                     0) != nullptr;
         },
         ERROR_INVALID_PARAMETER},
        {"headers on a connection",
         [&] { return HttpAddRequestHeadersA(connect, "A: b", UINT32_MAX, HTTP_ADDREQ_FLAG_ADD); },
         ERROR_INVALID_HANDLE},
        {"write before send", [&] { return InternetWriteFile(request, "x", 1, &count); },
         ERROR_INTERNET_INCORRECT_HANDLE_STATE},
        {"write without count", [&] { return InternetWriteFile(request, "x", 1, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"end before send", [&] { return HttpEndRequestA(request, nullptr, 0, 0); },
         ERROR_INTERNET_INCORRECT_HANDLE_STATE},
        {"read before end", [&] { return InternetReadFile(request, buffer, 4, &count); },
         ERROR_INTERNET_INCORRECT_HANDLE_STATE},
        {"read into nothing", [&] { return InternetReadFile(request, nullptr, 4, &count); },
         ERROR_INVALID_PARAMETER},
        {"send with a chain of buffers",
         [&] {
             // A buffer chain is refused: setting `Next` on the first buffer is enough to make the
             // call fail.
             INTERNET_BUFFERSA second{};
             INTERNET_BUFFERSA first{};
             first.Next = &second;
             return HttpSendRequestExA(request, &first, nullptr, 0, 0);
         },
         ERROR_INVALID_PARAMETER},
        {"send on a session", [&] { return HttpSendRequestExA(session, nullptr, nullptr, 0, 0); },
         ERROR_INVALID_HANDLE},
        {"callback on no handle",
         [] {
             // A failed InternetSetStatusCallback returns INTERNET_INVALID_STATUS_CALLBACK, not a
             // null callback.
             return InternetSetStatusCallback(nullptr, RecordA) != INTERNET_INVALID_STATUS_CALLBACK;
         },
         ERROR_INVALID_HANDLE},
        {"unknown option", [&] { return InternetSetOptionA(session, 77, &ms, sizeof ms); },
         ERROR_INTERNET_INVALID_OPTION},
        {"option of the wrong size",
         [&] { return InternetSetOptionA(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &ms, 2); },
         ERROR_INVALID_PARAMETER},
        {"time-out of zero",
         [&] {
             // A time-out of zero is refused, and not taken to mean "no time-out".
             return InternetSetOptionA(session, INTERNET_OPTION_SEND_TIMEOUT, &zero, sizeof zero);
         },
         ERROR_INVALID_PARAMETER},
        {"close no handle", [] { return InternetCloseHandle(nullptr); }, ERROR_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        // The last error is cleared before each call, so an error left by an earlier case cannot
        // satisfy the check.
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    // After all the refused calls, a valid option set on the request still succeeds, so the misuse
    // left the request usable.
    EXPECT_TRUE(InternetSetOptionA(request, INTERNET_OPTION_CONNECT_TIMEOUT, &ms, sizeof ms));

    // Closing the session releases the connection and the request with it.
    ASSERT_TRUE(InternetCloseHandle(session));
    // A second close of the session fails, and so does closing the connection or the request.
    for (HINTERNET h : {session, connect, request}) {
        SetLastError(0);
        EXPECT_FALSE(InternetCloseHandle(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

TEST_F(InternetTest, LastErrorIsKeptPerThread) {
    // The new thread sees 0 and not this thread's error, and its own SetLastError does not reach
    // back to this thread.
    SetLastError(ERROR_INTERNET_TIMEOUT);
    uint32_t seenByOther = 1;
    std::thread([&] {
        seenByOther = GetLastError();
        SetLastError(ERROR_ACCESS_DENIED);
    }).join();
    EXPECT_EQ(seenByOther, 0u);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
}

TEST_F(InternetTest, HandlesBelongToTheThreadThatOpenedTheirSession) {
    CRawHttpServer server(Answering(Answer("mine")));
    CClient client(server.HostAndPort());
    // On another thread they are no handles: nothing is closed, sent or changed there.
    std::vector<uint32_t> errors;
    // Every call made on the other thread fails with ERROR_INVALID_HANDLE: two calls on each of
    // the three handles, plus a send and a write, give the eight errors checked below.
    std::thread([&] {
        uint32_t written = 0;
        for (HINTERNET h : {client.session, client.connect, client.request}) {
            SetLastError(0);
            EXPECT_EQ(InternetSetStatusCallback(h, RecordB), INTERNET_INVALID_STATUS_CALLBACK);
            errors.push_back(GetLastError());
            SetLastError(0);
            EXPECT_FALSE(InternetCloseHandle(h));
            errors.push_back(GetLastError());
        }
        SetLastError(0);
        EXPECT_FALSE(HttpSendRequestExA(client.request, nullptr, nullptr, 0, 0));
        errors.push_back(GetLastError());
        SetLastError(0);
        EXPECT_FALSE(InternetWriteFile(client.request, "x", 1, &written));
        errors.push_back(GetLastError());
    }).join();
    EXPECT_EQ(errors, std::vector<uint32_t>(8, ERROR_INVALID_HANDLE));
    // Their own thread still has them whole, with the callback set before.
    EXPECT_EQ(InternetSetStatusCallback(client.session, RecordA), RecordA);
    ASSERT_TRUE(client.Upload("body")) << GetLastError();
    EXPECT_EQ(client.ReadAll(499), "mine");
    // A single connection shows that the send tried on the other thread opened none.
    EXPECT_EQ(server.Connections(), 1);
}

TEST_F(InternetTest, ThreadsRunTheirOwnSessionsAtTheSameTime) {
    // Each server answers only once both requests have arrived, so neither upload can finish
    // before the other has been sent: the two threads must not wait on each other.
    static std::atomic<int> arrived;
    // The counters are static because the scripts capture only their answer text. Both servers
    // share them, and they are reset here because a static keeps its value from any earlier run.
    arrived = 0;
    static std::atomic<bool> bothArrived;
    bothArrived = false;
    auto script = [](std::string answer) {
        return [answer](CConnection& c) {
            if (!c.ReadRequest()) return;
            // The second request to arrive, on either server, releases both servers to answer.
            if (++arrived == 2) bothArrived = true;
            if (c.WaitFor(bothArrived) && c.Send(Answer(answer))) c.WaitForPeerClose();
        };
    };
    CRawHttpServer first(script("first"));
    CRawHttpServer second(script("second"));
    std::string bodies[2];
    std::string answers[2];
    // Each call builds its own client, and so its own session, on the thread it runs on, as
    // handles must be used on their session's thread.
    auto upload = [&](int i, const CRawHttpServer& server) {
        CClient client(server.HostAndPort());
        bodies[i] = MakeBytes(300000, static_cast<uint32_t>(7 + i));
        if (client.Upload(bodies[i])) answers[i] = client.ReadAll(499);
    };
    // std::cref hands the server to the thread by reference, because std::thread would otherwise
    // copy its arguments.
    std::thread other(upload, 1, std::cref(second));
    upload(0, first);
    other.join();
    EXPECT_EQ(answers[0], "first");
    EXPECT_EQ(answers[1], "second");
    ASSERT_EQ(first.Requests().size(), 1u);
    ASSERT_EQ(second.Requests().size(), 1u);
    // Each server received exactly one full request carrying its own thread's body, so the two
    // uploads did not mix.
    EXPECT_TRUE(first.Requests()[0] == UploadHead(300000) + bodies[0]);
    EXPECT_TRUE(second.Requests()[0] == UploadHead(300000) + bodies[1]);
}

}  // namespace
