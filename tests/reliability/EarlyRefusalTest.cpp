// An order larger than the print service takes: the real service (the glimmerprints program,
// started with a small --max-body) refuses it as soon as the head arrives and stops reading;
// the real tool's order road then shows the service's refusal and its reason in one box, not
// a line fault, and keeps every file of the order.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Harness.h"
#include "Program.h"
#include "dialog/PrintServiceDlg.h"
#include "support/ExportedOrder.h"
#include "support/RecordingWindow.h"

namespace {

TEST(EarlyRefusalTest, AnOrderTooLargeForTheServiceShowsItsRefusal) {
    gptest::TempDir data;
    gptest::Program service{
        {"--data", data.path().string(), "--listen", "127.0.0.1:0", "--quiet", "--max-body", "1M"}};
    const auto line = service.ReadLine(std::chrono::seconds(10));
    ASSERT_TRUE(line) << service.Stderr();
    const int port = gptest::PortOf(*line);
    ASSERT_GT(port, 0) << *line;

    // Far more than the sockets' buffers hold, so the tool's writes fail after the refusal.
    std::vector<std::string> pictures;
    for (unsigned i = 1; i <= 3; ++i) pictures.push_back(gptest::JpegBytes(12u << 20, i));
    CExportedOrder order(pictures);
    const auto before = order.Files();
    order.UseService("127.0.0.1:" + std::to_string(port));
    CRecordingWindow window;
    const auto started = std::chrono::steady_clock::now();
    order.Dialog(window, {{3000, 3000, 3000}, {}, {}}, "Ann.Lee@Example.com")->OnBnClickedOk();

    ASSERT_EQ(window.boxes.size(), 1u);
    EXPECT_EQ(window.boxes[0].text,
              "The print service did not accept the order (status 413):\n\n"
              "body larger than 1048576 bytes");
    EXPECT_EQ(window.endResult, IDCANCEL);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(order.Files(), before);
    EXPECT_EQ(gptest::CountRows(data.path(), "orders"), 0);
}

}  // namespace
