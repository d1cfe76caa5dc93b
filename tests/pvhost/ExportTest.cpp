/*
 * Tests the export side of pvhost: how copied pictures are named, how control-file lines are
 * formatted, and ExportOrder. ExportOrder copies the pictures into an images folder inside a new
 * or given export folder and writes order.ctl beside that folder. The results are read back
 * through the tool's own readers, so the written files must parse the way the tool parses them.
 * The fixture points TMPDIR at a private folder, so every failing case can prove that nothing was
 * left there. The last test follows an export after its files are removed, using InspectExport,
 * DescribeState and RemoveEmptyExport.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "PvhostTestSupport.h"
#include "order/ControlFile.h"
#include "order/Order.h"
#include "pvhost/Export.h"
#include "support/TempDir.h"

namespace {

using pvhost::ExportedOrder;
using pvhost::ExportOrder;
using pvhost::ExportRequest;

// The control file as the tool's own reader sees it.
std::vector<OrderRecord> ReadWithTheTool(const std::string& controlFile) {
    // Only the records member of the read result is used, with English messages.
    return ReadControlFile(controlFile.c_str(), CMessages(LANG_ENGLISH)).records;
}

TEST(PvhostNames, ImageNameAndExtension) {
    struct Case {
        const char* picture;
        const char* name;
        const char* extension;
    } cases[] = {
        {"/photos/Beach.jpg", "Beach", ".jpg"},
        {"a.b.png", "a.b", ".png"},
        {"noext", "noext", ""},
        {".hidden", ".hidden", ""},
        {"/x.y/photo", "photo", ""},  // a dot in a folder name does not count
        {"Strand S\xC3\xBC"
         "d.JPEG",
         "Strand S\xC3\xBC"
         "d",
         ".JPEG"},
        {" spaced .jpg", " spaced ", ".jpg"},
        {"trailing.", "trailing", "."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pvhost::ImageNameOf(c.picture), c.name) << c.picture;
        EXPECT_EQ(pvhost::ExtensionOf(c.picture), c.extension) << c.picture;
    }
}

// The copies keep the pictures' own names, unique within the export; a numbered name that a
// later picture carries itself moves that picture on to the next free number.
TEST(PvhostExportNames, CopiesAreNamedAfterTheirPictures) {
    // In the third case, beach-2.jpg has already gone to the second picture, so the third picture,
    // named beach-2.jpg itself, becomes beach-2-2.jpg. In the fourth case, the first picture holds
    // beach-2.jpg, so the second beach.jpg skips 2 and becomes beach-3.jpg. For x.tar.gz the
    // number goes only before the last extension, giving x.tar-2.gz.
    struct Case {
        std::vector<std::string> pictures;
        std::vector<std::string> names;
    } const cases[] = {
        {{"/a/beach.jpg", "/b/forest.png"}, {"beach.jpg", "forest.png"}},
        {{"/a/beach.jpg", "/b/beach.jpg", "/c/beach.jpg"},
         {"beach.jpg", "beach-2.jpg", "beach-3.jpg"}},
        {{"/a/beach.jpg", "/b/beach.jpg", "beach-2.jpg"},
         {"beach.jpg", "beach-2.jpg", "beach-2-2.jpg"}},
        {{"beach-2.jpg", "/a/beach.jpg", "/b/beach.jpg"},
         {"beach-2.jpg", "beach.jpg", "beach-3.jpg"}},
        // Another extension is another name; letter case counts, as on the disk.
        {{"/a/beach.jpg", "/b/beach.png", "/c/Beach.jpg"}, {"beach.jpg", "beach.png", "Beach.jpg"}},
        {{"/a/README", "/b/README", "/a/.hidden", "/b/.hidden", "/a/x.tar.gz", "/b/x.tar.gz"},
         {"README", "README-2", ".hidden", ".hidden-2", "x.tar.gz", "x.tar-2.gz"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pvhost::CopyFileNames(c.pictures), c.names)
            << ::testing::PrintToString(c.pictures);
    }
}

// The order layer's writer makes the line; pvhost refuses what its host's readers would split.
TEST(PvhostControlLine, LinesAreWrittenByTheOrderLayerWithinTheHostsLimit) {
    // The temporary file's path fills the line up to `total` bytes.
    auto record = [](std::string name, size_t total = 0) {
        OrderRecord r;
        r.strTempFile = "/t/img0001.jpg";
        r.nQuantity = 12;
        r.strFormat = "4.00x6.00";
        r.strReserved = pvhost::kReservedValue;
        r.strImageName = name;
        // rest counts the fixed fields with their separators plus the name, and one more byte is
        // taken off for the leading slash. For name x and a total of 258: "|12|4.00x6.00|0|" is 16
        // bytes, so rest is 17, and the path is '/' plus 240 t's. That makes 241 + 17 = 258 bytes,
        // which is just within the limit; a total of 259 crosses it.
        const size_t rest = std::string("|12|4.00x6.00|0|").size() + name.size();
        if (total > 0) r.strTempFile = "/" + std::string(total - rest - 1, 't');
        return r;
    };
    // With the default 14-byte path, a name of 300 n's gives 14 + 16 + 300 = 330 bytes, the figure
    // the message must report.
    struct Case {
        OrderRecord record;
        const char* error;  // nullptr: written
    } const cases[] = {
        {record("Beach"), nullptr},
        {record("x", 258), nullptr},
        {record("x", 259),
         "the control-file line for x would have 259 bytes; the tool reads at "
         "most 258"},
        {record(std::string(300, 'n')), "would have 330 bytes"},
        // The writer's own refusal comes through as it is.
        {record("a|b"), "the picture's name holds '|'"},
    };
    for (const auto& c : cases) {
        // The line starts as a marker, so a refused record can be shown to leave the output
        // untouched.
        std::string line = "untouched";
        std::string error;
        const bool ok = pvhost::FormatExportLine(c.record, line, error);
        if (!c.error) {
            EXPECT_TRUE(ok) << error;
            EXPECT_EQ(line, c.record.strTempFile.str() + "|12|4.00x6.00|0|" +
                                c.record.strImageName.str());
        } else {
            EXPECT_FALSE(ok) << c.record.strImageName;
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            EXPECT_EQ(line, "untouched");
        }
    }
}

// Members are built in declaration order, so tmp already exists when tmpdir reads its path.
class PvhostExport : public ::testing::Test {
protected:
    CTempDir pictures;
    CTempDir tmp;
    CScopedEnv tmpdir{"TMPDIR", tmp.path().c_str()};
};

TEST_F(PvhostExport, CopiesAndControlFileReadByTheTool) {
    // Two pictures share the name Beach.jpg in different folders. The contents hold a zero byte
    // and line-end bytes, and one file has 200000 bytes, so each copy is later compared byte for
    // byte with its original.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"Beach.jpg", std::string("\xFF\xD8\xFF\xE0\0\r\n\x1A jpeg", 13)},
        {"Strand S\xC3\xBC"
         "d 2.png",
         "\x89PNG\r\n\x1A\n"},
        {"a.b.c.jpeg", std::string(200000, 'p')},
        {"Beach.jpg", "second picture of the same name"},  // in another folder
    };
    ExportRequest request;
    request.format = "5.00x7.00";
    request.quantity = 3;
    for (size_t i = 0; i < files.size(); ++i) {
        // Each picture gets its own folder (f0, f1, ...), so both Beach.jpg files can exist at
        // once.
        std::string folder = pictures / ("f" + std::to_string(i));
        MakeDirs(folder);
        WriteFile(folder + "/" + files[i].first, files[i].second);
        request.pictures.push_back(folder + "/" + files[i].first);
    }

    ExportedOrder order;
    std::string error;
    ASSERT_TRUE(ExportOrder(request, order, error)) << error;
    EXPECT_TRUE(order.createdFolder);
    // When no export folder is given, a new one is made under TMPDIR with a name starting with
    // pvexport-.
    EXPECT_EQ(order.folder.rfind(tmp / "pvexport-", 0), 0u) << order.folder;
    EXPECT_EQ(order.controlFile, order.folder + "/order.ctl");
    EXPECT_EQ(order.imagesFolder, order.folder + "/images");
    EXPECT_EQ(ListFolder(order.folder), (std::vector<std::string>{"images", "order.ctl"}));
    EXPECT_EQ(ListFolder(order.imagesFolder), (std::vector<std::string>{"Beach-2.jpg", "Beach.jpg",
                                                                        "Strand S\xC3\xBC"
                                                                        "d 2.png",
                                                                        "a.b.c.jpeg"}));
    // tempFiles follows the request order, so its last entry is the later Beach.jpg, renamed
    // Beach-2.jpg.
    EXPECT_EQ(order.tempFiles.back(), order.imagesFolder + "/Beach-2.jpg");

    const std::vector<OrderRecord> records = ReadWithTheTool(order.controlFile);
    // Each image name is the picture's name without its extension. Duplicates stay, so both Beach
    // records carry the same name although their copies differ.
    const char* names[] = {"Beach",
                           "Strand S\xC3\xBC"
                           "d 2",
                           "a.b.c", "Beach"};
    ASSERT_EQ(records.size(), files.size());
    ASSERT_EQ(order.tempFiles.size(), files.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const OrderRecord& r = records[i];
        EXPECT_EQ(r.strTempFile, order.tempFiles[i].c_str());
        EXPECT_EQ(ReadFile(order.tempFiles[i]), files[i].second) << i;
        EXPECT_EQ(r.nQuantity, 3);
        EXPECT_EQ(r.strFormat, "5.00x7.00");
        EXPECT_EQ(r.strReserved, "0");
        EXPECT_EQ(r.strImageName, names[i]);
    }
    // The originals stay where they are.
    for (const std::string& picture : request.pictures) EXPECT_TRUE(Exists(picture));

    // The tool takes its picture folder from the first line.
    EXPECT_EQ(ReadImageDir(order.controlFile.c_str(), CMessages(LANG_ENGLISH)),
              (order.imagesFolder + "/").c_str());
    EXPECT_EQ(OrderPathsFor(order.controlFile.c_str()).strControlDir, order.folder.c_str());

    // The export made its own folder, so removing it leaves TMPDIR empty.
    pvhost::RemoveExport(order);
    EXPECT_TRUE(ListFolder(tmp.path()).empty());
}

// Each bad picture sits between two good ones, so the failure comes partway through the list;
// TMPDIR must still be empty afterwards.
TEST_F(PvhostExport, PictureProblemsLeaveNothingBehind) {
    WriteFile(pictures / "good.jpg", "ok");
    WriteFile(pictures / "a|b.jpg", "bar");
    WriteFile(pictures / "line\nbreak.jpg", "lf");
    MakeDirs(pictures / "folder.jpg");
    // A 244-byte file name puts its control-file line over the tool's 258-byte limit.
    std::string longName = std::string(240, 'n') + ".jpg";
    WriteFile(pictures / longName, "long");
    struct Case {
        std::string picture;
        std::string error;
    } cases[] = {
        {pictures / "missing.jpg", "cannot read picture"},
        {pictures / "folder.jpg", "not a picture file"},
        {pictures / "a|b.jpg", "holds '|'"},
        {pictures / "line\nbreak.jpg", "line break"},
        {pictures / longName, "the tool reads at most 258"},
        {pictures.path() + "/", "not a picture file"},
        // A regular file whose read fails (offset 0 of a process's memory is unmapped),
        // which root cannot be kept from either.
        {"/proc/self/mem", "cannot read picture /proc/self/mem"},
    };
    for (const auto& c : cases) {
        ExportRequest request;
        request.format = "4.00x6.00";
        request.pictures = {pictures / "good.jpg", c.picture, pictures / "good.jpg"};
        ExportedOrder order;
        std::string error;
        EXPECT_FALSE(ExportOrder(request, order, error)) << c.picture;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_TRUE(ListFolder(tmp.path()).empty()) << c.picture;
    }
}

// The format is checked before anything is made, so a refused one leaves nothing behind.
TEST_F(PvhostExport, FormatThatCannotBeWrittenLeavesNothingBehind) {
    WriteFile(pictures / "good.jpg", "ok");
    struct Case {
        const char* format;
        const char* error;
    } const cases[] = {
        {"", "the print format is empty"},
        {"4|6", "the print format holds '|'"},
        {"4.00x6.00\n", "the print format holds a line break"},
    };
    for (const auto& c : cases) {
        ExportRequest request;
        request.format = c.format;
        request.pictures = {pictures / "good.jpg"};
        ExportedOrder order;
        std::string error;
        EXPECT_FALSE(ExportOrder(request, order, error)) << c.format;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_TRUE(ListFolder(tmp.path()).empty()) << c.format;
    }
}

TEST_F(PvhostExport, UnreadablePictureLeavesNothingBehind) {
    // Root can read a file with mode 0, so the read would not fail and the case is skipped.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    WriteFile(pictures / "secret.jpg", "x");
    ASSERT_EQ(::chmod((pictures / "secret.jpg").c_str(), 0), 0);
    ExportRequest request;
    request.format = "4.00x6.00";
    request.pictures = {pictures / "secret.jpg"};
    ExportedOrder order;
    std::string error;
    EXPECT_FALSE(ExportOrder(request, order, error));
    EXPECT_NE(error.find("cannot read picture"), std::string::npos) << error;
    EXPECT_TRUE(ListFolder(tmp.path()).empty());
}

TEST_F(PvhostExport, GivenExportFolder) {
    WriteFile(pictures / "p.jpg", "p");
    ExportRequest request;
    request.format = "4.00x6.00";
    request.pictures = {pictures / "p.jpg"};
    std::string error;

    // A new folder (parents included) is made, and removed again with the export.
    request.exportDir = tmp / "new/export/";
    ExportedOrder created;
    ASSERT_TRUE(ExportOrder(request, created, error)) << error;
    EXPECT_TRUE(created.createdFolder);
    EXPECT_EQ(created.folder, tmp / "new/export");
    EXPECT_TRUE(Exists(tmp / "new/export/images/p.jpg"));
    pvhost::RemoveExport(created);
    EXPECT_FALSE(Exists(tmp / "new/export"));

    // An existing empty folder is used and stays.
    MakeDirs(tmp / "empty");
    request.exportDir = tmp / "empty";
    ExportedOrder existing;
    ASSERT_TRUE(ExportOrder(request, existing, error)) << error;
    EXPECT_FALSE(existing.createdFolder);
    EXPECT_EQ(ListFolder(tmp / "empty"), (std::vector<std::string>{"images", "order.ctl"}));
    pvhost::RemoveExport(existing);
    EXPECT_TRUE(Exists(tmp / "empty"));
    EXPECT_TRUE(ListFolder(tmp / "empty").empty());

    // A folder that holds something, or a file, is refused and left alone.
    MakeDirs(tmp / "full");
    WriteFile(tmp / "full/keep.txt", "");
    request.exportDir = tmp / "full";
    ExportedOrder refused;
    EXPECT_FALSE(ExportOrder(request, refused, error));
    EXPECT_NE(error.find("not empty"), std::string::npos) << error;
    EXPECT_EQ(ListFolder(tmp / "full"), (std::vector<std::string>{"keep.txt"}));
    // A given path that names an existing regular file is refused with its own message.
    request.exportDir = tmp / "full/keep.txt";
    EXPECT_FALSE(ExportOrder(request, refused, error));
    EXPECT_NE(error.find("is a file"), std::string::npos) << error;

    // The tool strips double quotes from its command line, so such a folder cannot work.
    request.exportDir = tmp / "say \"cheese\"";
    EXPECT_FALSE(ExportOrder(request, refused, error));
    EXPECT_NE(error.find("double quote"), std::string::npos) << error;
    EXPECT_FALSE(Exists(tmp / "say \"cheese\""));
}

// Files are removed one at a time, and DescribeState follows along. It counts the pictures still
// present, in singular or plural, and tells whether the control file remains. Once nothing is
// left, it reports the order as sent. RemoveEmptyExport refuses while any picture is still there
// and removes the folder once all are gone.
TEST_F(PvhostExport, StateAfterTheToolRan) {
    WriteFile(pictures / "p.jpg", "p");
    WriteFile(pictures / "q.jpg", "q");
    ExportRequest request;
    request.format = "4.00x6.00";
    request.pictures = {pictures / "p.jpg", pictures / "q.jpg"};
    ExportedOrder order;
    std::string error;
    ASSERT_TRUE(ExportOrder(request, order, error)) << error;

    auto describe = [&order]() {
        return pvhost::DescribeState(order, pvhost::InspectExport(order));
    };
    EXPECT_EQ(describe(), "order kept: control file and 2 pictures still in " + order.folder);
    ::unlink(order.tempFiles[0].c_str());
    EXPECT_EQ(describe(), "order kept: control file and 1 picture still in " + order.folder);
    ::unlink(order.controlFile.c_str());
    EXPECT_EQ(describe(),
              "order incomplete: control file removed, 1 picture still in " + order.folder);
    EXPECT_FALSE(pvhost::RemoveEmptyExport(order));  // a picture is still there
    EXPECT_TRUE(Exists(order.folder));
    ::unlink(order.tempFiles[1].c_str());
    EXPECT_EQ(describe(), "order sent: files removed");
    EXPECT_TRUE(pvhost::RemoveEmptyExport(order));
    EXPECT_FALSE(Exists(order.folder));
}

}  // namespace
