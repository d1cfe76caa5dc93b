// The writer side of the control file: the lines FormatRecord makes are read back by the
// tool's own reader as the same records, and values a line cannot hold are refused.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "host/Catalogue.h"
#include "order/ControlFile.h"
#include "support/TempDir.h"

namespace {

// Builds a record field by field. The argument order is the order of the values on a written line,
// as the long-line test shows: temp file, quantity, format, reserved value, picture name.
OrderRecord Record(std::string file, std::int32_t quantity, std::string format,
                   std::string reserved, std::string name) {
    OrderRecord r;
    r.strTempFile = file;
    r.nQuantity = quantity;
    r.strFormat = format;
    r.strReserved = reserved;
    r.strImageName = name;
    return r;
}

// One comparable text per record, each value bracketed so a lost space shows.
std::string Show(const OrderRecord& r) {
    // Each value is wrapped in brackets, so a value that gained or lost a leading or trailing
    // space shows up when two shown texts are compared.
    return "[" + r.strTempFile.str() + "][" + std::to_string(r.nQuantity) + "][" +
           r.strFormat.str() + "][" + r.strReserved.str() + "][" + r.strImageName.str() + "]";
}

// Shows a whole list, so EXPECT_EQ on two string vectors reports which record differs, and a
// record that was lost or added also shows.
std::vector<std::string> Show(const std::vector<OrderRecord>& records) {
    std::vector<std::string> shown;
    for (const OrderRecord& r : records) shown.push_back(Show(r));
    return shown;
}

// ReadControlFile and ParseRecord both take a message set, and every test here passes this one
// English set.
const CMessages kEnglish(LANG_ENGLISH);

// Writes six records with FormatRecord, one line each, puts them in a file and reads the file back
// with the tool's own reader. The reader must return every record, in order, with every field
// unchanged.
TEST(ControlFileWriter, RecordsComeBackFromTheFileAsWritten) {
    // Each record tests a value a line must carry as is: spaces inside a path or name, a zero or
    // negative quantity, both int32 extremes, non-ASCII bytes, a lone space as the reserved value,
    // leading and trailing blanks, a tab, and quotes. None of them holds '|' or a line break, so
    // every one must be accepted.
    const std::vector<OrderRecord> records = {
        Record("/tmp/export/images/Beach.jpg", 1, "4.00x6.00", "0", "Beach"),
        Record("/home/u/My Pictures/a b.jpg", 0, "5.00x7.00", "0", "a b"),
        Record("/tmp/Strand S\xC3\xBC"
               "d.jpeg",
               -4, "10.00x15.00", "x",
               "Strand S\xC3\xBC"
               "d \xE2\x98\x80"),
        Record("/tmp/max.png", INT32_MAX, "8.00x10.00", "reserved", " spaced name "),
        Record("/tmp/min.png", INT32_MIN, "Wallet", "0", "\t tab"),
        Record("relative.jpg", 12, "4 x 6", " ", "\"quoted\""),
    };
    std::string bytes;
    for (const OrderRecord& r : records) {
        CString line;
        // The error text starts as "unset", so the check below shows that FormatRecord clears it
        // on success.
        std::string error = "unset";
        ASSERT_TRUE(FormatRecord(r, line, error)) << Show(r) << ": " << error;
        EXPECT_EQ(error, "") << Show(r);
        // The line comes back without a terminator, as the long-line test's exact comparison
        // shows, so the test adds the "\n" that separates records.
        bytes += line.str() + "\n";
    }
    CTempDir dir;
    // The records go through a real file on disk, so the reader's line splitting is tested along
    // with its parsing.
    WriteFile(dir / "order.ctl", bytes);

    const Order order = ReadControlFile((dir / "order.ctl").c_str(), kEnglish);
    EXPECT_EQ(Show(order.records), Show(records));
}

// Each line parses back alone too, whatever its length: the 259-byte pieces the file is read
// in are the host's limit, not the writer's.
TEST(ControlFileWriter, LongLineParsesBackAsTheRecord) {
    // The path is 1005 bytes and the name 300, so the line is 1005 + 15 + 300 = 1320 bytes long,
    // several times the 259-byte read pieces.
    const OrderRecord r =
        Record("/" + std::string(1000, 'p') + ".jpg", 3, "4.00x6.00", "0", std::string(300, 'n'));
    CString line;
    std::string error;
    ASSERT_TRUE(FormatRecord(r, line, error)) << error;
    // The exact layout: the five values joined by '|' with no padding, and the quantity written as
    // a decimal number.
    EXPECT_EQ(line.str(), r.strTempFile.str() + "|3|4.00x6.00|0|" + r.strImageName.str());
    // ParseRecord takes one line without its terminator and must give back the same record.
    EXPECT_EQ(Show(ParseRecord(line, kEnglish)), Show(r));
}

TEST(ControlFileWriter, ValuesALineCannotHoldAreRefused) {
    const OrderRecord good = Record("/t/a.jpg", 2, "4.00x6.00", "0", "Beach");
    // `value` is a pointer to member, so one loop can put a bad text into any one of the four
    // string fields. `what` is the label that begins the error text.
    struct Case {
        CString OrderRecord::*value;
        const char* what;
        const char* text;
        const char* error;  // the whole English text
    } const cases[] = {
        {&OrderRecord::strTempFile, "the temporary file's path", "",
         "the temporary file's path is empty; the control file cannot hold an empty value"},
        {&OrderRecord::strTempFile, "the temporary file's path", "/tmp/a|b/img.jpg",
         "the temporary file's path holds '|', which separates the control file's values: "
         "/tmp/a|b/img.jpg"},
        {&OrderRecord::strTempFile, "the temporary file's path", "/tmp/a\nb.jpg",
         "the temporary file's path holds a line break, which ends a control-file record"},
        {&OrderRecord::strFormat, "the print format", "",
         "the print format is empty; the control file cannot hold "
         "an empty value"},
        {&OrderRecord::strFormat, "the print format", "4|6",
         "the print format holds '|', which separates the control file's values: 4|6"},
        {&OrderRecord::strFormat, "the print format", "4.00x6.00\r",
         "the print format holds a line break, which ends a control-file record"},
        {&OrderRecord::strReserved, "the reserved value", "",
         "the reserved value is empty; the control file cannot "
         "hold an empty value"},
        {&OrderRecord::strReserved, "the reserved value", "|",
         "the reserved value holds '|', which separates the control file's values: |"},
        {&OrderRecord::strImageName, "the picture's name", "",
         "the picture's name is empty; the control file cannot "
         "hold an empty value"},
        {&OrderRecord::strImageName, "the picture's name", "a|b",
         "the picture's name holds '|', which separates the control file's values: a|b"},
        {&OrderRecord::strImageName, "the picture's name", "a\r\nb",
         "the picture's name holds a line break, which ends a control-file record"},
    };
    // Each refused case follows a pattern. An empty value has its own message. A '|' message ends
    // with the whole value after a colon. A line-break message does not repeat the value, and a
    // lone '\r' or "\r\n" gets the same message as '\n'.
    for (const auto& c : cases) {
        // Each case starts from a copy of a record that formats, so the one value put in is the
        // only thing that can be refused.
        OrderRecord r = good;
        r.*c.value = c.text;
        // The line starts as "untouched", to show that a refused record leaves the caller's line
        // as it was.
        CString line = "untouched";
        std::string error;
        EXPECT_FALSE(FormatRecord(r, line, error)) << Show(r);
        EXPECT_EQ(error, c.error) << Show(r);
        EXPECT_EQ(line, "untouched") << Show(r);
        // The same text as the up-front check gives for the value alone.
        EXPECT_EQ(CheckControlValue(c.what, r.*c.value), c.error) << Show(r);
    }
}

// Values that look unusual but hold no '|', no line break and are not empty: a single space, a
// tab, quotes, non-ASCII bytes, and a path with a space.
TEST(ControlFileWriter, CheckAcceptsWhatALineCanHold) {
    const char* accepted[] = {"x",
                              " ",
                              "4.00x6.00",
                              "Strand S\xC3\xBC"
                              "d",
                              "a\tb",
                              "\"quoted\"",
                              "/tmp/My Pictures/a.jpg"};
    // An empty return means the value is accepted. The label "value" would only appear inside an
    // error text.
    for (const char* value : accepted) EXPECT_EQ(CheckControlValue("value", value), "") << value;
}

}  // namespace
