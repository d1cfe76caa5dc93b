// The service's streaming multipart reader: the tool's bodies read part by part whatever the
// pieces they arrive in, content passed on as it arrives, and every malformed body refused
// with its reason.

#include "MultipartReader.h"

#include <gtest/gtest.h>

#include <vector>

#include "Harness.h"

namespace {

using namespace gptest;
using glimmer::MultipartReader;

// The boundary is everything after the first '=' in kFormType, the tool's Content-Type. The
// FormDataBoundary cases at the end expect this same value from kFormType.
const std::string kBoundary = kFormType.substr(kFormType.find('=') + 1);

// A part as the callbacks reported it; file_name set when not empty.
struct ReadPart {
    std::string name;
    std::optional<std::string> file_name;
    std::string content;
    bool operator==(const ReadPart&) const = default;
};

// Everything one read produced: the parts in callback order, the reader's final state and its
// error text. The split tests compare whole Reads, so two reads agree only when every field
// matches.
struct Read {
    std::vector<ReadPart> parts;
    // Stays kReading only until ReadPieces copies the reader's state after Finish.
    MultipartReader::State state = MultipartReader::State::kReading;
    std::string error;
    bool operator==(const Read&) const = default;
};

// gtest calls PrintTo to show a Read in a failed assertion. It prints the part count, the state as
// a number and the error, and never the content, which can be megabytes of binary bytes.
void PrintTo(const Read& read, std::ostream* out) {
    *out << read.parts.size() << " parts, state " << static_cast<int>(read.state) << " '"
         << read.error << "'";
}

// Feeds `body` in pieces that end at each of `cuts`, then finishes.
Read ReadPieces(const std::string& body, const std::vector<std::size_t>& cuts,
                const std::string& boundary = kBoundary) {
    Read read;
    glimmer::MultipartCallbacks callbacks;
    // An empty file name is stored as nullopt, so a part without a filename parameter and one with
    // filename="" read alike here. The content starts empty and is filled by the data callback.
    callbacks.part = [&](std::string_view name, std::string_view file_name) {
        read.parts.push_back(
            {std::string(name),
             file_name.empty() ? std::nullopt : std::optional<std::string>(file_name), ""});
        return true;
    };
    // Each data chunk must be non-empty and must come after some part callback; the EXPECTs turn a
    // breach into a test failure, and the guard keeps the append off an empty vector.
    callbacks.data = [&](const char* data, std::size_t size) {
        EXPECT_GT(size, 0u);
        EXPECT_FALSE(read.parts.empty());
        if (!read.parts.empty()) read.parts.back().content.append(data, size);
        return true;
    };
    MultipartReader reader(boundary, callbacks);
    // `cuts` are absolute offsets, each no smaller than the one before and none past body.size().
    // For a 10-byte body, cuts {3, 7} feed [0,3), [3,7) and then [7,10). A cut of 0 feeds an empty
    // piece first, and a cut equal to the size leaves an empty last piece.
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        reader.Feed(std::string_view(body).substr(at, cut - at));
        at = cut;
    }
    // The rest after the last cut is always fed, even when it is empty.
    reader.Feed(std::string_view(body).substr(at));
    // The return values of Feed and Finish are ignored here; the state and error read next carry
    // the outcome.
    reader.Finish();
    read.state = reader.state();
    read.error = reader.error();
    return read;
}

Read ReadWhole(const std::string& body) {
    return ReadPieces(body, {});
}

// Cuts 1 to size-1 make every byte its own piece: a 3-byte body gets cuts {1, 2}. An empty body
// gets no cuts and a single empty Feed.
Read ReadByteByByte(const std::string& body) {
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < body.size(); ++i) cuts.push_back(i);
    return ReadPieces(body, cuts);
}

// Picture bytes made of the body's own structure: delimiter fragments after CR LF, the
// delimiter text not after CR LF, lone CRs and LFs.
std::string TrickyBytes() {
    // A delimiter cut short by its last byte after CR LF, which the reader must hold back and then
    // pass on as content, followed by "--" and blank lines.
    std::string bytes = "\r\n" + kDelimiter.substr(0, kDelimiter.size() - 1) + "\r\n--\r\n\r\n";
    bytes += std::string("\0\xFF\r\r\n\n\r", 7) + "Content-Disposition: form-data; name=\"x\"";
    // Full delimiters that follow the quote character instead of CR LF, so they must read as plain
    // content.
    bytes += kDelimiter + "x" + kDelimiter + "--\r\n\r\n-\r\n--\r";
    return bytes;
}

