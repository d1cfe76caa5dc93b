#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/FileSystem.h"
#include "platform/WaitHook.h"
#include "support/TempDir.h"

namespace {

std::int64_t SizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A large file is freed in steps, with the wait hook between them; the file itself stays
// until it is removed.
TEST(FileSystem, ShrinkFileInStepsCallsTheHookBetweenSteps) {
    CTempDir dir;
    const std::string big = dir / "body.txt";
    WriteFile(big, "");
    ASSERT_EQ(::truncate(big.c_str(), 100 << 20), 0);  // 100 MiB
    int calls = 0;
    {
        CWaitHook hook([&calls] { ++calls; });
        ShrinkFileInSteps(big.c_str());
    }
    EXPECT_EQ(SizeOf(big), 0);
    EXPECT_GE(calls, 3);

    // Nothing to do, and nothing that is not a regular file is touched.
    ShrinkFileInSteps((dir / "missing").c_str());
    EXPECT_FALSE(Exists(dir / "missing"));
    ShrinkFileInSteps(dir.path().c_str());
    EXPECT_TRUE(Exists(dir.path()));
}

}  // namespace
