#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "dialog/PrintServiceDlg.h"
#include "support/RecordingWindow.h"
#include "support/TempDir.h"

namespace {

class CleanupTest : public ::testing::Test {
protected:
    CRecordingWindow window;
    CPrintServiceDlg dlg{window};
    CTempDir dir;
    std::string controlDir = dir / "Export";

    CleanupTest() { MakeDirs(controlDir); }
};

TEST_F(CleanupTest, PicturesBesideTheControlFileStay) {
    struct Case {
        std::string pictureFolder, controlFolder;
    } cases[] = {
        {dir / "Export/Images/", controlDir},
        {dir / "export/pics/", controlDir},  // letter case does not count in the test
        {dir / "ExportPics/", controlDir},   // a text test, not a folder test
        {dir / "Orders/Job17/", ""},         // an empty control folder begins every path
    };
    for (const auto& c : cases) {
        MakeDirs(c.pictureFolder);
        EXPECT_EQ(dlg.RemoveImageFolders(c.pictureFolder.c_str(), c.controlFolder.c_str()), 0);
        EXPECT_TRUE(Exists(c.pictureFolder)) << c.pictureFolder;
    }
}

TEST_F(CleanupTest, EmptiedFoldersAreRemovedUpToTheFirstThatHoldsSomething) {
    MakeDirs(dir / "Orders/Job17");
    dlg.RemoveImageFolders((dir / "Orders/Job17/").c_str(), controlDir.c_str());
    EXPECT_FALSE(Exists(dir / "Orders/Job17"));
    EXPECT_FALSE(Exists(dir / "Orders"));
    EXPECT_TRUE(Exists(dir.path()));  // it still holds the control folder
    EXPECT_TRUE(Exists(controlDir));
}

TEST_F(CleanupTest, FoldersAreRemovedByThePathAsWritten) {
    // On a case-sensitive file system the lower-cased path would be another folder.
    MakeDirs(dir / "Orders/JOB17");
    MakeDirs(dir / "orders/job17");
    WriteFile(dir / "orders/job17/keep.jpg", "x");
    dlg.RemoveImageFolders((dir / "Orders/JOB17/").c_str(), controlDir.c_str());
    EXPECT_FALSE(Exists(dir / "Orders"));
    EXPECT_TRUE(Exists(dir / "orders/job17/keep.jpg"));
}

TEST_F(CleanupTest, AFolderHoldingAUsersFileStays) {
    MakeDirs(dir / "Orders/Job17");
    WriteFile(dir / "Orders/Job17/mine.txt", "the user's");
    dlg.RemoveImageFolders((dir / "Orders/Job17/").c_str(), controlDir.c_str());
    EXPECT_TRUE(Exists(dir / "Orders/Job17/mine.txt"));
    EXPECT_TRUE(window.boxes.empty());
}

// The control folder named by another text than the picture folder's: through a link, with
// "./" or with "//". The pictures lie inside it, so nothing goes, however empty.
TEST_F(CleanupTest, TheControlFolderIsRecognisedWhateverTextNamesIt) {
    ASSERT_EQ(::symlink(controlDir.c_str(), (dir / "link").c_str()), 0);
    MakeDirs(dir / "Export/Images");
    for (const std::string& control :
         {dir / "link", dir / "./Export", dir.path() + "//Export", dir / "Export/"}) {
        dlg.RemoveImageFolders((dir / "Export/Images/").c_str(), control.c_str());
        EXPECT_TRUE(Exists(dir / "Export/Images")) << control;
        EXPECT_TRUE(Exists(controlDir)) << control;
    }
    // Pictures named through the link, the control folder by its own path.
    dlg.RemoveImageFolders((dir / "link/Images/").c_str(), controlDir.c_str());
    EXPECT_TRUE(Exists(dir / "Export/Images"));
}

TEST_F(CleanupTest, TheHomeFolderAndTheFoldersHoldingItStay) {
    MakeDirs(dir / "users/ann/Job17");
    CScopedEnv home("HOME", (dir / "users/ann").c_str());
    dlg.RemoveImageFolders((dir / "users/ann/Job17/").c_str(), controlDir.c_str());
    EXPECT_FALSE(Exists(dir / "users/ann/Job17"));
    EXPECT_TRUE(Exists(dir / "users/ann"));  // empty now, but it is the home folder

    // Home reached through a link: the real folder is what counts.
    ASSERT_EQ(::symlink((dir / "users/ann").c_str(), (dir / "home-link").c_str()), 0);
    MakeDirs(dir / "users/ann/Job18");
    CScopedEnv linkedHome("HOME", (dir / "home-link").c_str());
    dlg.RemoveImageFolders((dir / "users/ann/Job18/").c_str(), controlDir.c_str());
    EXPECT_FALSE(Exists(dir / "users/ann/Job18"));
    EXPECT_TRUE(Exists(dir / "users/ann"));
}

TEST_F(CleanupTest, AFolderDirectlyUnderTheRootStays) {
    char top[] = "/pvtest-top-XXXXXX";
    if (::mkdtemp(top) == nullptr) GTEST_SKIP() << "cannot make a folder under /: " << errno;
    const std::string folder = top;
    MakeDirs(folder + "/Job17");
    dlg.RemoveImageFolders((folder + "/Job17/").c_str(), controlDir.c_str());
    const bool jobGone = !Exists(folder + "/Job17");
    const bool topKept = Exists(folder);
    ::rmdir((folder + "/Job17").c_str());
    ::rmdir(folder.c_str());
    EXPECT_TRUE(jobGone);
    EXPECT_TRUE(topKept);  // empty, but a top-level folder like /tmp or /home
}

TEST_F(CleanupTest, OddPictureFoldersEndTheClimb) {
    for (const char* folder : {"", "relative", "/", "//", "ab/"}) {
        EXPECT_EQ(dlg.RemoveImageFolders(folder, controlDir.c_str()), 0) << folder;
    }
    EXPECT_TRUE(Exists(controlDir));
}

}  // namespace
