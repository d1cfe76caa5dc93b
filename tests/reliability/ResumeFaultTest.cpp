// Faults of a resumable upload, with the real tool (its order road in this process) and the
// real service (the glimmerprints program) meeting through a link that breaks at chosen
// points: while the service's interim answer comes, while the tool asks for the offset,
// while it appends; the service restarted in the middle; the tool started again; a partial
// upload that expired; a link that stalls. Each ends with exactly one order whose pictures
// are byte for byte those sent, either at once or, after a box that kept every file, with the
// next OK. Each case adds a row to $PV_RELIABILITY_TABLE when set.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"
#include "Program.h"
#include "Table.h"
#include "dialog/PrintServiceDlg.h"
#include "support/BreakingLink.h"
#include "support/ExportedOrder.h"
#include "support/RecordingWindow.h"

namespace {

using std::chrono::milliseconds;
constexpr const char* kAddress = "Ann.Lee@Example.com";
constexpr std::uint64_t kMiB = 1 << 20;

std::vector<std::string> PictureBytes() {
    std::vector<std::string> pictures;
    for (unsigned i = 1; i <= 3; ++i) pictures.push_back(gptest::JpegBytes(1500000u * i, i));
    return pictures;
}

// Quick attempts, so that a case takes seconds; `giveUpAfter` 0: no attempt after a break.
ResumeOptions Resume(milliseconds giveUpAfter = milliseconds(4000)) {
    return {{milliseconds(50), milliseconds(100), milliseconds(200)}, giveUpAfter};
}

class ResumeFaultTest : public ::testing::Test {
protected:
    gptest::TempDir data;
    std::unique_ptr<gptest::Program> service;
    int port = 0;
    const std::vector<std::string> sent = PictureBytes();
    CExportedOrder order{sent};
    std::size_t presses = 0;
    bool boxed = false;  // a press ended with a box

    void SetUp() override { StartService(); }

    // The service on `port` (a free one the first time, the same one again after a restart).
    void StartService(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--data", data.path().string(), "--listen",
                                         "127.0.0.1:" + std::to_string(port), "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        service = std::make_unique<gptest::Program>(args);
        const auto line = service->ReadLine(std::chrono::seconds(10));
        ASSERT_TRUE(line) << service->Stderr();
        port = gptest::PortOf(*line);
        ASSERT_GT(port, 0) << *line;
    }

    // A home link of 20 MB/s: the service's 104 comes back long before the first break, also
    // on a busy machine, as it does over any real upstream link.
    CLinkOptions Link() const {
        CLinkOptions options;
        options.port = static_cast<uint16_t>(port);
        options.rate = 20000000;
        return options;
    }

    // One press of OK with the service reached through `link`; true when the order was placed
    // without a box. A box must leave every file of the order as it was.
    bool PressOk(const CBreakingLink& link, const ResumeOptions& resume = Resume(),
                 const InternetTimeouts& timeouts = {3000, 3000, 3000}) {
        ++presses;
        order.UseService(link.HostAndPort());
        const auto before = order.Files();
        CRecordingWindow window;
        order.Dialog(window, {timeouts, {}, resume}, kAddress)->OnBnClickedOk();
        if (window.endResult == IDOK && window.boxes.empty()) return true;
        boxed = true;
        EXPECT_EQ(window.endResult, IDCANCEL);
        EXPECT_TRUE(order.Files() == before) << "a box keeps every file of the order";
        return false;
    }

    // Exactly one order of the three pictures, byte for byte; adds the table row.
    void Check(const char* name, const std::string& how) {
        const auto orders = gptest::CountRows(data.path(), "orders");
        const auto rows = gptest::PictureRows(data.path());
        std::size_t exact = 0;
        for (const auto& row : rows) {
            const auto at = static_cast<std::size_t>(row.position - 1);
            exact += at < sent.size() && gptest::ReadFile(row.file) == sent[at];
        }
        EXPECT_EQ(orders, 1);
        EXPECT_EQ(rows.size(), sent.size());
        EXPECT_EQ(exact, sent.size());
        const bool lost = orders != 1 || rows.size() != sent.size() || exact != sent.size();
        reliability::AddTableRow("resume", name, static_cast<long>(presses),
                                 std::to_string(orders) + (orders == 1 ? " order, " : " orders, ") +
                                     std::to_string(exact) + " of " + std::to_string(sent.size()) +
                                     " pictures exact; " + how +
                                     (boxed ? "; a box first, files kept" : ""),
                                 lost);
    }

