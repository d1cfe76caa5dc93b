#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "order/OrderKey.h"
#include "platform/FileSystem.h"
#include "submit/Cleanup.h"
#include "support/TempDir.h"

namespace {

class CleanupTest : public ::testing::Test {
protected:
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
        RemoveImageFolders(c.pictureFolder.c_str(), c.controlFolder.c_str());
        EXPECT_TRUE(Exists(c.pictureFolder)) << c.pictureFolder;
    }
}

TEST_F(CleanupTest, EmptiedFoldersAreRemovedUpToTheFirstThatHoldsSomething) {
    MakeDirs(dir / "Orders/Job17");
    RemoveImageFolders((dir / "Orders/Job17/").c_str(), controlDir.c_str());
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
    RemoveImageFolders((dir / "Orders/JOB17/").c_str(), controlDir.c_str());
    EXPECT_FALSE(Exists(dir / "Orders"));
    EXPECT_TRUE(Exists(dir / "orders/job17/keep.jpg"));
}

TEST_F(CleanupTest, AFolderHoldingAUsersFileStays) {
    MakeDirs(dir / "Orders/Job17");
    WriteFile(dir / "Orders/Job17/mine.txt", "the user's");
    RemoveImageFolders((dir / "Orders/Job17/").c_str(), controlDir.c_str());
    EXPECT_TRUE(Exists(dir / "Orders/Job17/mine.txt"));
}

// The control folder named by another text than the picture folder's: through a link, with
// "./" or with "//". The pictures lie inside it, so nothing goes, however empty.
TEST_F(CleanupTest, TheControlFolderIsRecognisedWhateverTextNamesIt) {
    ASSERT_EQ(::symlink(controlDir.c_str(), (dir / "link").c_str()), 0);
    MakeDirs(dir / "Export/Images");
    for (const std::string& control :
         {dir / "link", dir / "./Export", dir.path() + "//Export", dir / "Export/"}) {
        RemoveImageFolders((dir / "Export/Images/").c_str(), control.c_str());
        EXPECT_TRUE(Exists(dir / "Export/Images")) << control;
        EXPECT_TRUE(Exists(controlDir)) << control;
    }
    // Pictures named through the link, the control folder by its own path.
    RemoveImageFolders((dir / "link/Images/").c_str(), controlDir.c_str());
    EXPECT_TRUE(Exists(dir / "Export/Images"));
}

TEST_F(CleanupTest, TheHomeFolderAndTheFoldersHoldingItStay) {
    MakeDirs(dir / "users/ann/Job17");
    CScopedEnv home("HOME", (dir / "users/ann").c_str());
    RemoveImageFolders((dir / "users/ann/Job17/").c_str(), controlDir.c_str());
    EXPECT_FALSE(Exists(dir / "users/ann/Job17"));
    EXPECT_TRUE(Exists(dir / "users/ann"));  // empty now, but it is the home folder

    // Home reached through a link: the real folder is what counts.
    ASSERT_EQ(::symlink((dir / "users/ann").c_str(), (dir / "home-link").c_str()), 0);
    MakeDirs(dir / "users/ann/Job18");
    CScopedEnv linkedHome("HOME", (dir / "home-link").c_str());
    RemoveImageFolders((dir / "users/ann/Job18/").c_str(), controlDir.c_str());
    EXPECT_FALSE(Exists(dir / "users/ann/Job18"));
    EXPECT_TRUE(Exists(dir / "users/ann"));
}

TEST_F(CleanupTest, AFolderDirectlyUnderTheRootStays) {
    char top[] = "/pvtest-top-XXXXXX";
    if (::mkdtemp(top) == nullptr) GTEST_SKIP() << "cannot make a folder under /: " << errno;
    const std::string folder = top;
    MakeDirs(folder + "/Job17");
    RemoveImageFolders((folder + "/Job17/").c_str(), controlDir.c_str());
    const bool jobGone = !Exists(folder + "/Job17");
    const bool topKept = Exists(folder);
    ::rmdir((folder + "/Job17").c_str());
    ::rmdir(folder.c_str());
    EXPECT_TRUE(jobGone);
    EXPECT_TRUE(topKept);  // empty, but a top-level folder like /tmp or /home
}

TEST_F(CleanupTest, OddPictureFoldersEndTheClimb) {
    for (const char* folder : {"", "relative", "/", "//", "ab/"}) {
        RemoveImageFolders(folder, controlDir.c_str());
    }
    EXPECT_TRUE(Exists(controlDir));
}

// Every file of the order goes; one that cannot is named in the one box, and the others
// still go. A file already gone counts as deleted.
TEST_F(CleanupTest, DeleteOrderFilesNamesWhatStays) {
    const std::string p1 = dir / "p1.jpg", p2 = dir / "p2.jpg";
    const std::string control = controlDir + "/order.ctl", body = controlDir + "/order.txt";
    OrderPaths paths;
    paths.strControlFile = control.c_str();
    paths.strBodyFile = body.c_str();
    Order order;
    for (const std::string& p : {p1, p2, dir / "gone.jpg"}) {
        OrderRecord record;
        record.strTempFile = p.c_str();
        order.records.push_back(record);
    }
    const auto makeFiles = [&] {
        for (const std::string& f :
             {p1, p2, control, body, std::string(OrderKeyFilePath(body.c_str()))})
            WriteFile(f, "x");
    };
    makeFiles();
    CFileRemoval removal;
    EXPECT_EQ(DeleteOrderFiles(order, paths, removal), std::nullopt);
    for (const std::string& f : {p1, p2, control, body}) EXPECT_FALSE(Exists(f)) << f;
    EXPECT_FALSE(Exists(OrderKeyFilePath(body.c_str()).str()));

    makeFiles();
    static const char* undeletable = nullptr;
    undeletable = p2.c_str();
    SetUnlinkFunction([](const char* path) {
        if (std::string(path) == undeletable) {
            errno = EBUSY;
            return -1;
        }
        return ::unlink(path);
    });
    const std::optional<CBoxText> box = DeleteOrderFiles(order, paths, removal);
    SetUnlinkFunction(nullptr);
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(box->text.str(), "Unable to delete file:\n\n'" + p2 + "'\n\n" + std::strerror(EBUSY));
    EXPECT_EQ(box->type, MB_ICONERROR);
    EXPECT_TRUE(Exists(p2));
    for (const std::string& f : {p1, control, body}) EXPECT_FALSE(Exists(f)) << f;
}

}  // namespace