// The tool's order parts with two extra pictures: a Windows path holding backslashes and percent
// escapes that must come back exactly as sent, and a zero-byte picture for which the data callback
// must never be called.
std::vector<Part> ToolParts() {
    std::vector<Picture> pictures = TwoPictures();
    pictures.push_back({"C:\\My Pictures\\tricky %22q%22.jpg", "5x7", "3", TrickyBytes()});
    pictures.push_back({"empty.jpg", "4x6", "1", ""});
    return OrderParts("ann@example.com", pictures);
}

TEST(MultipartReader, ReadsTheToolsBodyPartByPart) {
    const std::vector<Part> parts = ToolParts();
    const Read read = ReadWhole(BuildBody(parts));
    EXPECT_EQ(read.state, MultipartReader::State::kComplete) << read.error;
    ASSERT_EQ(read.parts.size(), parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(read.parts[i].name, parts[i].name) << i;
        EXPECT_EQ(read.parts[i].file_name, parts[i].file_name) << i;
        // Compared with == inside EXPECT_TRUE, so a mismatch prints only the index and not the
        // picture bytes.
        EXPECT_TRUE(read.parts[i].content == parts[i].content) << i;
    }
}

// Every split of the body into two pieces, and one byte at a time, reads the same.
TEST(MultipartReader, AnySplitReadsTheSame) {
    const std::string body = BuildBody(ToolParts());
    const Read whole = ReadWhole(body);
    ASSERT_EQ(whole.state, MultipartReader::State::kComplete);
    // The cut runs from 0 to body.size() inclusive, so an empty first piece and an empty last
    // piece are covered too; ASSERT stops at the first cut that differs.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        ASSERT_EQ(ReadPieces(body, {cut}), whole) << "cut at " << cut;
    }
    EXPECT_EQ(ReadByteByByte(body), whole);
}

// Content goes to the callback as it arrives: only what may be the start of a delimiter is
// held back, never a part.
TEST(MultipartReader, ContentIsPassedOnAsItArrives) {
    // Total bytes handed to the data callback; the checks below show how much the reader has held
    // back.
    std::size_t received = 0;
    glimmer::MultipartCallbacks callbacks;
    callbacks.part = [](std::string_view, std::string_view) { return true; };
    callbacks.data = [&](const char*, std::size_t size) {
        received += size;
        return true;
    };
    MultipartReader reader(kBoundary, callbacks);
    const std::string head = kDelimiter +
                             "\r\nContent-Disposition: form-data; name=\"uploadImage[]\"; "
                             "filename=\"a.jpg\"\r\nContent-Type: image/pjpeg\r\n\r\n";
    ASSERT_TRUE(reader.Feed(head));
    // A 1 MiB block of 'x'. 'x' cannot start a delimiter, so after each block `received` must be
    // exactly i MiB, with nothing held back.
    const std::string block(1 << 20, 'x');
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(reader.Feed(block));
        EXPECT_EQ(received, static_cast<std::size_t>(i) << 20);
    }
    // A piece ending in the first bytes of a delimiter: those wait for the next piece.
    ASSERT_TRUE(reader.Feed("yy\r\n--" + kBoundary.substr(0, 5)));
    // "yy" is passed on at once, while "\r\n--" and the 5 boundary bytes stay held: 3 MiB + 2.
    EXPECT_EQ(received, (std::size_t{3} << 20) + 2);
    ASSERT_TRUE(reader.Feed("z"));  // not a delimiter after all
    // The "z" shows the held bytes were content, so they are released with it: 3 MiB + 2 + 4 + 5 +
    // 1, that is 3 MiB + 12.
    EXPECT_EQ(received, (std::size_t{3} << 20) + 2 + 4 + 5 + 1);
    // The CR LF before the close delimiter belongs to the delimiter, so it adds no content and the
    // count stays at 3 MiB + 12.
    ASSERT_TRUE(reader.Feed("\r\n" + kDelimiter + "--\r\n"));
    EXPECT_TRUE(reader.Finish());
    EXPECT_EQ(received, (std::size_t{3} << 20) + 12);
}

