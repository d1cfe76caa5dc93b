// The order leaves while its body file is written: the head goes out first, the body follows
// the writer, and a body that fails on the way is cut short of its end, so that the service
// stores nothing of it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "dialog/PrintServiceDlg.h"
#include "support/ExportedOrder.h"
#include "support/RawHttpServer.h"
#include "support/RecordingWindow.h"
#include "support/TempDir.h"

namespace {

using CConnection = CRawHttpServer::CConnection;

const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\npw-123";

// The Content-Length of the head just read.
std::size_t ContentLength(const std::string& head) {
    const std::string name = "\r\nContent-Length: ";
    const std::size_t at = head.find(name);
    return at == std::string::npos ? 0 : std::stoul(head.substr(at + name.size()));
}

std::int64_t FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Waits up to 5 s for the server's script to get to `flag`.
bool WaitUntil(const std::atomic<bool>& flag) {
    for (int i = 0; i < 500 && !flag; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return flag;
}

std::vector<std::string> BoxTexts(const CRecordingWindow& window) {
    std::vector<std::string> texts;
    for (const auto& box : window.boxes) texts.push_back(box.text);
    return texts;
}

// Holds the body's writer before the part of picture `part` until `open` is set (5 s at most).
class CGatedOutFile : public COutFile {
public:
    CGatedOutFile(const std::atomic<bool>& open, int part, std::atomic<bool>& timedOut)
        : m_open(open), m_part(part), m_timedOut(timedOut) {}
    std::size_t Write(const void* data, std::size_t size) override {
        const bool partHead = std::string_view(static_cast<const char*>(data), size) ==
                              "Content-Type: image/pjpeg\r\n\r\n";
        if (partHead && ++m_parts == m_part) m_timedOut = !WaitUntil(m_open);
        return COutFile::Write(data, size);
    }

private:
    const std::atomic<bool>& m_open;
    int m_part;
    int m_parts = 0;
    std::atomic<bool>& m_timedOut;
};

TEST(StreamedOrder, TheHeadAndTheFirstBytesGoBeforeTheBodyFileIsWhole) {
    CExportedOrder order(
        {std::string(10 << 20, 'a'), std::string(10 << 20, 'b'), std::string(10 << 20, 'c')});
    std::atomic<std::int64_t> bodyAtHead{-2};
    std::atomic<std::int64_t> bodyAtFirstBytes{-2};
    std::atomic<bool> firstBytes{false};
    std::atomic<bool> writerHeldTooLong{false};
    std::size_t announced = 0;
    CRawHttpServer service([&](CConnection& c) {
        if (!c.ReadHead()) return;
        bodyAtHead = FileSize(order.BodyFile());
        announced = ContentLength(c.Request());
        // The writer waits before the last picture until the body's first bytes are here: they
        // come while the body file is not whole.
        if (!c.Skip(1460)) return;
        bodyAtFirstBytes = FileSize(order.BodyFile());
        firstBytes = true;
        if (c.Skip(announced - 1460)) c.Send(kAnswer);
    });
    order.UseService(service.HostAndPort());
    CRecordingWindow window;
    CPrintServiceDlg::COptions options{
        {5000, 5000, 5000},
        [&] { return std::make_unique<CGatedOutFile>(firstBytes, 3, writerHeldTooLong); },
        {}};
    order.Dialog(window, options, "ann@example.com")->OnBnClickedOk();

    EXPECT_TRUE(window.boxes.empty()) << window.boxes[0].text;
    EXPECT_EQ(window.endResult, IDOK);
    EXPECT_FALSE(writerHeldTooLong.load()) << "the first bytes waited for the whole body file";
    ASSERT_GT(announced, 30u << 20);
    EXPECT_LT(bodyAtHead.load(), static_cast<std::int64_t>(announced) - (8 << 20));
    EXPECT_GE(bodyAtFirstBytes.load(), 0);
    EXPECT_LT(bodyAtFirstBytes.load(), static_cast<std::int64_t>(announced) - (8 << 20));
    ASSERT_FALSE(window.progress.empty());
    EXPECT_EQ(window.progress.back(), 100);
}

// The body's writer runs ahead of the sending by at most 64 MiB: while the service reads
// nothing, the body file stops growing well short of its end, and it is whole once the
// service reads again.
TEST(StreamedOrder, TheWriterWaitsForTheSendingWhenFarAhead) {
    CExportedOrder order(
        {std::string(40 << 20, 'a'), std::string(40 << 20, 'b'), std::string(40 << 20, 'c')});
    std::atomic<std::int64_t> bodyWhileNothingIsRead{-2};
    std::size_t announced = 0;
    CRawHttpServer service([&](CConnection& c) {
        if (!c.ReadHead()) return;
        announced = ContentLength(c.Request());
        if (!c.Pause(std::chrono::milliseconds(1000))) return;
        bodyWhileNothingIsRead = FileSize(order.BodyFile());
        if (c.Skip(announced)) c.Send(kAnswer);
    });
    order.UseService(service.HostAndPort());
    CRecordingWindow window;
    order.Dialog(window, {{5000, 5000, 5000}, {}, {}}, "ann@example.com")->OnBnClickedOk();

    EXPECT_TRUE(window.boxes.empty()) << window.boxes[0].text;
    EXPECT_EQ(window.endResult, IDOK);
    ASSERT_GT(announced, 120u << 20);
    // 64 MiB, and what the sockets hold on the way.
    EXPECT_GT(bodyWhileNothingIsRead.load(), 32 << 20);
    EXPECT_LT(bodyWhileNothingIsRead.load(), 96 << 20);
}

// Truncates a picture once the first piece of its content has gone into the body: the
// picture then reads shorter than it was when opened.
class CTruncatingOutFile : public COutFile {
public:
    CTruncatingOutFile(std::string picture, int part)
        : m_picture(std::move(picture)), m_part(part) {}
    std::size_t Write(const void* data, std::size_t size) override {
        const std::size_t taken = COutFile::Write(data, size);
        if (m_armed) {
            m_armed = false;
            EXPECT_EQ(::truncate(m_picture.c_str(), 1000), 0);
        }
        const bool partHead = std::string_view(static_cast<const char*>(data), size) ==
                              "Content-Type: image/pjpeg\r\n\r\n";
        if (partHead && ++m_parts == m_part) m_armed = true;
        return taken;
    }

private:
    std::string m_picture;
    int m_part;
    int m_parts = 0;
    bool m_armed = false;
};

TEST(StreamedOrder, APictureChangedOnTheWayCutsTheRequestShortAndKeepsEverything) {
    CExportedOrder order({std::string(3 << 20, 'a'), std::string(3 << 20, 'b')});
    std::atomic<bool> whole{true};
    std::atomic<bool> done{false};
    std::atomic<int> requests{0};
    CRawHttpServer service([&](CConnection& c) {
        if (!c.ReadHead()) return;
        ++requests;
        whole = c.Skip(ContentLength(c.Request()));
        if (whole) c.Send(kAnswer);
        done = true;
    });
    order.UseService(service.HostAndPort());
    const std::string second = order.Pictures()[1];
    CRecordingWindow window;
    CPrintServiceDlg::COptions options{
        {5000, 5000, 5000},
        [&second] { return std::make_unique<CTruncatingOutFile>(second, 2); },
        {}};
    order.Dialog(window, options, "ann@example.com")->OnBnClickedOk();

    EXPECT_EQ(BoxTexts(window),
              std::vector<std::string>{"Image file changed while it was being read:\n\n'" + second +
                                       "'"});
    EXPECT_EQ(window.endResult, IDCANCEL);
    ASSERT_TRUE(WaitUntil(done));
    EXPECT_EQ(requests.load(), 1);
    EXPECT_FALSE(whole.load()) << "the service got the whole body";
    EXPECT_TRUE(Exists(order.ControlFile()));
    for (const auto& p : order.Pictures()) EXPECT_TRUE(Exists(p)) << p;
    EXPECT_EQ(order.SavedAddress(), "");
}

// The key kept beside the body is sent first, as for a resend; when the body turns out to be
// another one, that request is cut short and the body goes again under a new key.
TEST(StreamedOrder, AKeyKeptForAnotherBodyIsNeverCompletedWithThisOne) {
    CExportedOrder order({std::string(100000, 'a'), std::string(100000, 'b')});
    const std::string oldKey(32, 'a');
    WriteFile(order.BodyFile() + ".key", oldKey + "\n" + std::string(32, '0') + "\n");
    std::vector<std::pair<std::string, bool>> seen;  // key line, body whole
    CRawHttpServer service([&](CConnection& c) {
        if (!c.ReadHead()) return;
        const std::string head = c.Request();
        const bool whole = c.Skip(ContentLength(head));
        const std::size_t at = head.find("Idempotency-Key: ");
        seen.emplace_back(at == std::string::npos ? "" : head.substr(at + 18, 32), whole);
        if (whole) c.Send(kAnswer);
    });
    order.UseService(service.HostAndPort());
    CRecordingWindow window;
    order.Dialog(window, {{5000, 5000, 5000}, {}, {}}, "ann@example.com")->OnBnClickedOk();

    EXPECT_TRUE(window.boxes.empty()) << window.boxes[0].text;
    EXPECT_EQ(window.endResult, IDOK);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(oldKey, false));
    EXPECT_NE(seen[1].first, oldKey);
    EXPECT_EQ(seen[1].first.size(), 32u);
    EXPECT_TRUE(seen[1].second);
}

}  // namespace
