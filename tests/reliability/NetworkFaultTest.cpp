// Network faults of the upload, end to end through the OK button against a scripted server on
// 127.0.0.1: every fault ends with a box and IDCANCEL in bounded time and keeps the order's
// files byte for byte (compared by hash); the same order then sent to a working service
// completes and arrives exactly once. Each case adds a row to $PV_RELIABILITY_TABLE when set.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Table.h"
#include "dialog/PrintServiceDlg.h"
#include "support/ExportedOrder.h"
#include "support/RawHttpServer.h"

namespace {

using Connection = CRawHttpServer::CConnection;
using Clock = std::chrono::steady_clock;

// Builds a whole answer whose Content-Length is the body's size, e.g. Answer("400 Bad Request",
// "bad") gives a head ending "Content-Length: 3" followed by "bad"; the scripts close the
// connection after sending it.
std::string Answer(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// One case of the parameterized test; its name also becomes the test's name through the generator
// at the end, so each name must be unique and usable as an identifier.
struct NetworkFault {
    const char* name;
    // The server's script; null: nothing listens on the port.
    CRawHttpServer::Script script;
    bool completes;  // the order is placed despite the answer's manner
};

// Only the last two cases complete; every other case must end with a box and is then sent again to
// a working server.
const NetworkFault kFaults[] = {
    {"connection_refused", nullptr, false},
    {"accepts_never_answers",
     [](Connection& c) {
         c.ReadRequest();
         // The 20-second pause is longer than the 15-second bound the test allows, so only the
         // tool's own time-outs can end this case.
         c.Pause(std::chrono::seconds(20));
     },
     false},
    {"never_reads_request", [](Connection& c) { c.Pause(std::chrono::seconds(20)); }, false},
    {"closes_before_answer",
     [](Connection& c) {
         c.ReadRequest();
         c.Close();
     },
     false},
    {"closes_mid_answer_body",
     [](Connection& c) {
         c.ReadRequest();
         // The head promises 100 body bytes but only 4 arrive before the close, so the answer is
         // cut short.
         c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npw-1");
         c.Close();
     },
     false},
    {"resets_after_request",
     [](Connection& c) {
         c.ReadRequest();
         c.Reset();
     },
     false},
    {"resets_mid_answer",
     [](Connection& c) {
         c.ReadRequest();
         // As the case before, but the cut is a reset rather than an orderly close.
         c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npw");
         c.Reset();
     },
     false},
    {"garbage_answer",
     [](Connection& c) {
         c.ReadRequest();
         // No status line at all, so nothing in it can be read as HTTP.
         c.Send("\x01\x02 this is not HTTP\r\n\r\n");
         c.Close();
     },
     false},
    {"broken_chunked_answer",
     [](Connection& c) {
         c.ReadRequest();
         // "zz" is not a hexadecimal chunk size.
         c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\npw\r\n0\r\n\r\n");
         c.Close();
     },
     false},
    {"answers_400",
     [](Connection& c) {
         c.ReadRequest();
         c.Send(Answer("400 Bad Request", "bad"));
         c.Close();
     },
     false},
    {"answers_404",
     [](Connection& c) {
         c.ReadRequest();
         c.Send(Answer("404 Not Found", "none"));
         c.Close();
     },
     false},
    {"answers_500",
     [](Connection& c) {
         c.ReadRequest();
         c.Send(Answer("500 Internal Server Error", "oops"));
         c.Close();
     },
     false},
    {"answers_503",
     [](Connection& c) {
         c.ReadRequest();
         c.Send(Answer("503 Service Unavailable", "later"));
         c.Close();
     },
     false},
    {"answers_huge_body",
     [](Connection& c) {
         c.ReadRequest();
         // 20000000 bytes are promised, sent as up to 19 blocks of 1 MiB and a rest of 20000000 -
         // 19 * 1048576 = 77056 bytes; the loop stops early once a Send fails.
         c.Send("HTTP/1.1 200 OK\r\nContent-Length: 20000000\r\n\r\n");
         const std::string block(1 << 20, 'p');
         for (int i = 0; i < 19 && c.Send(block); ++i) {
         }
         c.Send(std::string(20000000 - 19 * (1 << 20), 'p'));
         c.Close();
     },
     // Far longer than a password: refused after its first 500 bytes.
     false},
    {"answers_byte_by_byte",
     [](Connection& c) {
         c.ReadRequest();
         // The answer is 45 bytes long, so at 20 ms a byte it takes about 0.9 s, well inside the
         // time-outs.
         c.SendSlowly(Answer("200 OK", "pw-slow"), std::chrono::milliseconds(20));
         c.Close();
     },
     true},
    {"answers_chunked",
     [](Connection& c) {
         c.ReadRequest();
         // The two chunks, "pw-" and "1234", join into the password "pw-1234".
         c.Send(
             "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
             "chunked\r\n\r\n3\r\npw-\r\n4\r\n1234\r\n0\r\n\r\n");
         c.Close();
     },
     true},
};

// Picture i of three: 3000 * i bytes of a pattern of its own.
std::vector<std::string> PictureBytes() {
    std::vector<std::string> pictures;
    for (int i = 1; i <= 3; ++i) {
        std::string bytes;
        // Picture i starts at byte value i and steps by 7, so no two pictures share their bytes,
        // and the later search finds each one on its own.
        for (int k = 0; k < 3000 * i; ++k) bytes += static_cast<char>((k * 7 + i) & 0xff);
        pictures.push_back(bytes);
    }
    return pictures;
}

class NetworkFaultTest : public ::testing::TestWithParam<NetworkFault> {
protected:
    // The members are built in declaration order: sent first, then order built from it, then
    // control bound to the order's control file name.
    const std::vector<std::string> sent = PictureBytes();
    CExportedOrder order{sent};
    const std::string& control = order.ControlFile();

    // One press of OK against `service`; returns the window as it was left.
    std::unique_ptr<CRecordingWindow> PressOk(const std::string& service) {
        order.UseService(service);
        auto window = std::make_unique<CRecordingWindow>();
        order.Dialog(*window, {{1500, 1500, 1500}, {}, {}}, "Ann.Lee@Example.com")->OnBnClickedOk();
        return window;
    }
};

// The case's fault server, if any, is built before the first press; for connection_refused it
// stays null, so nothing may dereference it on that path.
TEST_P(NetworkFaultTest, EndsClearlyKeepsTheOrderAndSendsItOnceLater) {
    const NetworkFault& fault = GetParam();
    const auto before = order.Files();
    std::string service;
    std::unique_ptr<CRawHttpServer> server;
    if (fault.script) {
        server = std::make_unique<CRawHttpServer>(fault.script);
        service = server->HostAndPort();
    } else {
        // The existing comment covers this case: the port was bound once, so no other test is
        // using it.
        service = CRawHttpServer([](Connection&) {}).HostAndPort();  // closed again: refused
    }

    const auto start = Clock::now();
    auto window = PressOk(service);
    // Elapsed wall time of the press, in seconds.
    const auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_LT(seconds, 15.0) << "the fault was not ended by a time-out";
    // The checks that follow only make sense once the dialog has ended, so this one stops the
    // case.
    ASSERT_TRUE(window->ended);

    if (fault.completes) {
        // The streamed text is only evaluated when the expectation fails, which is exactly when
        // boxes holds an entry, so boxes[0] is then valid.
        EXPECT_TRUE(window->boxes.empty()) << window->boxes[0].text;
        EXPECT_EQ(window->endResult, IDOK);
        EXPECT_EQ(server->Requests().size(), 1u);
        EXPECT_FALSE(Exists(control));
        EXPECT_EQ(order.SavedAddress(), "Ann.Lee@Example.com");
        reliability::AddTableRow("network", fault.name, 1, "placed once", false);
        return;
    }
    ASSERT_FALSE(window->boxes.empty()) << "no box for the failure";
    EXPECT_EQ(window->endResult, IDCANCEL);
    // Compares every file of the order against the snapshot taken before the press.
    const bool lost = order.Files() != before;
    EXPECT_FALSE(lost) << "an order file changed or vanished";
    EXPECT_EQ(order.SavedAddress(), "");
    EXPECT_FALSE(Exists(order.BrowserRecord()));
    // The fault server is destroyed before the resend begins; for connection_refused it is already
    // null.
    server.reset();

    // The same order again, to a service that works: placed, and sent exactly once.
    CRawHttpServer good([](Connection& c) {
        // If no request arrives, the connection is left without any answer.
        if (!c.ReadRequest()) return;
        c.Send(Answer("200 OK", "pw-again"));
        c.Close();
    });
    auto again = PressOk(good.HostAndPort());
    EXPECT_TRUE(again->boxes.empty()) << again->boxes[0].text;
    EXPECT_EQ(again->endResult, IDOK);
    const auto requests = good.Requests();
    // Exactly one request at the working server, and each picture found whole inside it, means the
    // order went once and complete.
    ASSERT_EQ(requests.size(), 1u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_NE(requests[0].find(sent[i]), std::string::npos)
            << "picture " << i + 1 << " not sent whole";
    }
    // The row quotes the first 40 characters of the last box and marks the case lost if any file
    // changed.
    reliability::AddTableRow("network", fault.name, 1,
                             "box \"" + window->boxes.back().text.substr(0, 40) + "\", resent once",
                             lost);
}

INSTANTIATE_TEST_SUITE_P(Faults, NetworkFaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<NetworkFault>& param) {
                             // The case's name becomes the suffix of the test's name.
                             return std::string(param.param.name);
                         });

}  // namespace
