/*
 * Runs the print-service dialog's OK handler end to end against a local raw HTTP server and checks
 * which message boxes appear, how the dialog ends, and which files of the exported order are left.
 * The fixture builds an order of three pictures and a dialog for it. Each test points the order at
 * a service with UseService before calling OnBnClickedOk. A completed order removes pictures,
 * body, control file and emptied folders and saves the address. Failure paths use ExpectOrderKept
 * to check that the control file and pictures remain and that no address or browser record was
 * written. A replaceable unlink function, reset in the fixture's destructor, lets one test make a
 * single delete fail.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dialog/PrintServiceDlg.h"
#include "platform/FileSystem.h"
#include "platform/WaitHook.h"
#include "support/Compress.h"
#include "support/ExportedOrder.h"
#include "support/RawHttpServer.h"
#include "support/RecordingWindow.h"
#include "support/TempDir.h"

namespace {

// Content-Length is the password's byte count, so an empty password gives "Content-Length: 0" and
// an answer with no body at all.
std::string OkAnswer(const std::string& password) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(password.size()) + "\r\n\r\n" + password;
}

// An answer with `status` ("400 Bad Request"), a Content-Type and `body`.
std::string Reply(const std::string& status, const std::string& contentType,
                  const std::string& body) {
    // Content-Length counts every byte of the body, embedded CRLFs included, as in the 400 case
    // whose body holds a second line.
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The print service stand-in: answers each order with a password, or with `status`.
class CService {
public:
    // Any status other than 200 gets the fixed reason "Error" and the 4-byte body "fail", which is
    // the text the refusal boxes quote after the blank line.
    explicit CService(int status = 200)
        : m_server([status](CRawHttpServer::CConnection& c) {
              // A connection whose request never arrives whole gets no answer at all.
              if (!c.ReadRequest()) return;
              if (status == 200)
                  c.Send(OkAnswer("pw-123"));
              else
                  c.Send("HTTP/1.1 " + std::to_string(status) +
                         " Error\r\nContent-Length: 4\r\n\r\nfail");
              // The connection is closed after one answer, so every order needs a connection of
              // its own.
              c.Close();
          }) {}
    std::string HostAndPort() const { return m_server.HostAndPort(); }
    std::vector<std::string> Requests() const { return m_server.Requests(); }

private:
    CRawHttpServer m_server;
};

// The path whose unlink is refused; while it is null, every path goes to the real unlink.
const char* g_undeletable = nullptr;
int FailingUnlink(const char* path) {
    if (g_undeletable && std::strcmp(path, g_undeletable) == 0) {
        // EBUSY is what the box text ends with through strerror in the undeletable-file test.
        errno = EBUSY;
        return -1;
    }
    return ::unlink(path);
}

// An exported order of three pictures and the dialog as its initialisation leaves it.
class WorkflowTest : public ::testing::Test {
protected:
    // Members are initialised in the order declared, so the order exists before the references
    // taken from it and before the constructor body calls NewDialog.
    CExportedOrder order{{std::string(1000, '1'), std::string(2000, '2'), std::string(3000, '3')}};
    const CTempDir& dir = order.Dir();
    const std::vector<std::string>& pictures = order.Pictures();
    const std::string& control = order.ControlFile();
    std::string body = order.BodyFile();
    CRecordingWindow window;
    std::unique_ptr<CPrintServiceDlg> dlg;

    // Tests that change the order's host, or make a second try, call NewDialog again so the dialog
    // is built afresh.
    WorkflowTest() { NewDialog(); }

    // Hands unlink back (null) so that FailingUnlink, set by one test, does not reach the next.
    ~WorkflowTest() override { SetUnlinkFunction(nullptr); }

    // The recording window is replaced together with the dialog, so boxes, events and pumps from
    // an earlier try never mix into the next one.
    void NewDialog(InternetTimeouts timeouts = {2000, 2000, 2000}) {
        window = CRecordingWindow();
        // The address is mixed-case; the completed-order test expects it saved and put into the
        // account URL exactly as typed.
        dlg = order.Dialog(window, {timeouts, nullptr, {}}, "Ann.Lee@Example.com");
    }

    std::vector<std::string> Boxes() const {
        std::vector<std::string> out;
        for (const auto& b : window.boxes) out.push_back(b.text);
        return out;
    }

    // The body file is not part of this check; tests that care about it check it separately.
    void ExpectOrderKept() {
        EXPECT_TRUE(Exists(control));
        for (const auto& p : pictures) EXPECT_TRUE(Exists(p)) << p;
        EXPECT_EQ(order.SavedAddress(), "");
        EXPECT_FALSE(Exists(order.BrowserRecord()));
    }
};

TEST_F(WorkflowTest, CompletedOrderCleansUpAndOpensTheAccountPage) {
    CService service;
    order.UseService(service.HostAndPort());
    dlg->OnBnClickedOk();

    EXPECT_TRUE(window.boxes.empty()) << window.boxes[0].text;
    EXPECT_TRUE(window.ended);
    EXPECT_EQ(window.endResult, IDOK);
    ASSERT_EQ(service.Requests().size(), 1u);
    // The request carries the third picture's full path as its filename, showing that the last
    // picture got into the body.
    EXPECT_NE(service.Requests()[0].find("filename=\"" + pictures[2] + "\""), std::string::npos);
    for (const auto& p : pictures) EXPECT_FALSE(Exists(p)) << p;
    EXPECT_FALSE(Exists(body));
    EXPECT_FALSE(Exists(control));
    EXPECT_FALSE(Exists(dir / "Pictures"));  // emptied folders outside the control folder
    EXPECT_TRUE(Exists(dir / "Export"));
    EXPECT_EQ(window.texts[IDC_STATUS], "Send Complete.");
    EXPECT_EQ(order.BrowserGot(),
              "[http://" + service.HostAndPort() +
                  "/glimmerprints.php?username=Ann.Lee@Example.com&password=pw-123]");
    EXPECT_EQ(order.SavedAddress(), "Ann.Lee@Example.com");
    // After success Cancel stays disabled, and the wait cursor is balanced: depth zero, with the
    // events bracketed by "wait on" and "wait off".
    EXPECT_EQ(window.enabled[IDCANCEL], false);
    EXPECT_EQ(window.waitCursorDepth, 0);
    EXPECT_EQ(window.events.front(), "wait on");
    EXPECT_EQ(window.events.back(), "wait off");
    EXPECT_EQ(window.reads[IDC_EMAIL], 1);  // the address box is read once per order
}

// While the service thinks before it answers, the road keeps the window answering the
// desktop; outside the road nothing pumps it.
TEST_F(WorkflowTest, TheWindowIsPumpedWhileTheServiceThinks) {
    // The 300 ms pause before the answer gives the road's hook time to pump the window at least
    // three times.
    CRawHttpServer server([](CRawHttpServer::CConnection& c) {
        if (!c.ReadRequest()) return;
        c.Pause(std::chrono::milliseconds(300));
        c.Send(OkAnswer("pw-123"));
        c.Close();
    });
    order.UseService(server.HostAndPort());
    // Nothing pumps the window before OK is pressed.
    EXPECT_EQ(window.pumps, 0);
    dlg->OnBnClickedOk();
    EXPECT_EQ(window.endResult, IDOK);
    EXPECT_GE(window.pumps, 3);
    const int afterRoad = window.pumps;
    // Running the hook by hand after the order leaves the count unchanged, which proves the hook
    // was removed.
    RunWaitHook();  // the road's hook went with it
    EXPECT_EQ(window.pumps, afterRoad);
}

TEST_F(WorkflowTest, RefusedAddressTouchesNothingAndKeepsCancel) {
    // A refused address stops before anything happens: no body file, Cancel never touched, and the
    // dialog stays open.
    window.texts[IDC_EMAIL] = "not an address";
    dlg->OnBnClickedOk();
    EXPECT_EQ(Boxes(), std::vector<std::string>{"Please enter a proper email address."});
    EXPECT_FALSE(window.ended);
    EXPECT_EQ(window.enabled.count(IDCANCEL), 0u);  // never disabled
    EXPECT_FALSE(Exists(body));
    ExpectOrderKept();
}

// The refusal tells, then focuses and selects the address box, in this order; the text
// itself is never changed.
TEST_F(WorkflowTest, RefusalTellsAndSelectsInOrder) {
    // Covers both an empty box and a non-empty refused text; NewDialog gives each run a fresh
    // window, so its events start empty.
    for (const char* text : {"", "no address"}) {
        NewDialog();
        window.texts[IDC_EMAIL] = text;
        dlg->OnBnClickedOk();
        const std::vector<std::string> expected = {
            "wait on",          "box 0 Please enter a proper email address.",
            "focus 1000",       "select 1000 0 -1",
            "scrollcaret 1000", "wait off"};
        EXPECT_EQ(window.events, expected) << text;
        EXPECT_EQ(window.texts[IDC_EMAIL], text);
    }
}

TEST_F(WorkflowTest, ControlFileGone) {
    std::remove(control.c_str());
    dlg->OnBnClickedOk();
    EXPECT_EQ(Boxes(),
              std::vector<std::string>{"Unable to find control file:\n\n'" + control + "'"});
    EXPECT_TRUE(window.ended && window.endResult == IDCANCEL);
    EXPECT_FALSE(Exists(body));
}

TEST_F(WorkflowTest, BadThirdLineStopsBeforeAnythingIsWritten) {
    std::string lines = ReadFile(control);
    // rfind finds the last '|', so only the final record changes and the earlier ones stay valid;
    // two boxes follow, the field's and then the record's.
    lines = lines.substr(0, lines.rfind('|')) + "\n";  // the third line loses its name
    WriteFile(control, lines);
    dlg->OnBnClickedOk();
    EXPECT_EQ(Boxes(), (std::vector<std::string>{"blank ImageName in controlfile",
                                                 "Unable to parse controlfile record"}));
    EXPECT_TRUE(window.ended && window.endResult == IDCANCEL);
    EXPECT_FALSE(Exists(body));
    ExpectOrderKept();
}

TEST_F(WorkflowTest, BodyFileCannotBeCreated) {
    MakeDirs(body);  // a folder where the body file goes
    dlg->OnBnClickedOk();
    EXPECT_EQ(Boxes(), std::vector<std::string>{"Unable to create mime file:\n\n'" + body + "'"});
    EXPECT_TRUE(window.ended && window.endResult == IDCANCEL);
    ExpectOrderKept();
}

TEST_F(WorkflowTest, MissingSecondPictureKeepsEverything) {
    CService service;
    order.UseService(service.HostAndPort());
    // The first picture still exists, so writing starts and the body file is left behind; the
    // failure comes before any request is sent.
    std::remove(pictures[1].c_str());
    dlg->OnBnClickedOk();
    EXPECT_EQ(Boxes(),
              std::vector<std::string>{"Unable to open image file:\n\n'" + pictures[1] + "'"});
    EXPECT_TRUE(window.ended && window.endResult == IDCANCEL);
    EXPECT_TRUE(Exists(pictures[0]));
    EXPECT_TRUE(Exists(pictures[2]));
    EXPECT_TRUE(Exists(body));
    EXPECT_TRUE(Exists(control));
    EXPECT_TRUE(service.Requests().empty());
}

TEST_F(WorkflowTest, FailedUploadKeepsTheOrderAndASecondTrySucceeds) {
    {
        // The inner scope destroys the failing server before the second service starts.
        CService failing(500);
        order.UseService(failing.HostAndPort());
        dlg->OnBnClickedOk();
        EXPECT_EQ(Boxes(), std::vector<std::string>{
                               "The print service did not accept the order (status 500):\n\nfail"});
        EXPECT_TRUE(window.ended && window.endResult == IDCANCEL);
        EXPECT_TRUE(Exists(body));
        ExpectOrderKept();
    }
    // The host starts the tool again with the same control file.
    CService service;
    order.UseService(service.HostAndPort());
    // The second try runs on a fresh dialog over the same, still-kept order.
    NewDialog();
    dlg->OnBnClickedOk();
    EXPECT_TRUE(window.boxes.empty());
    EXPECT_EQ(window.endResult, IDOK);
    ASSERT_EQ(service.Requests().size(), 1u);
    EXPECT_FALSE(Exists(control));
    EXPECT_EQ(order.SavedAddress(), "Ann.Lee@Example.com");
}

// Answers of a hostile or broken service, each served to a whole order.
struct HostileCase {
    const char* name;
    // Called only once the whole request has been read.
    CRawHttpServer::Script afterRequest;  // what the service does once it has the order
    std::vector<std::string> boxes;
};

// The 1 GB case adds to `sent` each MiB it manages to send, so the test can check afterwards how
// much went out before the client stopped.
std::vector<HostileCase> HostileCases(std::atomic<uint64_t>& sent) {
    const std::string shown200 = "The print service's answer was not a password (status 200):\n\n";
    const std::string noPassword = "The print service answered without a password (status 200).";
    // 32 MiB of 'A' sent as a single gzip chunk with no closing zero-size chunk, so the body never
    // ends.
    const std::string bomb = Gzip(std::string(32 << 20, 'A'));
    std::ostringstream bombAnswer;
    // Chunked encoding wants the chunk size in hex, followed by the chunk and its CRLF.
    bombAnswer << "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
               << std::hex << bomb.size() << "\r\n"
               << bomb << "\r\n";
    auto answering = [](std::string answer) {
        return [answer](CRawHttpServer::CConnection& c) {
            // After sending, the server waits for the client to close, so the answer's end is
            // never signalled by a close.
            if (c.Send(answer)) c.WaitForPeerClose();
        };
    };
    return {
        {"empty 200", answering(OkAnswer("")), {noPassword}},
        {"HTML page",
         answering(OkAnswer("<html><head><title>Welcome</title></head>\n<body>Hi</body></html>")),
         {shown200 + "<html><head><title>Welcome</title></head>"}},
        {"NUL first", answering(OkAnswer(std::string("\0pw-123", 7))), {noPassword}},
        {"control characters",
         answering(OkAnswer("pw\x01-123\x1B")),
         {shown200 + "pw\\x01-123\\x1B"}},
        {"600 bytes",
         answering(OkAnswer(std::string(600, 'p'))),
         {shown200 + std::string(200, 'p')}},
        {"one byte at a time",
         [](CRawHttpServer::CConnection& c) {
             // At one byte per 200 ms, the roughly 70-byte answer would take about 14 s, far
             // beyond the 2500 ms the test allows.
             if (c.SendSlowly(OkAnswer("pw-123"), std::chrono::milliseconds(200)))
                 c.WaitForPeerClose();
         },
         {"Error on HttpEndRequest 12002 \n", "UseHttpSendReqEx failed 12002"}},
        {"endless 100 Continue",
         [](CRawHttpServer::CConnection& c) {
             // Interim 100 responses every 20 ms until the client drops the connection, so a final
             // status never comes.
             while (c.Send("HTTP/1.1 100 Continue\r\n\r\n") &&
                    c.Pause(std::chrono::milliseconds(20))) {
             }
         },
         {"Error on HttpEndRequest 12152 \n", "UseHttpSendReqEx failed 12152"}},
        {"1 GB answer",
         [&sent](CRawHttpServer::CConnection& c) {
             // Announces 10^9 bytes, then sends 1 MiB slices until that total is reached or a Send
             // fails because the client stopped reading.
             constexpr uint64_t kSize = 1000ull * 1000 * 1000;
             if (!c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) +
                         "\r\n\r\n"))
                 return;
             const std::string slice(1 << 20, 'B');
             while (sent < kSize && c.Send(slice)) sent += slice.size();
         },
         {shown200 + std::string(200, 'B')}},
        // 32 MB in a few KB, and the body never ends: reading it whole could only end with
        // the time-out.
        {"gzip bomb", answering(bombAnswer.str()), {shown200 + std::string(200, 'A')}},
        {"400 with a reason",
         answering(
             Reply("400 Bad Request", "text/plain", "No pictures in the order\r\nsecond line")),
         {"The print service did not accept the order (status 400):\n\nNo pictures in the "
          "order"}},
        {"500 with an HTML page",
         answering(Reply("500 Internal Server Error", "text/html",
                         "<html><body>Internal error</body></html>\r\n")),
         {"The print service did not accept the order (status 500)."}},
    };
}

TEST_F(WorkflowTest, HostileAnswersEndWithTheirBoxesAndKeepEveryFile) {
    const auto files = order.Files();
    std::atomic<uint64_t> sent{0};
    for (const HostileCase& c : HostileCases(sent)) {
        // Tags any failure inside the loop with the case's name.
        SCOPED_TRACE(c.name);
        std::string received;
        // A new server for each case keeps the request it read, so the body that was sent can be
        // compared with the body file afterwards.
        CRawHttpServer server([&c, &received](CRawHttpServer::CConnection& conn) {
            if (!conn.ReadRequest()) return;
            received = conn.Request();
            c.afterRequest(conn);
        });
        order.UseService(server.HostAndPort());
        // The third time-out is 1000 ms here, well below the 2500 ms bound on each case.
        NewDialog({2000, 2000, 1000});
        const auto start = std::chrono::steady_clock::now();
        dlg->OnBnClickedOk();
        const auto elapsed = std::chrono::steady_clock::now() - start;

        EXPECT_EQ(Boxes(), c.boxes);
        for (const auto& box : window.boxes) EXPECT_EQ(box.type, MB_ICONERROR);
        EXPECT_TRUE(window.ended && window.endResult == IDCANCEL);
        // Within the answer's time-out, with room for a busy machine.
        EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
        // The list of files matches the one taken before the loop, so no case created or removed a
        // file.
        EXPECT_EQ(order.Files(), files);
        ASSERT_TRUE(Exists(body));
        // The body file's whole content appears inside the received request.
        EXPECT_NE(received.find(ReadFile(body)), std::string::npos);  // the body that was sent
        ExpectOrderKept();
    }
    // The 1 GB answer was streamed and dropped after its first bytes, not taken whole.
    EXPECT_GT(sent.load(), 0u);
    // Less than 200 MiB of the 1000 MB announced ever left the server.
    EXPECT_LT(sent.load(), 200ull << 20);
}

TEST_F(WorkflowTest, ARefusedOrderSpeaksTheHostsLanguage) {
    // The dialog is made again after InstallHost so that it uses host "G"'s language.
    order.InstallHost("G");
    CService failing(503);
    order.UseService(failing.HostAndPort());
    NewDialog();
    dlg->OnBnClickedOk();
    EXPECT_EQ(Boxes(),
              std::vector<std::string>{
                  "Der Druckdienst hat die Bestellung nicht angenommen (Status 503):\n\nfail"});
    EXPECT_TRUE(window.ended && window.endResult == IDCANCEL);
    ExpectOrderKept();
}

TEST_F(WorkflowTest, ServiceDownShowsBothBoxes) {
    // Names under .invalid never resolve, so sending fails before any connection is made.
    order.UseService("print-service.invalid");
    dlg->OnBnClickedOk();
    EXPECT_EQ(Boxes(), (std::vector<std::string>{"Error on HttpSendRequestEx 12007\n",
                                                 "UseHttpSendReqEx failed 12007"}));
    ExpectOrderKept();
    EXPECT_TRUE(Exists(body));
}

TEST_F(WorkflowTest, UndeletableFileAfterTheUploadIsNamedAndTheRestRuns) {
    CService service;
    order.UseService(service.HostAndPort());
    g_undeletable = pictures[1].c_str();
    SetUnlinkFunction(FailingUnlink);
    dlg->OnBnClickedOk();
    ASSERT_EQ(window.boxes.size(), 1u);
    EXPECT_EQ(window.boxes[0].text,
              "Unable to delete file:\n\n'" + pictures[1] + "'\n\n" + std::strerror(EBUSY));
    EXPECT_EQ(window.boxes[0].type, MB_ICONERROR);
    // One refused delete does not stop the rest: the other pictures, the body and the control file
    // are still removed, and only that picture's folder stays.
    EXPECT_FALSE(Exists(pictures[0]));
    EXPECT_TRUE(Exists(pictures[1]));
    EXPECT_FALSE(Exists(pictures[2]));
    EXPECT_FALSE(Exists(body));
    EXPECT_FALSE(Exists(control));
    EXPECT_TRUE(Exists(dir / "Pictures/Job"));  // still holds the picture
    EXPECT_EQ(window.texts[IDC_STATUS], "Send Complete.");
    EXPECT_NE(order.BrowserGot().find("password=pw-123"), std::string::npos);
    EXPECT_EQ(order.SavedAddress(), "Ann.Lee@Example.com");
    EXPECT_EQ(window.endResult, IDOK);
    EXPECT_EQ(service.Requests().size(), 1u);
}

TEST_F(WorkflowTest, FullDiskNeverSendsACutBody) {
    // /dev/full fails every write that reaches it: when the buffer flushes, or at the
    // latest when the body file is closed.
    CService service;
    order.UseService(service.HostAndPort());
    // The symlink takes the body's path before the dialog creates the file, so every write to the
    // body goes to /dev/full.
    ASSERT_EQ(::symlink("/dev/full", body.c_str()), 0);  // the body file's place
    dlg->OnBnClickedOk();
    ASSERT_EQ(window.boxes.size(), 1u);
    const std::string& box = window.boxes[0].text;
    // Any of three texts is accepted, because which write reports the failure first depends on
    // when the buffer flushes.
    EXPECT_TRUE(box == "Unable to write to mime file:\n\n'" + body + "'" ||
                box.rfind("Error copying image file:", 0) == 0 ||
                box.rfind("Unable to write", 0) == 0)
        << box;
    EXPECT_TRUE(window.ended && window.endResult == IDCANCEL);
    // No request is sent for a body that could not be written whole.
    EXPECT_TRUE(service.Requests().empty());
    ExpectOrderKept();
}

}  // namespace