TEST(MultipartReader, HeaderLinesAndParameters) {
    using namespace std::string_literals;
    // Wraps the given header lines in a one-part body whose content is "value", ended by the close
    // delimiter.
    auto body_with_head = [](const std::string& head) {
        return kDelimiter + "\r\n" + head + "\r\n\r\nvalue\r\n" + kDelimiter + "--\r\n";
    };
    struct Case {
        const char* what;
        std::string head;  // the part's header lines, CR LF between them
        std::string name;
        std::optional<std::string> file_name;
    } const kCases[] = {
        {"the tool's field", "Content-Disposition: form-data; name=\"Qty_001\"", "Qty_001", {}},
        {"the tool's picture",
         "Content-Disposition: form-data; name=\"uploadImage[]\"; filename=\"C:\\a\\b.jpg\"\r\n"
         "Content-Type: image/pjpeg",
         "uploadImage[]", "C:\\a\\b.jpg"},
        {"names in other letter cases",
         "content-disposition: Form-Data; NAME=\"email\"",
         "email",
         {}},
        {"unquoted values and blanks", "Content-Disposition:form-data ;name=email ; filename=a.jpg",
         "email", "a.jpg"},
        {"other parameters and header lines",
         "X-Other: 1\r\nContent-Disposition: form-data; size=3; name=\"images\"; x=\"y;z\"",
         "images",
         {}},
        {"semicolons and equals signs inside quotes",
         "Content-Disposition: form-data; name=\"a;b=c\"; filename=\"d; name=e\"", "a;b=c",
         "d; name=e"},
        {"an empty name", "Content-Disposition: form-data; name=\"\"", "", {}},
        // Senders other than the tool may leave quotes in file names as they are.
        {"quotes inside a value",
         "Content-Disposition: form-data; name=\"a\"b\" ; filename=\"x\" onerror=\"y\"  ", "a\"b",
         "x\" onerror=\"y"},
        {"a file name of quotes", "Content-Disposition: form-data; name=\"p\"; filename=\"\"'\"\"",
         "p", "\"'\""},
        {"bytes beyond ASCII, NUL and controls kept",
         "Content-Disposition: form-data; name=\"x\"; filename=\"\xC3\xA9\0\x01.jpg\""s, "x",
         "\xC3\xA9\0\x01.jpg"s},
    };
    // Every case must complete with exactly one part, carrying the expected name and file name and
    // the content "value".
    for (const Case& c : kCases) {
        const Read read = ReadWhole(body_with_head(c.head));
        EXPECT_EQ(read.state, MultipartReader::State::kComplete) << c.what << ": " << read.error;
        ASSERT_EQ(read.parts.size(), 1u) << c.what;
        EXPECT_EQ(read.parts[0].name, c.name) << c.what;
        EXPECT_EQ(read.parts[0].file_name, c.file_name) << c.what;
        EXPECT_EQ(read.parts[0].content, "value") << c.what;
    }
}