    // About the body's size: the pictures' bytes (the body adds a few hundred bytes).
    std::uint64_t BodySize() const {
        std::uint64_t total = 0;
        for (const std::string& picture : sent) total += picture.size();
        return total;
    }
};

TEST_F(ResumeFaultTest, BreakWhileTheInterimAnswerComes) {
    CLinkOptions options = Link();
    options.breakAfter = 700;  // the head and the first body bytes: the 104 is on its way
    CBreakingLink link(options);
    std::string how = "placed at the first OK";
    if (!PressOk(link)) {
        CBreakingLink whole(Link());
        EXPECT_TRUE(PressOk(whole));
        how = "placed at the second OK";
    }
    Check("break_during_interim_answer", how);
}

TEST_F(ResumeFaultTest, BreakWhileTheToolAsksForTheOffset) {
    CLinkOptions options = Link();
    options.breaksAt = {2 * kMiB, 2 * kMiB + 30};  // the POST, then the HEAD's head
    CBreakingLink link(options);
    EXPECT_TRUE(PressOk(link));
    EXPECT_LT(link.BytesUp(), BodySize() + kMiB) << "the rest only, not the body again";
    Check("break_during_offset_request", "placed at the first OK");
}

TEST_F(ResumeFaultTest, BreakWhileTheToolAppends) {
    CLinkOptions options = Link();
    options.breaksAt = {2 * kMiB, 4 * kMiB};  // the POST, then the PATCH
    CBreakingLink link(options);
    EXPECT_TRUE(PressOk(link));
    EXPECT_GE(link.Breaks(), 2u);
    EXPECT_LT(link.BytesUp(), BodySize() + 2 * kMiB);
    Check("break_during_append", "placed at the first OK, two breaks");
}

TEST_F(ResumeFaultTest, TheServiceRestartsBetweenTheBreakAndTheResume) {
    {
        CLinkOptions options = Link();
        options.breakAfter = 3 * kMiB;
        CBreakingLink link(options);
        EXPECT_FALSE(PressOk(link, Resume(milliseconds(0))));  // no attempt: the box
    }
    service->Kill();
    service.reset();
    StartService();
    CBreakingLink whole(Link());
    EXPECT_TRUE(PressOk(whole));
    EXPECT_LT(whole.BytesUp(), BodySize() - 2 * kMiB) << "resumed from the offset on disk";
    Check("service_restarted", "the next OK resumed after the restart");
}

TEST_F(ResumeFaultTest, AToolStartedAgainResumesFromTheKeptResource) {
    {
        CLinkOptions options = Link();
        options.breakAfter = 3 * kMiB;
        CBreakingLink link(options);
        // The tool ends right after the break, as if it had been closed or killed there.
        EXPECT_FALSE(PressOk(link, Resume(milliseconds(0))));
    }
    CBreakingLink whole(Link());
    EXPECT_TRUE(PressOk(whole));
    EXPECT_LT(whole.BytesUp(), BodySize() - 2 * kMiB) << "resumed, not sent again";
    Check("tool_started_again", "a new dialog resumed from the kept resource");
}

TEST_F(ResumeFaultTest, AnExpiredPartialUploadIsSentAgainAsOneOrder) {
    service->Kill();
    service.reset();
    StartService({"--partial-lifetime", "1s"});
    {
        CLinkOptions options = Link();
        options.breakAfter = 3 * kMiB;
        CBreakingLink link(options);
        EXPECT_FALSE(PressOk(link, Resume(milliseconds(0))));
    }
    std::this_thread::sleep_for(milliseconds(2500));
    CBreakingLink whole(Link());
    EXPECT_TRUE(PressOk(whole));
    EXPECT_GE(whole.BytesUp(), BodySize()) << "the whole body again";
    Check("partial_expired", "the next OK sent the whole order again");
}

TEST_F(ResumeFaultTest, AStalledLinkIsLeftAndTheUploadResumesOnANewConnection) {
    CLinkOptions options = Link();
    options.breakAfter = 2 * kMiB;
    options.stall = true;  // nothing more goes through that connection, which stays open
    CBreakingLink link(options);
    EXPECT_TRUE(PressOk(link, Resume(), {3000, 1000, 3000}));
    Check("link_stalls", "placed at the first OK, after the send time-out");
}

}  // namespace
