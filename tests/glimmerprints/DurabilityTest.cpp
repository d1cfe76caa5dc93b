// A confirmed order survives a power cut: its pictures, its folder and the folder of all
// orders are flushed to disk before the rows that make it visible commit, and an order whose
// flush fails is refused and leaves nothing.

#include "Durability.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "Harness.h"

namespace {

using namespace gptest;

struct Flush {
    fs::path path;
    std::int64_t orders_visible;  // orders in the database when the path had been flushed
};

// Records every flush while it lives; `fail_on` (a file or folder name) makes that flush
// fail, as a disk that loses a write would.
class FlushRecorder {
public:
    FlushRecorder(fs::path data_dir, std::string fail_on = {})
        : data_dir_(std::move(data_dir)), fail_on_(std::move(fail_on)) {
        glimmer::SetFlushObserver([this](const fs::path& path) {
            if (!fail_on_.empty() && path.filename() == fail_on_) {
                throw std::runtime_error("cannot flush " + path.string() + ": I/O error");
            }
            // The data folder itself is flushed at the start, before the database has tables.
            const std::int64_t visible = path == data_dir_ ? 0 : CountRows(data_dir_, "orders");
            std::lock_guard lock(mutex_);
            flushes_.push_back({path, visible});
        });
    }
    ~FlushRecorder() { glimmer::SetFlushObserver({}); }
    std::vector<Flush> flushes() {
        std::lock_guard lock(mutex_);
        return flushes_;
    }

private:
    fs::path data_dir_;
    std::string fail_on_;
    std::mutex mutex_;
    std::vector<Flush> flushes_;
};

std::vector<Picture> ThreePictures() {
    return {{"/tmp/a.jpg", "10x15", "1", JpegBytes(300000, 1)},
            {"/tmp/b.png", "13x18", "2", PngBytes(200000, 2)},
            {"/tmp/c.jpg", "20x30", "1", JpegBytes(100000, 3)}};
}

// The position of the first flush of `path` (or of a file named so), or -1.
int FindFlush(const std::vector<Flush>& flushes, const fs::path& path) {
    for (std::size_t i = 0; i < flushes.size(); ++i) {
        if (flushes[i].path == path) return static_cast<int>(i);
    }
    return -1;
}

TEST(Durability, AnOrderIsOnDiskBeforeItIsVisible) {
    TempDir temp;
    FlushRecorder recorder(temp.path());
    RunningService service(Config(temp.path()));
    const auto answer =
        PostOrder(service.port(), BuildBody(OrderParts("ann@example.com", ThreePictures())));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    const std::vector<OrderRow> orders = OrderRows(temp.path());
    ASSERT_EQ(orders.size(), 1u);
    const fs::path pictures = temp.path() / "pictures";
    const fs::path folder = pictures / orders[0].folder;

    const std::vector<Flush> flushes = recorder.flushes();
    int last_picture = -1;
    for (const char* name : {"000001", "000002", "000003"}) {
        // Flushed where the intake wrote it, in the request's staging folder.
        int at = -1;
        for (std::size_t i = 0; i < flushes.size(); ++i) {
            const fs::path& path = flushes[i].path;
            if (path.filename() == name &&
                path.lexically_relative(temp.path() / "tmp").native().find("..") != 0) {
                at = static_cast<int>(i);
            }
        }
        ASSERT_GE(at, 0) << name << " never flushed";
        EXPECT_EQ(flushes[static_cast<std::size_t>(at)].orders_visible, 0)
            << name << " flushed after the commit";
        last_picture = std::max(last_picture, at);
    }
    const int folder_at = FindFlush(flushes, folder);
    const int pictures_at = FindFlush(flushes, pictures);
    ASSERT_GE(folder_at, 0) << "the order's folder was never flushed";
    ASSERT_GE(pictures_at, 0) << "pictures/ was never flushed";
    EXPECT_GT(folder_at, last_picture) << "the folder was flushed before its pictures";
    EXPECT_GT(pictures_at, folder_at) << "pictures/ was flushed before the order was renamed in";
    EXPECT_EQ(flushes[static_cast<std::size_t>(folder_at)].orders_visible, 0)
        << "folder flushed after the commit";
    EXPECT_EQ(flushes[static_cast<std::size_t>(pictures_at)].orders_visible, 0)
        << "pictures/ flushed after the commit";
    EXPECT_GE(FindFlush(flushes, temp.path()), 0) << "the data folder was never flushed";
}

TEST(Durability, AFailedFlushRefusesTheOrderAndKeepsNothing) {
    struct Case {
        const char* what;
        std::string fail_on;
    } const kCases[] = {
        {"a picture", "000002"},
        {"the folder of all orders", "pictures"},
    };
    for (const Case& c : kCases) {
        TempDir temp;
        FlushRecorder recorder(temp.path(), c.fail_on);
        RunningService service(Config(temp.path()));
        const auto answer =
            PostOrder(service.port(), BuildBody(OrderParts("ann@example.com", ThreePictures())));
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(answer->status, 500) << c.what;
        EXPECT_TRUE(NothingStored(temp.path())) << c.what;
    }
}

}  // namespace