// Each malformed body is refused with its reason, read whole and byte by byte alike.
TEST(MultipartReader, MalformedBodiesAreRefusedWithTheirReason) {
    // A well-formed body that several cases cut short or prefix.
    const std::string good = BuildBody(OrderParts("ann@example.com", TwoPictures()));
    const std::string D = kDelimiter;
    const std::string disposition = "Content-Disposition: form-data; name=\"x\"";
    // One part with content "v" and no close delimiter after it; each case appends its own ending.
    auto part = [&](const std::string& head) { return D + "\r\n" + head + "\r\n\r\nv\r\n"; };
    struct Case {
        const char* what;
        std::string body;
        const char* error;
    } const kCases[] = {
        {"empty", "", "ends before its close delimiter"},
        {"no close delimiter", BuildBody(OrderParts("a@b.c", TwoPictures()), false),
         "ends before its close delimiter"},
        {"cut in a picture", good.substr(0, good.size() - 200), "ends before its close delimiter"},
        {"cut in a header line", good.substr(0, good.find("name=\"Qty_002\"") + 5),
         "ends before its close delimiter"},
        {"garbage", "this is not a multipart body at all\r\n\r\n", "does not start with"},
        {"a preamble", "preamble\r\n" + good, "does not start with"},
        {"another boundary", "--0123456789" + good.substr(12), "does not start with"},
        {"a delimiter with blanks after it", D + " \r\n" + disposition + "\r\n\r\nv\r\n" + D + "--",
         "neither CR LF nor --"},
        {"a longer delimiter", part(disposition) + D + "x\r\n", "neither CR LF nor --"},
        {"a header line without a colon", part("no colon here") + D + "--\r\n", "without a name"},
        {"a header line without a name", part(": x") + D + "--\r\n", "without a name"},
        {"a folded header line", part(disposition + "\r\n folded") + D + "--\r\n", "folded"},
        {"a bare LF ending a header line", D + "\r\n" + disposition + "\n\r\nv\r\n" + D + "--\r\n",
         "does not end in CR LF"},
        {"a CR inside a header line", part("X: a\rb\r\n" + disposition) + D + "--\r\n",
         "a CR inside"},
        {"no Content-Disposition", part("Content-Type: text/plain") + D + "--\r\n",
         "without Content-Disposition"},
        {"two Content-Dispositions", part(disposition + "\r\n" + disposition) + D + "--\r\n",
         "two Content-Disposition"},
        {"not form-data", part("Content-Disposition: attachment; name=\"x\"") + D + "--\r\n",
         "not form-data"},
        {"no name", part("Content-Disposition: form-data; filename=\"a\"") + D + "--\r\n",
         "without a name"},
        {"two names", part(disposition + "; name=\"y\"") + D + "--\r\n", "two names"},
        {"two file names", part(disposition + "; filename=a; filename=b") + D + "--\r\n",
         "two file names"},
        {"an unterminated quote", part("Content-Disposition: form-data; name=\"x") + D + "--\r\n",
         "unterminated"},
        {"a parameter without a value", part(disposition + "; filename") + D + "--\r\n",
         "without a value"},
        {"text after a quoted value", part(disposition + "x") + D + "--\r\n", "unterminated"},
        {"a blank inside an unquoted value",
         part("Content-Disposition: form-data; name=a b") + D + "--\r\n",
         "malformed Content-Disposition"},
        {"text after a closing quote",
         part("Content-Disposition: form-data; name=\"x\"; filename=\"a\";b\"") + D + "--\r\n",
         "without a value"},
        {"header lines over the limit",
         part(disposition + "\r\nX: " + std::string(glimmer::kMaxPartHeadBytes, 'a')) + D + "--",
         "longer than 16384 bytes"},
    };
    // The error only has to contain the case's text. The byte-by-byte read must equal the whole
    // read in every field, error text included, so a refusal never depends on where the pieces
    // end.
    for (const Case& c : kCases) {
        const Read whole = ReadWhole(c.body);
        EXPECT_EQ(whole.state, MultipartReader::State::kMalformed) << c.what;
        EXPECT_NE(whole.error.find(c.error), std::string::npos) << c.what << ": " << whole.error;
        EXPECT_EQ(ReadByteByByte(c.body), whole) << c.what;
    }
}

