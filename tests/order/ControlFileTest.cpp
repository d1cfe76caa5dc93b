/*
 * Checks the control-file reader: ParseRecord splitting one '|' line into five values,
 * ReadControlFile reading a whole file into records, and GetControlDir and ReadImageDir finding
 * folders. Each test writes bytes into a temporary control file and runs the reader. It then
 * compares either the records, flattened into Parsed rows, or the texts of the boxes a raised
 * CErrorText carries, first shown first. The fixture's message catalogue sets the language of
 * those texts, so the expected strings are English unless a test passes another catalogue.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "host/Catalogue.h"
#include "host/MessageIds.h"
#include "order/ControlFile.h"
#include "platform/ErrorText.h"
#include "support/TempDir.h"

namespace {

// One record flattened to plain values, so a whole case compares with one EXPECT_EQ. index is the
// 1-based position Pass gives, or 0 where a single line is parsed; the defaulted == compares it
// too.
struct Parsed {
    int index;
    std::string file, format, reserved, name;
    int quantity;
    bool operator==(const Parsed&) const = default;
};

// Lets gtest print a row in the control file's own value order,
// file|quantity|format|reserved|name, after its index, so a failing case reads like the line it
// came from.
std::ostream& operator<<(std::ostream& os, const Parsed& p) {
    return os << p.index << ":" << p.file << "|" << p.quantity << "|" << p.format << "|"
              << p.reserved << "|" << p.name;
}

// The texts of the boxes a failure carries, first shown first.
std::vector<std::string> BoxTexts(const CErrorText& e) {
    std::vector<std::string> texts;
    for (const CBoxText& box : e.Boxes()) texts.push_back(box.text.str());
    return texts;
}

class ControlFileTest : public ::testing::Test {
protected:
    CMessages messages{LANG_ENGLISH};
    CTempDir dir;
    std::string controlFile = dir / "order.ctl";

    // Resets the path as well as the bytes, because a test may have pointed controlFile elsewhere
    // before writing.
    void SetControlFile(const std::string& bytes) {
        controlFile = dir / "order.ctl";
        WriteFile(controlFile, bytes);
    }

    // Reads the control file; returns the records numbered from 1, or the raised boxes'
    // texts in `boxes`.
    std::vector<Parsed> Pass(std::vector<std::string>* boxes = nullptr) {
        // Stays empty when the reader raises, since rows are added only after ReadControlFile has
        // returned the whole order; a failing file never yields some of its records.
        std::vector<Parsed> got;
        try {
            const Order order = ReadControlFile(controlFile.c_str(), messages);
            int index = 0;
            for (const OrderRecord& r : order.records)
                got.push_back({++index, r.strTempFile.str(), r.strFormat.str(), r.strReserved.str(),
                               r.strImageName.str(), r.nQuantity});
        } catch (const CErrorText& e) {
            // Without a vector to fill, a raise is itself a test failure, so callers that expect
            // success need not check any boxes.
            if (boxes)
                *boxes = BoxTexts(e);
            else
                ADD_FAILURE() << "raised: " << e.Text().str();
        }
        return got;
    }
};

TEST_F(ControlFileTest, ParseRecordFindsFiveValues) {
    // Shared result for the lines that differ from the plain one only in empty or extra values:
    // empty values between separators are skipped and a sixth value is dropped. Spaces around the
    // name are kept, while the quantity reads leading digits after blanks and a sign, so "2x"
    // gives 2 and "three" gives 0.
    const Parsed beach{0, "/tmp/a.jpg", "4.00x6.00", "x", "Beach", 2};
    struct Case {
        const char* line;
        Parsed expected;
    } cases[] = {
        {"/tmp/a.jpg|2|4.00x6.00|x|Beach", beach},
        {"/tmp/a.jpg||2|4.00x6.00|x|Beach", beach},      // doubled separator
        {"|/tmp/a.jpg|2|4.00x6.00|x|Beach", beach},      // leading separator
        {"/tmp/a.jpg|2|4.00x6.00|x|Beach|more", beach},  // sixth value ignored
        {"/tmp/a.jpg| 3|4.00x6.00|x| Beach ", {0, "/tmp/a.jpg", "4.00x6.00", "x", " Beach ", 3}},
        {"/tmp/a.jpg|three|f|x|n", {0, "/tmp/a.jpg", "f", "x", "n", 0}},
        {"/tmp/a.jpg|2x|f|x|n", {0, "/tmp/a.jpg", "f", "x", "n", 2}},
        {"/tmp/a.jpg|-4|f|x|n", {0, "/tmp/a.jpg", "f", "x", "n", -4}},
        {"/tmp/a.jpg|\t+7|f|x|n", {0, "/tmp/a.jpg", "f", "x", "n", 7}},
        // Beyond 32 bits the quantity stops at the limit instead of overflowing.
        {"/tmp/a.jpg|99999999999999|f|x|n", {0, "/tmp/a.jpg", "f", "x", "n", INT32_MAX}},
        {"/tmp/a.jpg|-99999999999999|f|x|n", {0, "/tmp/a.jpg", "f", "x", "n", INT32_MIN}},
        {"/tmp/My Pictures/a b.jpg|1|10.00x15.00|r|Ä Name",
         {0, "/tmp/My Pictures/a b.jpg", "10.00x15.00", "r", "Ä Name", 1}},
    };
    for (const auto& c : cases) {
        OrderRecord r;
        // Assigns into a default record, so a throw is reported for this line and the comparison
        // below still runs, failing on the empty values.
        EXPECT_NO_THROW(r = ParseRecord(c.line, messages)) << c.line;
        Parsed got{0,
                   r.strTempFile.str(),
                   r.strFormat.str(),
                   r.strReserved.str(),
                   r.strImageName.str(),
                   r.nQuantity};
        EXPECT_EQ(got, c.expected) << c.line;
    }
}

TEST_F(ControlFileTest, ParseRecordReportsTheFirstMissingValue) {
    struct Case {
        const char* line;
        const char* box;
    } cases[] = {
        {"/tmp/a.jpg|2|4.00x6.00|x", "blank ImageName in controlfile"},
        {"/tmp/a.jpg|2|4.00x6.00|x|", "blank ImageName in controlfile"},
        {"/tmp/a.jpg|2|4.00x6.00", "A required control file variable is empty: 'Reserved'"},
        {"/tmp/a.jpg|2", "A required control file variable is empty: 'Format'"},
        {"/tmp/a.jpg", "A required control file variable is empty: 'Quantity'"},
        {"", "A required control file variable is empty: 'TempFile'"},
        {"|||||", "A required control file variable is empty: 'TempFile'"},
    };
    // The box names the first value missing in the order TempFile, Quantity, Format, Reserved,
    // ImageName: "/tmp/a.jpg|2" lacks the last three and reports Format. "|||||" holds only empty
    // values, which are skipped, so TempFile comes first.
    for (const auto& c : cases) {
        try {
            ParseRecord(c.line, messages);
            ADD_FAILURE() << "parsed: " << c.line;
        } catch (const CErrorText& e) {
            ASSERT_EQ(e.Boxes().size(), 1u) << c.line;
            EXPECT_EQ(e.Text(), c.box) << c.line;
            // Each box carries the error icon and a nonzero message id, not only its text.
            EXPECT_EQ(e.Boxes()[0].type, MB_ICONERROR);
            EXPECT_NE(e.Boxes()[0].id, 0) << c.line;
        }
    }
}

TEST_F(ControlFileTest, ParseRecordSpeaksTheHostsLanguage) {
    try {
        // A German catalogue turns the same missing ImageName into the German text, with the id
        // IDS_IMAGE_NAME_BLANK checked below.
        ParseRecord("/tmp/a.jpg|2|f|x", CMessages(LANG_GERMAN));
        ADD_FAILURE() << "parsed";
    } catch (const CErrorText& e) {
        EXPECT_EQ(BoxTexts(e),
                  std::vector<std::string>{"Leerer Eintrag 'ImageName' in Steuerdatei"});
        EXPECT_EQ(e.Boxes()[0].id, IDS_IMAGE_NAME_BLANK);
    }
}

TEST_F(ControlFileTest, PassReadsEveryLineInOrder) {
    struct Case {
        const char* name;
        std::string bytes;
        size_t records;
    } cases[] = {
        {"lf", "/p/1.jpg|1|f|x|a\n/p/2.jpg|2|f|x|b\n/p/3.jpg|3|f|x|c\n", 3},
        {"no final lf", "/p/1.jpg|1|f|x|a\n/p/2.jpg|2|f|x|b\n/p/3.jpg|3|f|x|c", 3},
        {"crlf", "/p/1.jpg|1|f|x|a\r\n/p/2.jpg|2|f|x|b\r\n/p/3.jpg|3|f|x|c\r\n", 3},
        {"empty", "", 0},
    };
    // Line feeds, CR LF and a missing last line feed all give the same three records; comparing
    // the names shows that no CR stays in the last value of a line.
    for (const auto& c : cases) {
        SetControlFile(c.bytes);
        auto got = Pass();
        ASSERT_EQ(got.size(), c.records) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].index, static_cast<int>(i + 1)) << c.name;
            EXPECT_EQ(got[i].file, "/p/" + std::to_string(i + 1) + ".jpg") << c.name;
            EXPECT_EQ(got[i].quantity, static_cast<int>(i + 1)) << c.name;
            EXPECT_EQ(got[i].name, std::string(1, static_cast<char>('a' + i))) << c.name;
        }
    }
}

// The line's own box first, then the reader's more general one; no record is returned.
TEST_F(ControlFileTest, EmptyLineStopsThePassWithTwoMessages) {
    // Both files fail whole, even the one whose empty line is last, so a trailing blank line
    // counts as a record rather than as the end of the file.
    for (const char* bytes : {"/p/1.jpg|1|f|x|a\n\n/p/2.jpg|1|f|x|b\n", "/p/1.jpg|1|f|x|a\n\n"}) {
        SetControlFile(bytes);
        std::vector<std::string> boxes;
        auto got = Pass(&boxes);
        EXPECT_TRUE(got.empty()) << bytes;
        EXPECT_EQ(boxes,
                  (std::vector<std::string>{"A required control file variable is empty: 'TempFile'",
                                            "Unable to parse controlfile record"}))
            << bytes;
    }
}

// A line longer than 259 bytes (an accented name soon makes one) is one record, not a
// record and a bogus one made of its rest.
TEST_F(ControlFileTest, LongLineIsOneRecord) {
    std::string name;
    // Each UTF-8 "é" is two bytes, so the name alone is 260 bytes and the line is longer than 259
    // bytes; the reader has to keep it as one record with the whole name.
    for (int i = 0; i < 130; ++i) name += "\xC3\xA9";  // "é" 130 times: 260 bytes
    SetControlFile("/p/1.jpg|1|f|x|" + name + "\n/p/2.jpg|2|f|x|b\n");
    auto got = Pass();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, name);
    EXPECT_EQ(got[1].file, "/p/2.jpg");
}

TEST_F(ControlFileTest, UnreadableControlFileRaisesWithItsPath) {
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {dir / "gone.ctl", "Unable to find control file:\n\n'" + dir / "gone.ctl" + "'"},
        // A folder opens on Linux, but it is no control file that can be opened.
        {dir.path(), "Unable to find control file:\n\n'" + dir.path() + "'"},
        // Opens, then the read fails: the pass ends with an error, it never loops.
        {"/proc/self/mem", "Error reading control file:\n\n'/proc/self/mem'"},
    };
    for (const auto& c : cases) {
        // Points the fixture at each path as it stands, without writing. The missing file and the
        // folder fail when opened and give the "find" text, while /proc/self/mem opens and fails
        // on reading.
        controlFile = c.path;
        std::vector<std::string> boxes;
        Pass(&boxes);
        EXPECT_EQ(boxes, std::vector<std::string>{c.error}) << c.path;
    }
}

TEST_F(ControlFileTest, GetControlDirCutsAtTheLastSlash) {
    struct Case {
        std::string controlFile, dir;
    } cases[] = {
        {"/tmp/Export/order.txt", "/tmp/Export"},
        {"/tmp/My Order/o.ctl", "/tmp/My Order"},
        {"/order.txt", ""},
        {"order.txt", ""},
        // Only the first 259 characters of the path are looked at.
        {"/a/" + std::string(300, 'b') + "/c.ctl", "/a"},
    };
    // The directory is everything before the last '/', without it; a path whose only slash is its
    // first character gives "". In the 300-byte case the last slash within the first 259
    // characters is the one after "a", giving "/a".
    for (const auto& c : cases)
        EXPECT_EQ(GetControlDir(c.controlFile.c_str()), c.dir.c_str()) << c.controlFile;
}

TEST_F(ControlFileTest, ReadImageDirTakesTheFirstPicturesFolder) {
    struct Case {
        const char* bytes;
        const char* imageDir;
    } cases[] = {
        {"/tmp/Order/p1.jpg|1|f|x|a\n/other/p2.jpg|1|f|x|b\n", "/tmp/Order/"},
        {"p1.jpg|1|f|x|a\n", ""},
        {"\n", ""},  // an empty first line yields its line feed: no folder, no error
        {"|||\n", ""},
        {"/tmp/Order/p1.jpg", "/tmp/Order/"},
    };
    // The folder of the first record's picture keeps its trailing slash; a first line with no
    // slash, only a line feed, or "|||\n" gives "" without raising.
    for (const auto& c : cases) {
        SetControlFile(c.bytes);
        // A value that no case expects, so a raise that leaves imageDir untouched still fails the
        // comparison below.
        CString imageDir = "unchanged";
        EXPECT_NO_THROW(imageDir = ReadImageDir(controlFile.c_str(), messages)) << c.bytes;
        EXPECT_EQ(imageDir, c.imageDir) << c.bytes;
    }
}

TEST_F(ControlFileTest, ReadImageDirFailures) {
    std::string path = dir / "order.ctl";
    struct Case {
        const char* bytes;  // nullptr: no file
        std::string error;
    } cases[] = {
        {nullptr, "Unable to find control file:\n\n'" + path + "'"},
        {"", "Error reading control file:\n\n'" + path + "'"},
        {"||||", "A required control file variable is empty: 'TempFile'"},
    };
    for (const auto& c : cases) {
        // Removes the previous case's file, so the nullptr case reads a path that does not exist
        // and the others start from exactly their bytes. An empty file raises a read error, unlike
        // the "\n" file above, which gives "".
        std::remove(path.c_str());
        if (c.bytes) WriteFile(path, c.bytes);
        try {
            ReadImageDir(path.c_str(), messages);
            ADD_FAILURE() << "no error for " << (c.bytes ? c.bytes : "no file");
        } catch (const CErrorText& e) {
            EXPECT_EQ(e.Text(), c.error.c_str());
        }
    }
    // A folder is no control file that can be opened.
    try {
        // The temporary folder itself exists and opens on Linux, yet gives the same "find" text as
        // a missing control file.
        ReadImageDir(dir.path().c_str(), messages);
        ADD_FAILURE() << "no error for a folder";
    } catch (const CErrorText& e) {
        EXPECT_EQ(e.Text().str(), "Unable to find control file:\n\n'" + dir.path() + "'");
    }
}

}  // namespace
