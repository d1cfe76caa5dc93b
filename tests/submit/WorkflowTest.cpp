/*
 * Drives the print service dialog's OK handler end to end against a local HTTP server, with a
 * recording window that captures message boxes, status text, enabled states, reads and wait-cursor
 * events. Each test builds an exported order of three pictures and a control file, points the
 * order at a service, clicks OK and then checks which files remain, which boxes were shown, how
 * the dialog ended and what the service received. Failures must leave the order intact for a later
 * run. Success removes the pictures, the body and the control file, saves the address and opens
 * the account page. Unlink can be swapped through SetUnlinkFunction so that one delete fails.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dialog/PrintServiceDlg.h"
#include "platform/FileSystem.h"
#include "platform/WaitHook.h"
#include "support/ExportedOrder.h"
#include "support/RawHttpServer.h"
#include "support/RecordingWindow.h"
#include "support/TempDir.h"

namespace {

// Builds a complete 200 response whose body is only the password; Content-Length is its byte
// count, so "pw-123" gives 6.
std::string OkAnswer(const std::string& password) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(password.size()) + "\r\n\r\n" + password;
}

// The print service stand-in: answers each order with a password, or with `status`.
class CService {
public:
    // The handler reads one request and answers it either with 200 and the password pw-123 or with
    // the given status and the four-byte body "fail", then closes; when ReadRequest fails nothing
    // is sent.
    explicit CService(int status = 200)
        : m_server([status](CRawHttpServer::CConnection& c) {
              if (!c.ReadRequest()) return;
              if (status == 200)
                  c.Send(OkAnswer("pw-123"));
              else
                  c.Send("HTTP/1.1 " + std::to_string(status) +
                         " Error\r\nContent-Length: 4\r\n\r\nfail");
              c.Close();
          }) {}
    std::string HostAndPort() const { return m_server.HostAndPort(); }
    std::vector<std::string> Requests() const { return m_server.Requests(); }

private:
    CRawHttpServer m_server;
};

// Path whose unlink FailingUnlink refuses with EBUSY; while null, every path reaches the real
// unlink.
const char* g_undeletable = nullptr;
int FailingUnlink(const char* path) {
    if (g_undeletable && std::strcmp(path, g_undeletable) == 0) {
        errno = EBUSY;
        return -1;
    }
    // Every other path is really removed, so the rest of the cleanup still runs.
    return ::unlink(path);
}

// An exported order of three pictures and the dialog as its initialisation leaves it.
class WorkflowTest : public ::testing::Test {
protected:
    // Three pictures of 1000, 2000 and 3000 bytes, each filled with its own digit.
    CExportedOrder order{{std::string(1000, '1'), std::string(2000, '2'), std::string(3000, '3')}};
    // These references bind into the order declared above, so the order must stay first among the
    // members.
    const CTempDir& dir = order.Dir();
    const std::vector<std::string>& pictures = order.Pictures();
    const std::string& control = order.ControlFile();
    // A copy rather than a reference, so a test can point it, together with the dialog, at another
    // body path.
    std::string body = order.BodyFile();
    CRecordingWindow window;
    std::unique_ptr<CPrintServiceDlg> dlg;

    // Each test starts with a freshly built dialog over the fixture's order.
    WorkflowTest() { NewDialog(); }

    // Restores the real unlink so that a failing unlink set in one test cannot carry into the
    // next.
    ~WorkflowTest() override { SetUnlinkFunction(nullptr); }

    void NewDialog() {
        // The window is reset before the dialog is built, so a second run records only its own
        // boxes, events and reads.
        window = CRecordingWindow();
        dlg = order.Dialog(window, {2000, 2000, 2000}, "Ann.Lee@Example.com");
    }

    // Texts of the shown message boxes, in the order they appeared.
    std::vector<std::string> Boxes() const {
        std::vector<std::string> out;
        for (const auto& b : window.boxes) out.push_back(b.text);
        return out;
    }

    // The state every failure before a completed upload must leave: the control file and all
    // pictures present, no saved address and no browser record.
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

    // The first box's text is streamed only when the check fails, so an empty vector is never
    // indexed.
    EXPECT_TRUE(window.boxes.empty()) << window.boxes[0].text;
    EXPECT_TRUE(window.ended);
    EXPECT_EQ(window.endResult, IDOK);
    ASSERT_EQ(service.Requests().size(), 1u);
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
    // Cancel is disabled during the send and is still disabled at the end.
    EXPECT_EQ(window.enabled[IDCANCEL], false);
    // The wait cursor is balanced: turned on by the first event and off by the last.
    EXPECT_EQ(window.waitCursorDepth, 0);
    EXPECT_EQ(window.events.front(), "wait on");
    EXPECT_EQ(window.events.back(), "wait off");
    EXPECT_EQ(window.reads[IDC_EMAIL], 1);  // the address box is read once per order
}

// While the service thinks before it answers, the road keeps the window answering the
// desktop; outside the road nothing pumps it.
TEST_F(WorkflowTest, TheWindowIsPumpedWhileTheServiceThinks) {
    // The server holds its answer for 300 ms, so the wait hook runs several times before the
    // response arrives.
    CRawHttpServer server([](CRawHttpServer::CConnection& c) {
        if (!c.ReadRequest()) return;
        c.Pause(std::chrono::milliseconds(300));
        c.Send(OkAnswer("pw-123"));
        c.Close();
    });
    order.UseService(server.HostAndPort());
    EXPECT_EQ(window.pumps, 0);
    dlg->OnBnClickedOk();
    EXPECT_EQ(window.endResult, IDOK);
    // At least three pumps happened during the 300 ms pause.
    EXPECT_GE(window.pumps, 3);
    const int afterRoad = window.pumps;
    // Running the hook after OK returns must not pump, which shows that the hook was removed when
    // the send finished.
    RunWaitHook();  // the road's hook went with it
    EXPECT_EQ(window.pumps, afterRoad);
}

TEST_F(WorkflowTest, RefusedAddressTouchesNothingAndKeepsCancel) {
    // The address is refused before any file work: one box, the dialog stays open, Cancel is
    // untouched and no body file is created.
    window.texts[IDC_EMAIL] = "not an address";
    dlg->OnBnClickedOk();
    EXPECT_EQ(Boxes(), std::vector<std::string>{"Please enter a proper email address."});
    EXPECT_FALSE(window.ended);
    EXPECT_EQ(window.enabled.count(IDCANCEL), 0u);  // never disabled
    EXPECT_FALSE(Exists(body));
    ExpectOrderKept();
}

TEST_F(WorkflowTest, ControlFileGone) {
    // Without the control file the dialog ends with IDCANCEL before any body file exists.
    std::remove(control.c_str());
    dlg->OnBnClickedOk();
    EXPECT_EQ(Boxes(),
              std::vector<std::string>{"Unable to find control file:\n\n'" + control + "'"});
    EXPECT_TRUE(window.ended && window.endResult == IDCANCEL);
    EXPECT_FALSE(Exists(body));
}

TEST_F(WorkflowTest, BadThirdLineStopsBeforeAnythingIsWritten) {
    std::string lines = ReadFile(control);
    // Cuts everything after the last '|', so the last record has an empty image name; parsing then
    // shows two boxes and stops before the body is written.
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
    // The parent folder does not exist, so creating the body file fails and the order is kept.
    body = dir / "missing-folder/order.txt";
    dlg->m_strBodyFile = body.c_str();
    dlg->OnBnClickedOk();
    EXPECT_EQ(Boxes(), std::vector<std::string>{"Unable to create mime file:\n\n'" + body + "'"});
    EXPECT_TRUE(window.ended && window.endResult == IDCANCEL);
    ExpectOrderKept();
}

TEST_F(WorkflowTest, MissingSecondPictureKeepsEverything) {
    CService service;
    order.UseService(service.HostAndPort());
    // With the second picture gone, the copy fails after the body file was started: the body is
    // left behind, nothing is sent, and the other pictures and the control file stay.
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
        // The first run sits in a scope, so the failing server is gone before the second; a 500
        // shows two boxes and leaves the account URL empty.
        CService failing(500);
        order.UseService(failing.HostAndPort());
        dlg->OnBnClickedOk();
        EXPECT_EQ(Boxes(), (std::vector<std::string>{"Error on HttpEndRequest 500 \n",
                                                     "UseHttpSendReqEx failed 500"}));
        EXPECT_TRUE(window.ended && window.endResult == IDCANCEL);
        EXPECT_TRUE(Exists(body));
        ExpectOrderKept();
        EXPECT_EQ(dlg->m_strAccountUrl, "");
    }
    // The host starts the tool again with the same control file.
    CService service;
    order.UseService(service.HostAndPort());
    // A new dialog over the same order plays the second launch: it uploads once, removes the
    // control file and saves the address.
    NewDialog();
    dlg->OnBnClickedOk();
    EXPECT_TRUE(window.boxes.empty());
    EXPECT_EQ(window.endResult, IDOK);
    ASSERT_EQ(service.Requests().size(), 1u);
    EXPECT_FALSE(Exists(control));
    EXPECT_EQ(order.SavedAddress(), "Ann.Lee@Example.com");
}

TEST_F(WorkflowTest, ServiceDownShowsBothBoxes) {
    // The host cannot be resolved, so the send fails with the same code in both boxes, and the
    // order and body remain.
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
    // Only the second picture's delete fails: one error box names it with the EBUSY text, while
    // the other deletions, the status, the account page and IDOK still happen.
    g_undeletable = pictures[1].c_str();
    SetUnlinkFunction(FailingUnlink);
    dlg->OnBnClickedOk();
    ASSERT_EQ(window.boxes.size(), 1u);
    EXPECT_EQ(window.boxes[0].text,
              "Unable to delete file:\n\n'" + pictures[1] + "'\n\n" + std::strerror(EBUSY));
    EXPECT_EQ(window.boxes[0].type, MB_ICONERROR);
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
    // Writing the body to /dev/full must fail in one of the write or copy paths checked below, and
    // no request may reach the service.
    dlg->m_strBodyFile = "/dev/full";
    dlg->OnBnClickedOk();
    ASSERT_EQ(window.boxes.size(), 1u);
    const std::string& box = window.boxes[0].text;
    // Any of three messages is accepted, because the failure may surface at a buffered write,
    // while copying a picture, or at close.
    EXPECT_TRUE(box == "Unable to write to mime file:\n\n'/dev/full'" ||
                box.rfind("Error copying image file:", 0) == 0 ||
                box.rfind("Unable to write", 0) == 0)
        << box;
    EXPECT_TRUE(window.ended && window.endResult == IDCANCEL);
    EXPECT_TRUE(service.Requests().empty());
    ExpectOrderKept();
}

}  // namespace