// Header lines of exactly the limit are taken; a file name of 4096 bytes fits.
TEST(MultipartReader, HeaderLinesUpToTheLimit) {
    // The expected counts: start + (limit - start - 4) letters 'a' + 4 bytes for the two CR LFs,
    // which is exactly kMaxPartHeadBytes.
    const std::string start = "Content-Disposition: form-data; name=\"x\"\r\nX: ";
    // The part's header lines and the blank line that ends them, counted together.
    const std::string head =
        start + std::string(glimmer::kMaxPartHeadBytes - start.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(head.size(), glimmer::kMaxPartHeadBytes);
    const std::string body = kDelimiter + "\r\n" + head + "v\r\n" + kDelimiter + "--\r\n";
    EXPECT_EQ(ReadWhole(body).state, MultipartReader::State::kComplete);
    // The same head with one more 'a' inserted after `start`, so it is one byte over the limit and
    // must be refused.
    const std::string one_more =
        kDelimiter + "\r\n" + start + "a" + head.substr(start.size()) + "v\r\n" + kDelimiter + "--";
    EXPECT_EQ(ReadWhole(one_more).state, MultipartReader::State::kMalformed);

    // A 4096-byte file name within a single part's header lines must still read completely and
    // come back whole.
    const std::string long_name(4096, 'n');
    const Read read = ReadWhole(BuildBody({{"uploadImage[]", long_name, "P"}}));
    ASSERT_EQ(read.state, MultipartReader::State::kComplete) << read.error;
    EXPECT_EQ(read.parts[0].file_name, long_name);
}

// The close delimiter ends the body: what follows it is not read as parts; a body of no parts
// is complete.
TEST(MultipartReader, CloseDelimiterAndEpilogue) {
    // An epilogue after the close delimiter, followed by what looks like the start of another
    // part. Only part "a" may be reported, and the body still counts as complete.
    const Read read = ReadWhole(BuildBody({{"a", std::nullopt, "1"}}) + "epilogue\r\n" +
                                kDelimiter + "\r\nContent-Disposition: form-data; name=\"b\"\r\n");
    EXPECT_EQ(read.state, MultipartReader::State::kComplete);
    ASSERT_EQ(read.parts.size(), 1u);
    EXPECT_EQ(read.parts[0].content, "1");
    // A body that is nothing but the close delimiter reads as complete with no parts.
    const Read empty = ReadWhole(kDelimiter + "--\r\n");
    EXPECT_EQ(empty.state, MultipartReader::State::kComplete);
    EXPECT_TRUE(empty.parts.empty());
}

// A callback that says stop ends the reading at once.
TEST(MultipartReader, CallbacksStopTheReading) {
    const std::string body = BuildBody(OrderParts("ann@example.com", TwoPictures()));
    // With stop_in_part, the part callback refuses its third call, so parts ends at 3, and the
    // data callback always returns true. Otherwise the data callback refuses its second call, so
    // pieces ends at 2 with parts at 2. In both runs pieces is 2.
    for (bool stop_in_part : {true, false}) {
        int parts = 0;
        int pieces = 0;
        glimmer::MultipartCallbacks callbacks;
        callbacks.part = [&](std::string_view, std::string_view) {
            return ++parts < 3 || !stop_in_part;
        };
        callbacks.data = [&](const char*, std::size_t) { return ++pieces < 2 || stop_in_part; };
        MultipartReader reader(kBoundary, callbacks);
        // After the stop, every further Feed and Finish returns false without calling back, as the
        // unchanged counts show.
        EXPECT_FALSE(reader.Feed(body));
        EXPECT_FALSE(reader.Feed(body));
        EXPECT_FALSE(reader.Finish());
        EXPECT_EQ(reader.state(), MultipartReader::State::kStopped);
        EXPECT_EQ(parts, stop_in_part ? 3 : 2);
        EXPECT_EQ(pieces, 2);
    }
}

// The boundary parameter is taken from a form-data Content-Type. Type and parameter names match in
// any letter case, and a backslash escape in a quoted value keeps the escaped character. 70
// characters are accepted and 71 are not. A missing, empty, doubled, unterminated or blank-ending
// boundary gives nullopt, as does any other media type.
TEST(FormDataBoundary, FromTheContentType) {
    struct Case {
        std::string type;
        std::optional<std::string> boundary;
    } const kCases[] = {
        {kFormType, kBoundary},
        {"multipart/form-data; boundary=abc", "abc"},
        {"Multipart/Form-Data;BOUNDARY=abc", "abc"},
        {"multipart/form-data; charset=utf-8; boundary=\"a b:c\"; x=y", "a b:c"},
        {"multipart/form-data; boundary=\"a\\\"b\"", std::nullopt},  // '"' is no boundary char
        {"multipart/form-data; boundary=\"a\\bc\"", "abc"},
        {"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b')},
        {"multipart/form-data; boundary=" + std::string(71, 'b'), std::nullopt},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data;", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"\"", std::nullopt},
        {"multipart/form-data; boundary=\"ends in a blank \"", std::nullopt},
        {"multipart/form-data; boundary=a b", std::nullopt},
        {"multipart/form-data; boundary=a\rb", std::nullopt},
        {"multipart/form-data; boundary=\"abc", std::nullopt},
        {"multipart/form-data; boundary=a; boundary=b", std::nullopt},
        {"multipart/form-data; boundary", std::nullopt},
        {"multipart/mixed; boundary=abc", std::nullopt},
        {"multipart/form-datax; boundary=abc", std::nullopt},
        {"text/plain", std::nullopt},
        {"", std::nullopt},
    };
    // Each Content-Type must yield exactly the expected boundary, or nullopt.
    for (const Case& c : kCases) {
        EXPECT_EQ(glimmer::FormDataBoundary(c.type), c.boundary) << c.type;
    }
}

}  // namespace
