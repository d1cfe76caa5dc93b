#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/FileSystem.h"
#include "support/TempDir.h"

namespace {

std::int64_t SizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The name goes at once and the content when it is freed (by Free, else at the end), also
// when the name stays: a second link to the same file shows what the removal freed.
TEST(FileSystem, FileRemovalFreesTheContentBehindTheName) {
    CTempDir dir;
    const std::string body = dir / "body.txt", link = dir / "link.txt";
    WriteFile(body, std::string(1 << 20, 'x'));
    ASSERT_EQ(::link(body.c_str(), link.c_str()), 0);
    CFileRemoval removal;
    CString reason;
    EXPECT_TRUE(removal.Remove(body.c_str(), reason));
    EXPECT_FALSE(Exists(body));
    removal.Wait();
    EXPECT_EQ(SizeOf(link), 1 << 20) << "freed before Free";
    removal.Free();
    removal.Wait();
    EXPECT_EQ(SizeOf(link), 0);

    // A name that cannot be removed: the failure is told, and the content is freed anyway.
    WriteFile(body, std::string(1 << 20, 'x'));
    SetUnlinkFunction([](const char*) {
        errno = EBUSY;
        return -1;
    });
    const bool removed = removal.Remove(body.c_str(), reason);
    SetUnlinkFunction(nullptr);
    removal.Free();
    removal.Wait();
    EXPECT_FALSE(removed);
    EXPECT_EQ(reason.str(), std::strerror(EBUSY));
    EXPECT_EQ(SizeOf(body), 0);

    // Held to the end without Free: the end frees it.
    WriteFile(body, std::string(1 << 20, 'x'));
    ASSERT_EQ(::unlink(link.c_str()), 0);
    ASSERT_EQ(::link(body.c_str(), link.c_str()), 0);
    {
        CFileRemoval ending;
        EXPECT_TRUE(ending.Remove(body.c_str(), reason));
    }
    EXPECT_EQ(SizeOf(link), 0);
}

// What is no regular file is removed by its name only, and never opened for the freeing: a
// named pipe would wait for a reader for ever, a link's target is not the order's.
TEST(FileSystem, FileRemovalOfWhatIsNoRegularFile) {
    CTempDir dir;
    const std::string target = dir / "kept.jpg", link = dir / "body.txt", fifo = dir / "fifo";
    WriteFile(target, "keep me");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    CFileRemoval removal;
    CString reason;
    EXPECT_TRUE(removal.Remove(link.c_str(), reason));
    EXPECT_TRUE(removal.Remove(fifo.c_str(), reason));
    EXPECT_FALSE(removal.Remove((dir / "missing").c_str(), reason));
    removal.Free();
    removal.Wait();
    EXPECT_FALSE(Exists(link));
    EXPECT_FALSE(Exists(fifo));
    EXPECT_EQ(SizeOf(target), 7);
}

}  // namespace
