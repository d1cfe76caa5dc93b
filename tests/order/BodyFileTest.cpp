#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/Catalogue.h"
#include "order/BodyFile.h"
#include "order/ControlFile.h"
#include "platform/ErrorText.h"
#include "platform/WaitHook.h"
#include "support/TempDir.h"

namespace {

const std::string kDelim = "-----------------------------7d4128363704e6";

// Fails the n-th write (1-based) and every one after it, as a full disk does.
class CFailingOutFile : public COutFile {
public:
    explicit CFailingOutFile(int failAt) : m_failAt(failAt) {}
    std::size_t Write(const void* data, std::size_t size) override {
        if (++m_writes >= m_failAt) return size / 2;
        return COutFile::Write(data, size);
    }
    int writes() const { return m_writes; }

private:
    int m_failAt;
    int m_writes = 0;
};

// One part of a multipart/form-data body.
struct FormPart {
    std::string name, filename, content_type, content;
};

// A plain reading of a whole multipart/form-data body held in memory, as any server reads a
// browser's upload: parts between "--BOUNDARY" lines, each with its header lines, a blank line
// and its content up to CR LF "--BOUNDARY", the last delimiter followed by "--". Kept apart
// from the print service's streaming reader on purpose, so that this test stays an
// independent check of the body. nullopt when the body is not a complete document.
std::optional<std::vector<FormPart>> ParseFormData(const std::string& body,
                                                   const std::string& boundary) {
    const std::string dash = "--" + boundary;
    if (body.compare(0, dash.size(), dash) != 0) return std::nullopt;
    static const std::regex disposition(
        R"re(Content-Disposition: form-data; name="([^"]*)"(?:; filename="(.*)")?)re");
    std::vector<FormPart> parts;
    std::size_t at = dash.size();
    while (body.compare(at, 2, "--") != 0) {
        if (body.compare(at, 2, "\r\n") != 0) return std::nullopt;
        const std::size_t head = at + 2;
        const std::size_t blank = body.find("\r\n\r\n", head);
        if (blank == std::string::npos) return std::nullopt;
        const std::size_t next = body.find("\r\n" + dash, blank + 4);
        if (next == std::string::npos) return std::nullopt;
        FormPart part;
        std::smatch match;
        const std::string lines = body.substr(head, blank - head) + "\r\n";
        for (std::size_t line = 0, end; (end = lines.find("\r\n", line)) != std::string::npos;
             line = end + 2) {
            const std::string text = lines.substr(line, end - line);
            if (std::regex_match(text, match, disposition)) {
                part.name = match[1];
                part.filename = match[2];
            } else if (text.rfind("Content-Type: ", 0) == 0) {
                part.content_type = text.substr(14);
            }
        }
        part.content = body.substr(blank + 4, next - blank - 4);
        parts.push_back(std::move(part));
        at = next + 2 + dash.size();
    }
    return parts;
}

std::string Bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
    return s;
}

std::vector<std::string> BoxTexts(const CErrorText& e) {
    std::vector<std::string> texts;
    for (const CBoxText& box : e.Boxes()) texts.push_back(box.text.str());
    return texts;
}

class BodyFileTest : public ::testing::Test {
protected:
    CMessages messages{LANG_ENGLISH};
    CTempDir dir;
    const std::string controlFile = dir / "order.ctl";
    const std::string bodyFile = dir / "order.txt";
    std::vector<std::string> boxes;  // every box of the last failure, first shown first

    std::string Picture(const std::string& name, const std::string& bytes) {
        WriteFile(dir / name, bytes);
        return dir / name;
    }

    // Writes the three parts of the control file's order into `body`; returns the raised
    // text, if any, and keeps every box in `boxes`.
    std::string WriteBody(COutFile& body, const std::string& email, int count) {
        boxes.clear();
        try {
            const Order order = ReadControlFile(controlFile.c_str(), messages);
            try {
                WriteMimeHeader(body, email.c_str(), count, messages);
            } catch (const CErrorText& e) {
                boxes = BoxTexts(e);
                return "(header failed)";
            }
            WriteOrderFields(body, order, bodyFile.c_str(), messages);
            WriteImageParts(body, order, bodyFile.c_str(), messages);
        } catch (const CErrorText& e) {
            boxes = BoxTexts(e);
            return e.Text().str();
        }
        return "";
    }

    std::string WriteBodyFile(const std::string& email, int count) {
        COutFile body;
        EXPECT_TRUE(body.Open(bodyFile.c_str()));
        std::string error = WriteBody(body, email, count);
        EXPECT_TRUE(body.Close());
        return error;
    }
};

std::string Head(int count, const std::string& email) {
    return kDelim + "\r\n" + "Content-Disposition: form-data; name=\"images\"\r\n" + "\r\n" +
           std::to_string(count) + "\r\n" + kDelim + "\r\n" +
           "Content-Disposition: form-data; name=\"email\"\r\n" + "\r\n" + email;
}

std::string Fields(const std::string& nnn, const std::string& format, const std::string& qty) {
    return "\r\n" + kDelim + "\r\n" + "Content-Disposition: form-data; name=\"Format_" + nnn +
           "\"\r\n" + "\r\n" + format + "\r\n" + kDelim + "\r\n" +
           "Content-Disposition: form-data; name=\"Qty_" + nnn + "\"\r\n" + "\r\n" + qty;
}

std::string PictureHead(const std::string& filename) {
    return "\r\n" + kDelim + "\r\n" +
           "Content-Disposition: form-data; name=\"uploadImage[]\"; filename=\"" + filename +
           "\"\r\n" + "Content-Type: image/pjpeg\r\n\r\n";
}

const std::string kClose = "\r\n" + kDelim + "--\r\n";

TEST_F(BodyFileTest, TwoRecordOrderIsWrittenByteForByte) {
    std::string p1 = Bytes(2500, 1), p2 = Bytes(17, 2);
    std::string f1 = Picture("p1.jpg", p1), f2 = Picture("p2.jpg", p2);
    WriteFile(controlFile, f1 + "|2|4.00X6.00|x|Beach\n" + f2 + "|1|10.00x15.00|y|Hill\n");

    EXPECT_EQ(WriteBodyFile("Ann.Lee@Example.COM", 2), "");

    std::string expected = Head(2, "Ann.Lee@Example.COM") + Fields("001", "4x6", "2") +
                           Fields("002", "10.00x15.00", "1") + PictureHead(f1) + p1 +
                           PictureHead(f2) + p2 + kClose;
    EXPECT_EQ(ReadFile(bodyFile), expected);
    EXPECT_TRUE(boxes.empty());
    // The temporary pictures stay until the upload has completed.
    EXPECT_TRUE(Exists(f1));
    EXPECT_TRUE(Exists(f2));
}

TEST_F(BodyFileTest, AStandardMultipartParserFindsEveryFieldAndPicture) {
    std::string p1 = Bytes(3000, 3), p2 = std::string("--") + kDelim + "\r\nnot a delimiter";
    std::string f1 = Picture("one.jpg", p1), f2 = Picture("two \"q\".jpg", p2);
    WriteFile(controlFile, f1 + "|3|5.00x7.00|x|One\r\n" + f2 + "|4|8.00x10.00|x|Two\r\n");
    ASSERT_EQ(WriteBodyFile("a@b.de", 2), "");

    // A plain multipart reading finds every field and picture.
    const std::optional<std::vector<FormPart>> parts =
        ParseFormData(ReadFile(bodyFile), kDelim.substr(2));
    ASSERT_TRUE(parts) << "not a complete multipart/form-data document";
    ASSERT_EQ(parts->size(), 8u);
    std::map<std::string, std::string> fields;
    std::vector<FormPart> pictures;
    for (const auto& p : *parts) {
        if (p.filename.empty())
            fields[p.name] = p.content;
        else
            pictures.push_back(p);
    }
    EXPECT_EQ(fields["images"], "2");
    EXPECT_EQ(fields["email"], "a@b.de");
    EXPECT_EQ(fields["Format_001"], "5x7");
    EXPECT_EQ(fields["Qty_001"], "3");
    EXPECT_EQ(fields["Format_002"], "8x10");
    EXPECT_EQ(fields["Qty_002"], "4");
    ASSERT_EQ(pictures.size(), 2u);
    EXPECT_EQ(pictures[0].name, "uploadImage[]");
    EXPECT_EQ(pictures[0].filename, f1);
    EXPECT_EQ(pictures[0].content_type, "image/pjpeg");
    EXPECT_EQ(pictures[0].content, p1);
    EXPECT_EQ(pictures[1].filename, dir / "two %22q%22.jpg");
    EXPECT_EQ(pictures[1].content, p2);
}

TEST_F(BodyFileTest, EmptyControlFileGivesHeadAndCloseDelimiter) {
    WriteFile(controlFile, "");
    ASSERT_EQ(WriteBodyFile("x@y.zz", 0), "");
    EXPECT_EQ(ReadFile(bodyFile), Head(0, "x@y.zz") + kClose);
}

TEST_F(BodyFileTest, PictureSizesAreCopiedExactly) {
    // From 262144 on they take more than one read of the picture file (256 KiB each) and
    // more than one write of the body.
    for (size_t size : {0u, 1u, 999u, 1000u, 1001u, 2000u, 2500u, 262144u, 262145u, 1000000u,
                        1048576u, 3145735u}) {
        std::string bytes = Bytes(size, static_cast<unsigned>(size));
        std::string f = Picture("p.jpg", bytes);
        WriteFile(controlFile, f + "|1|f|x|n\n");
        ASSERT_EQ(WriteBodyFile("a@b.cd", 1), "") << size;
        EXPECT_EQ(ReadFile(bodyFile),
                  Head(1, "a@b.cd") + Fields("001", "f", "1") + PictureHead(f) + bytes + kClose)
            << size;
    }
}

TEST_F(BodyFileTest, PrintFormatTable) {
    struct Case {
        const char* format;
        const char* written;
    } cases[] = {
        {"4.00x6.00", "4x6"},
        {"4.00X6.00", "4x6"},
        {"5.00x7.00", "5x7"},
        {"8.00x10.00", "8x10"},
        {"8.00X10.00", "8x10"},
        {"2.00x3.00", "2x3"},
        {"4x6", "4x6"},
        {"10.00x15.00", "10.00x15.00"},
        {" 4.00x6.00", " 4.00x6.00"},
        {"4.00x6.000", "4.00x6.000"},
        {"Ä4.00x6.00", "Ä4.00x6.00"},
    };
    for (const auto& c : cases) EXPECT_EQ(ShortPrintFormat(c.format), c.written) << c.format;
}

TEST_F(BodyFileTest, RecordNumbersHaveAtLeastThreeDigits) {
    std::string f = Picture("p.jpg", "x");
    std::string control;
    for (int i = 0; i < 1001; ++i) control += f + "|" + std::to_string(i) + "|f|x|n\n";
    WriteFile(controlFile, control);
    ASSERT_EQ(WriteBodyFile("a@b.cd", 1001), "");
    std::string body = ReadFile(bodyFile);
    for (const char* name : {"Format_001", "Format_007", "Qty_099", "Format_999", "Format_1000",
                             "Qty_1000", "Format_1001"}) {
        EXPECT_NE(body.find(std::string("name=\"") + name + "\"\r\n"), std::string::npos) << name;
    }
    EXPECT_NE(body.find("name=\"Qty_007\"\r\n\r\n6\r\n"), std::string::npos);
    EXPECT_EQ(body.find("Format_0001"), std::string::npos);
}

TEST_F(BodyFileTest, FileNamesCannotBreakThePartHeader) {
    struct Case {
        std::string name, written;
    } cases[] = {
        {"plain.jpg", "plain.jpg"},
        {"a\"b.jpg", "a%22b.jpg"},
        {"a\rb.jpg", "a%0Db.jpg"},
        {"x\"\r\nContent-Type: text/html\r\n\r\n.jpg",
         "x%22%0D%0AContent-Type: text/html%0D%0A%0D%0A.jpg"},
        {"100%.jpg", "100%.jpg"},
        {"Ünïcode; name=x.jpg", "Ünïcode; name=x.jpg"},
    };
    for (const auto& c : cases) EXPECT_EQ(EncodeFormFileName(c.name.c_str()), c.written);
}

TEST_F(BodyFileTest, MissingThirdPictureStopsAfterItsContentType) {
    std::string f1 = Picture("1.jpg", "one"), f2 = Picture("2.jpg", "two");
    std::string f3 = dir / "3.jpg";
    WriteFile(controlFile, f1 + "|1|f|x|a\n" + f2 + "|1|f|x|b\n" + f3 + "|1|f|x|c\n");
    EXPECT_EQ(WriteBodyFile("a@b.cd", 3), "Unable to open image file:\n\n'" + f3 + "'");
    EXPECT_EQ(ReadFile(bodyFile), Head(3, "a@b.cd") + Fields("001", "f", "1") +
                                      Fields("002", "f", "1") + Fields("003", "f", "1") +
                                      PictureHead(f1) + "one" + PictureHead(f2) + "two" +
                                      PictureHead(f3));
    EXPECT_TRUE(Exists(f1));
    EXPECT_TRUE(Exists(f2));
}

TEST_F(BodyFileTest, PictureThatCannotBeReadStopsTheOrder) {
    MakeDirs(dir / "folder.jpg");
    const struct {
        std::string path;
        std::string text;
    } cases[] = {
        // A folder opens on Linux and fails only when read: it is no file that can be opened.
        {dir / "folder.jpg", "Unable to open image file:\n\n'" + dir / "folder.jpg" + "'"},
        // Opens, then every read fails (EIO at address 0).
        {"/proc/self/mem", "Read error on image file:\n\n'/proc/self/mem'"},
    };
    for (const auto& c : cases) {
        WriteFile(controlFile, c.path + "|1|f|x|a\n");
        EXPECT_EQ(WriteBodyFile("a@b.cd", 1), c.text) << c.path;
    }
}

// The host changes the picture after its first block went into the body (its first MiB has
// been read by then): a cut, extended or rewritten picture is refused, never sent.
TEST_F(BodyFileTest, PictureChangedWhileCopiedIsRefused) {
    class CChangingOutFile : public COutFile {
    public:
        explicit CChangingOutFile(std::function<void()> change) : m_change(std::move(change)) {}
        std::size_t Write(const void* data, std::size_t size) override {
            if (m_armed && m_change) std::exchange(m_change, nullptr)();
            const std::string_view piece(static_cast<const char*>(data), size);
            m_armed = piece == "Content-Type: image/pjpeg\r\n\r\n";
            return COutFile::Write(data, size);
        }

    private:
        std::function<void()> m_change;
        bool m_armed = false;
    };
    const std::string f = dir / "big.jpg";
    const struct {
        const char* name;
        std::function<void()> change;
    } cases[] = {
        {"cut after the first read", [&] { ASSERT_EQ(::truncate(f.c_str(), 2 << 20), 0); }},
        {"cut within the first read", [&] { ASSERT_EQ(::truncate(f.c_str(), 100), 0); }},
        {"extended", [&] { std::ofstream(f, std::ios::binary | std::ios::app) << "more"; }},
        {"rewritten, same size",
         [&] {
             struct stat st {};
             ASSERT_EQ(::stat(f.c_str(), &st), 0);
             WriteFile(f, Bytes(3 << 20, 9));
             timespec times[2] = {st.st_atim, st.st_mtim};
             times[1].tv_sec += 2;  // later than the coarse file clock might say
             ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
         }},
    };
    for (const auto& c : cases) {
        WriteFile(f, Bytes(3 << 20, 8));
        WriteFile(controlFile, f + "|1|f|x|n\n");
        CChangingOutFile out(c.change);
        ASSERT_TRUE(out.Open(bodyFile.c_str()));
        EXPECT_EQ(WriteBody(out, "a@b.cd", 1),
                  "Image file changed while it was being read:\n\n'" + f + "'")
            << c.name;
    }
    // Unlinked while open: the open file still reads whole, so it goes as it was.
    const std::string bytes = Bytes(3 << 20, 8);
    WriteFile(f, bytes);
    CChangingOutFile out([&] { ::unlink(f.c_str()); });
    ASSERT_TRUE(out.Open(bodyFile.c_str()));
    EXPECT_EQ(WriteBody(out, "a@b.cd", 1), "");
    ASSERT_TRUE(out.Close());
    EXPECT_EQ(ReadFile(bodyFile),
              Head(1, "a@b.cd") + Fields("001", "f", "1") + PictureHead(f) + bytes + kClose);
}

// The length announced before the body is written is the length the writer writes: a
// request whose Content-Length were off would never complete.
TEST_F(BodyFileTest, BodyFileLengthIsWhatTheWriterWrites) {
    const std::string a = Picture("a.jpg", Bytes(3000, 1));
    const std::string quoted = Picture("say \"cheese\".jpg", "");  // its name is encoded
    struct Case {
        const char* name;
        std::string control;
        const char* email;
    } cases[] = {
        {"no records", "", "x@y.zz"},
        {"short format and negative quantity", a + "|-12|4.00x6.00|x|A\n", "Ann.Lee@Example.COM"},
        {"other format, empty picture, encoded name",
         a + "|1|10.00x15.00|x|A\n" + quoted + "|99999|f|x|B\n", ""},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    std::string many;  // from the 1000th record on, the field numbers have four digits
    for (int i = 0; i < 1001; ++i) many += a + "|1|5.00x7.00|x|P\n";
    all.push_back({"1001 records", many, "m@n.oo"});
    for (const Case& c : all) {
        WriteFile(controlFile, c.control);
        const Order order = ReadControlFile(controlFile.c_str(), messages);
        const std::optional<std::uint64_t> length = BodyFileLength(order, c.email);
        COutFile body;
        ::WriteBodyFile(body, bodyFile.c_str(), order, c.email, messages);
        ASSERT_TRUE(length.has_value()) << c.name;
        EXPECT_EQ(*length, ReadFile(bodyFile).size()) << c.name;
    }
    // A picture that cannot be looked at leaves the length unknown.
    WriteFile(controlFile, dir / "missing.jpg" + "|1|f|x|M\n");
    EXPECT_FALSE(BodyFileLength(ReadControlFile(controlFile.c_str(), messages), "a@b.cd"));
}

// The whole file: made, written and closed, each failure with its boxes in order.
TEST_F(BodyFileTest, WriteBodyFileReportsEachStepsFailure) {
    const std::string f = Picture("1.jpg", "one");
    WriteFile(controlFile, f + "|2|4.00x6.00|x|One\n");
    const Order order = ReadControlFile(controlFile.c_str(), messages);
    const std::string headerFailed = "Unable to write image header to mime file:\n\n'" + bodyFile +
                                     "' while processing image:\n\n''\n\nfrom "
                                     "temporary file:\n\n''";
    const struct {
        const char* name;
        std::string path;
        std::function<std::unique_ptr<COutFile>()> make;
        std::vector<std::string> boxes;
    } cases[] = {
        {"cannot be made",
         dir / "no/such/folder.txt",
         [] { return std::make_unique<COutFile>(); },
         {"Unable to create mime file:\n\n'" + dir / "no/such/folder.txt" + "'"}},
        {"head not written",
         bodyFile,
         [] { return std::make_unique<CFailingOutFile>(1); },
         {"WriteMimeHeader error writing upload file", headerFailed}},
        // Every write is taken into the buffer; the disk refuses them when it is flushed.
        {"not closed whole",
         "/dev/full",
         [] { return std::make_unique<COutFile>(); },
         {"Unable to write to mime file:\n\n'/dev/full'"}},
        // Last, so that the file it leaves is looked at below.
        {"written", bodyFile, [] { return std::make_unique<COutFile>(); }, {}},

    };
    for (const auto& c : cases) {
        const std::unique_ptr<COutFile> out = c.make();
        std::vector<std::string> got;
        try {
            ::WriteBodyFile(*out, c.path.c_str(), order, "a@b.cd", messages);
        } catch (const CErrorText& e) {
            got = BoxTexts(e);
        }
        EXPECT_EQ(got, c.boxes) << c.name;
    }
    EXPECT_EQ(ReadFile(bodyFile).rfind(Head(1, "a@b.cd") + Fields("001", "4x6", "2"), 0), 0u);
}

// Every write of a two-record order fails once, in turn; each gives the text of its row.
TEST_F(BodyFileTest, EveryFailedWriteGivesItsMessage) {
    std::string f1 = Picture("1.jpg", "one"), f2 = Picture("2.jpg", "two");
    WriteFile(controlFile, f1 + "|1|f|x|Alpha\n" + f2 + "|2|g|x|Beta\n");
    const std::string body = bodyFile;
    auto withValues = [&](const std::string& start, const std::string& name,
                          const std::string& file) {
        return start + "mime file:\n\n'" + body + "' while processing image:\n\n'" + name +
               "'\n\nfrom temporary file:\n\n'" + file + "'";
    };
    const std::string sep1 = withValues("Unable to write mime separator to ", "Alpha", f1);
    const std::string sep2 = withValues("Unable to write mime separator to ", "Beta", f2);
    const std::string img1 = withValues("Unable to write image header to ", "Alpha", f1);
    const std::string img2 = withValues("Unable to write image header to ", "Beta", f2);
    const std::string qty1 = withValues("Unable to write Quantity header to ", "Alpha", f1);
    const std::string qty2 = withValues("Unable to write Quantity header to ", "Beta", f2);
    const std::string mime = "WriteMimeHeader error writing mime file";
    const std::string copy1 =
        "Error copying image file:\n\n'" + f1 + "'\n\n to transfer file: \n\n'" + body + "'";
    const std::string copy2 =
        "Error copying image file:\n\n'" + f2 + "'\n\n to transfer file: \n\n'" + body + "'";
    const std::string header = "(header failed)";
    const std::vector<std::string> expected = {
        header, header, header, header, header, header,  // images and email
        sep1,   img1,   mime,   mime,   qty1,   mime,    // fields of record 1
        sep2,   img2,   mime,   mime,   qty2,   mime,    // fields of record 2
        sep1,   img1,   img1,   copy1,                   // picture 1
        sep2,   img2,   img2,   copy2,                   // picture 2
        sep2,                                            // close delimiter
    };
    for (size_t n = 1; n <= expected.size(); ++n) {
        CFailingOutFile out(static_cast<int>(n));
        ASSERT_TRUE(out.Open(body.c_str()));
        EXPECT_EQ(WriteBody(out, "a@b.cd", 2), expected[n - 1]) << "write " << n;
        EXPECT_EQ(out.writes(), static_cast<int>(n)) << "nothing is written after a failure";
        if (n <= 6)
            EXPECT_EQ(boxes, std::vector<std::string>{"WriteMimeHeader error writing upload file"});
        else
            EXPECT_EQ(boxes, std::vector<std::string>{expected[n - 1]}) << "write " << n;
    }
    // One more write than the order has: nothing fails.
    CFailingOutFile out(static_cast<int>(expected.size() + 1));
    ASSERT_TRUE(out.Open(body.c_str()));
    EXPECT_EQ(WriteBody(out, "a@b.cd", 2), "");
}

TEST_F(BodyFileTest, CloseDelimiterFailureWithoutRecordsHasEmptyValues) {
    WriteFile(controlFile, "");
    CFailingOutFile out(7);
    ASSERT_TRUE(out.Open(bodyFile.c_str()));
    EXPECT_EQ(WriteBody(out, "a@b.cd", 0),
              "Unable to write mime separator to mime file:\n\n'" + bodyFile +
                  "' while processing image:\n\n''\n\nfrom temporary file:\n\n''");
}

TEST_F(BodyFileTest, MessagesFollowTheDialogLanguage) {
    messages = CMessages(1036);
    WriteFile(controlFile, dir / "none.jpg" + "|1|f|x|a\n");
    EXPECT_EQ(WriteBodyFile("a@b.cd", 1),
              "Impossible d'ouvrir le fichier image :\n\n'" + dir / "none.jpg" + "'");
}

// A large body is copied with the wait hook called every few megabytes, so the window
// keeps answering while the disk works.
TEST_F(BodyFileTest, ALargeCopyCallsTheWaitHook) {
    const std::string big = Picture("big.jpg", Bytes(24 * 1024 * 1024, 3));
    WriteFile(controlFile, big + "|1|f|x|a\n");
    int calls = 0;
    CWaitHook hook([&] { ++calls; });
    EXPECT_EQ(WriteBodyFile("a@b.cd", 1), "");
    EXPECT_GE(calls, 5);  // at least once per 4 MiB
}

// The body holds every picture and the customer's address: the user's alone, whatever
// the umask, also when a file of an earlier attempt is emptied.
TEST(OutFile, TheFileIsTheUsersAlone) {
    CTempDir dir;
    WriteFile(dir / "old.txt", "earlier attempt");
    ASSERT_EQ(::chmod((dir / "old.txt").c_str(), 0644), 0);
    const mode_t old = ::umask(0);
    for (const std::string& path : {dir / "new.txt", dir / "old.txt"}) {
        COutFile out;
        ASSERT_TRUE(out.Open(path.c_str()));
        ASSERT_TRUE(out.Close());
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
    }
    ::umask(old);
}

TEST(OutFile, AFullDiskIsReportedAtTheLatestOnClose) {
    COutFile out;
    ASSERT_TRUE(out.Open("/dev/full"));
    std::string block(1000, 'x');
    bool allTaken = true;
    for (int i = 0; i < 10; ++i)
        allTaken = out.Write(block.data(), block.size()) == block.size() && allTaken;
    // Buffered bytes may be taken; the failure must show at the latest when closing.
    EXPECT_FALSE(allTaken && out.Close());
}

}  // namespace
