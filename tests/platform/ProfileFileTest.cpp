/*
 * Tests GetPrivateProfileString and WritePrivateProfileString on INI-style files. Reading covers a
 * hand-edited CR LF fixture with quotes, comments and junk lines, values clipped to the caller's
 * buffer size, and files full of long lines, NUL bytes or binary. Writing covers updating a key in
 * place, adding it at the end of its section or in a new section, refusals, and keeping every
 * other byte unchanged. Small helpers wrap the two calls with this file's defaults, list a folder
 * to prove no extra file was left behind, and make one expected edit to a file's text. Tests that
 * need dropped root rights or a file-size limit run the write in a forked child through
 * RunInChild, so the test process itself keeps its rights and limits.
 */
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/ProfileFile.h"
#include "support/TempDir.h"

namespace {

// Fixture path under the build-provided test data folder. The read tests and several write tests
// start from its bytes, so its text must still hold the exact strings that ReplaceOnce looks for.
const std::string kHandEdited = std::string(PV_TEST_DATA_DIR) + "/platform/hand_edited.ini";

// The default "(default)" marks a lookup that found nothing, and 260 is the buffer size unless a
// test passes a smaller one; str() turns the returned CString into a std::string for comparison.
std::string Get(const std::string& file, const char* section, const char* key,
                const char* defaultValue = "(default)", int size = 260) {
    return GetPrivateProfileString(section, key, defaultValue, size, file.c_str()).str();
}

bool Put(const std::string& file, const char* section, const char* key, const char* value) {
    return WritePrivateProfileString(section, key, value, file.c_str());
}

// The names are sorted, so comparing with a one-element vector proves the folder holds exactly
// that file and nothing else, such as a leftover temporary or backup file.
std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A missing `from` fails the test instead of passing silently, so an expected edit can never match
// an unedited file by accident.
std::string ReplaceOnce(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Runs `body` in a child process and gives its exit code. With `unprivileged` the child
// first becomes the user "nobody" when the tests run as root, so that file permissions
// apply to it; 77 tells that this was not possible.
int RunInChild(bool unprivileged, const std::function<int()>& body) {
    pid_t pid = ::fork();
    // In the child, _exit ends the process without running the parent's test teardown or flushing
    // stdio buffers copied by fork.
    if (pid == 0) {
        // Only root needs to drop rights; a normal user is already bound by file permissions, so
        // the body runs unchanged.
        if (unprivileged && ::geteuid() == 0) {
            // setgroups and setgid must come before setuid, because after setuid the process may
            // no longer change its groups or group id.
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(77);
        }
        ::_exit(body());
    }
    int status = 0;
    // A failed fork, a failed wait and a child killed by a signal all give -1, so none of them is
    // mistaken for the body's own exit code.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(ProfileFileRead, HandEditedFileWithCrLfCommentsQuotesAndJunk) {
    std::string bytes = ReadFile(kHandEdited);
    // The fixture must keep its CR LF line ends, or this test proves nothing about them.
    ASSERT_NE(bytes.find("\r\n"), std::string::npos);
    // The first LF must come right after the first CR, so the first line already ends in CR LF; a
    // checkout that turned CR LF into LF fails here.
    ASSERT_EQ(bytes.find("\n"), bytes.find("\r\n") + 1);

    struct Case {
        const char* section;
        const char* key;
        const char* expected;
    } cases[] = {
        {"Dialog", "CustomerID", "  spaced@example.com  "},  // quotes keep inner blanks
        {"DIALOG", "customerid", "  spaced@example.com  "},  // the first of two wins
        {" Dialog\t", " CustomerID ", "  spaced@example.com  "},
        {"Dialog", "Empty", ""},  // present but empty is not missing
        {"Dialog", "Quoted", "single"},
        {"Dialog", "Mixed", "\"open'"},  // quotes that do not match stay
        {"Dialog", "Name",
         "Gr\xC3\xB6\xC3\x9F"
         "e"},
        {"service", "HOST", "prints.example:8080"},  // trailing tab and CR dropped
        {"Service", "CustomerID", "(default)"},      // key of another section
        {"Dialog", "key before", "(default)"},       // before any section: in none
        {"Dialog", "this line is junk", "(default)"},
        {"Broken section", "Empty", "(default)"},  // "[Broken section" starts no section
        {"Dialog", "; the next line has no equals sign", "(default)"},
        {"Missing", "CustomerID", "(default)"},
        {"Dialog", "Missing", "(default)"},
    };
    // Every lookup uses the default "(default)", so a case expecting it proves that the line was
    // not taken as a key of that section.
    for (const auto& c : cases)
        EXPECT_EQ(Get(kHandEdited, c.section, c.key), c.expected) << c.section << "/" << c.key;
}

TEST(ProfileFileRead, MissingFileOrArgumentsGiveTheDefault) {
    CTempDir dir;
    EXPECT_EQ(Get(dir / "none.ini", "Dialog", "CustomerID", "fallback"), "fallback");
    // A null default gives an empty result instead of a failure.
    EXPECT_EQ(Get(dir / "none.ini", "Dialog", "CustomerID", nullptr), "");
    // A folder passed as the file also gives the default.
    EXPECT_EQ(Get(dir.path(), "Dialog", "CustomerID", "folder"), "folder");  // not a file
    WriteFile(dir / "a.ini", "[Dialog]\nCustomerID=x\n");
    EXPECT_EQ(Get(dir / "a.ini", nullptr, "CustomerID", "d"), "d");
    EXPECT_EQ(Get(dir / "a.ini", "Dialog", nullptr, "d"), "d");
    // A null file name gives the default as well.
    EXPECT_EQ(GetPrivateProfileString("Dialog", "CustomerID", "d", 260, nullptr).str(), "d");
}

TEST(ProfileFileRead, KeepsAtMostSizeMinusOneBytes) {
    CTempDir dir;
    WriteFile(dir / "a.ini", "[S]\nk=abcdef\n");
    struct Case {
        int size;
        const char* value;
        const char* fallback;
    } cases[] = {
        {-5, "", ""},
        {0, "", ""},
        {1, "", ""},
        {2, "a", "x"},
        {6, "abcde", "xyz"},
        {7, "abcdef", "xyz"},
        {1000, "abcdef", "xyz"},
    };
    // The found value and the fallback are clipped in the same way: at most size-1 bytes, and
    // nothing for a size of 1 or less, negative sizes included. With size 6, "abcdef" keeps
    // "abcde", while "xyz" fits whole.
    for (const auto& c : cases) {
        EXPECT_EQ(Get(dir / "a.ini", "S", "k", "xyz", c.size), c.value) << c.size;
        EXPECT_EQ(Get(dir / "a.ini", "S", "missing", "xyz", c.size), c.fallback) << c.size;
    }
    // A saved address of 60 characters comes back as its first 49 from a 50-byte buffer.
    std::string address(50, 'a');
    address += "@examp.com";
    WriteFile(dir / "b.ini", "[Dialog]\nCustomerID=" + address + "\n");
    EXPECT_EQ(Get(dir / "b.ini", "Dialog", "CustomerID", "", 50), address.substr(0, 49));
}

TEST(ProfileFileRead, SurvivesLongLinesNulBytesAndBinary) {
    CTempDir dir;
    std::string longValue(200000, 'y');
    WriteFile(dir / "long.ini", "[S]\nx=" + longValue + "\nz=1\n");
    // The 200000-byte line is clipped to 49 bytes, and "z" in the next line is still found, so the
    // long line was read as one line and not as several bogus ones.
    EXPECT_EQ(Get(dir / "long.ini", "S", "x", "", 50), std::string(49, 'y'));
    EXPECT_EQ(Get(dir / "long.ini", "S", "z"), "1");

    // A NUL byte ends a line's text; the lines after it still count.
    WriteFile(dir / "nul.ini", std::string("[S]\nk=ab\0cd\n\0m=3\nm=2\n", 21));
    // The "cd" after the NUL is lost, but the LF that follows still ends that line.
    EXPECT_EQ(Get(dir / "nul.ini", "S", "k"), "ab");
    // The line "\0m=3" has no text before its NUL, so it holds no key. If it did count, "3" would
    // come back, because the first of two keys wins.
    EXPECT_EQ(Get(dir / "nul.ini", "S", "m"), "2");

    std::string binary;
    // Seeded with a fixed value, so the same 100000 junk bytes are built on every run; each byte
    // is the top 8 bits of the state.
    unsigned state = 12345;
    for (int i = 0; i < 100000; ++i) {
        state = state * 1103515245u + 12345u;
        binary += static_cast<char>(state >> 24);
    }
    // The LF before "[S]" puts the section on its own line, whatever the last junk byte is.
    WriteFile(dir / "bin.ini", binary + "\n[S]\nafter=binary\n");
    EXPECT_EQ(Get(dir / "bin.ini", "S", "after"), "binary");
    // Lines made only of brackets and equals signs, "[S" with no closing bracket, and a final lone
    // quote with no line end: none of them may create section "S" with key "k".
    WriteFile(dir / "odd.ini", "[\n]\n[[]]\n=\n==\n'\n[S\n\"");
    EXPECT_EQ(Get(dir / "odd.ini", "S", "k"), "(default)");
}

TEST(ProfileFileWrite, CreatesFolderFileAndSection) {
    CTempDir dir;
    std::string file = dir / "a/b/c/pvprint.ini";
    ASSERT_TRUE(Put(file, "Dialog", "CustomerID", "me@example.com"));
    // A new file gets LF line ends and no blank line before its first section.
    EXPECT_EQ(ReadFile(file), "[Dialog]\nCustomerID=me@example.com\n");
    // The missing folders a/b/c were created, and only the settings file is in the last one.
    EXPECT_EQ(FolderEntries(dir / "a/b/c"), std::vector<std::string>{"pvprint.ini"});

    // A folder that cannot be created: a file stands where it would go.
    WriteFile(dir / "plain", "x");
    // Because "plain" is a file, plain/sub cannot be created, so the write returns false and
    // "plain" keeps its one byte.
    EXPECT_FALSE(Put(dir / "plain/sub/pvprint.ini", "Dialog", "CustomerID", "x"));
    EXPECT_EQ(ReadFile(dir / "plain"), "x");
}

TEST(ProfileFileWrite, UpdatesInPlaceAndKeepsEveryOtherByte) {
    CTempDir dir;
    std::string original = ReadFile(kHandEdited);
    WriteFile(dir / "s.ini", original);

    // Section and key names are matched without regard to case.
    ASSERT_TRUE(Put(dir / "s.ini", "dialog", "CUSTOMERID", "new@example.com"));
    // Only the first CustomerID line changes; its spelling and spacing before the value stay.
    EXPECT_EQ(ReadFile(dir / "s.ini"),
              ReplaceOnce(original, "  CustomerID  =  \"  spaced@example.com  \"\r\n",
                          "  CustomerID  =  new@example.com\r\n"));
    EXPECT_EQ(Get(dir / "s.ini", "Dialog", "CustomerID"), "new@example.com");

    // A second update, in another section, changes only that section's Host line and keeps the
    // tab-free CR LF ending.
    ASSERT_TRUE(Put(dir / "s.ini", "Service", "Host", "other.example"));
    EXPECT_EQ(ReadFile(dir / "s.ini"),
              ReplaceOnce(ReplaceOnce(original, "  CustomerID  =  \"  spaced@example.com  \"\r\n",
                                      "  CustomerID  =  new@example.com\r\n"),
                          "Host = prints.example:8080\t\r\n", "Host = other.example\r\n"));
    // Only s.ini is left, so the rewrites left no temporary file beside it.
    EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"s.ini"});
}

TEST(ProfileFileWrite, AppendsMissingKeyAtTheEndOfItsSection) {
    CTempDir dir;
    std::string original = ReadFile(kHandEdited);
    WriteFile(dir / "s.ini", original);

    // Before the blank line that ends [Dialog], in the file's CR LF style.
    ASSERT_TRUE(Put(dir / "s.ini", "Dialog", "Added", "1"));
    // The new line goes right after the last key of the first [Dialog] section, before the blank
    // line that follows it, with the file's CR LF ending.
    std::string expected = ReplaceOnce(original, "customerid=second@example.com\r\n",
                                       "customerid=second@example.com\r\nAdded=1\r\n");
    EXPECT_EQ(ReadFile(dir / "s.ini"), expected);

    // [Service] is the last section: the key goes after its last line.
    ASSERT_TRUE(Put(dir / "s.ini", "Service", "Port", "8080"));
    // [Service] ends the file, so its new key is appended at the very end.
    EXPECT_EQ(ReadFile(dir / "s.ini"), expected + "Port=8080\r\n");

    struct Case {
        const char* name;
        std::string before;
        std::string after;
    } cases[] = {
        {"no final line end", "[A]\nx=1", "[A]\nx=1\nk=v\n"},
        {"a carriage return ends the file", "[A]\nx=1\r", "[A]\nx=1\r\nk=v\n"},
        {"before trailing blanks and comments", "[A]\nx=1\n\n; about B\n[B]\ny=2\n",
         "[A]\nx=1\nk=v\n\n; about B\n[B]\ny=2\n"},
        {"empty section", "[A]\n[B]\n", "[A]\nk=v\n[B]\n"},
        {"key of the same name elsewhere", "k=top\n[B]\nk=b\n[A]\n", "k=top\n[B]\nk=b\n[A]\nk=v\n"},
        {"first of repeated sections", "[A]\nx=1\n[B]\n[A]\ny=2\n",
         "[A]\nx=1\nk=v\n[B]\n[A]\ny=2\n"},
        {"repeated key: the first, the one read", "[A]\nk=1\nk=2\n", "[A]\nk=v\nk=2\n"},
        {"key in a repeated section", "[A]\n[B]\n[a]\nk=old\n", "[A]\n[B]\n[a]\nk=v\n"},
    };
    // Each case starts from a fresh t.ini, writes k=v in section A, and reads it back with Get, so
    // the place the writer picks is also the one the reader finds. In the repeated-key case the
    // write changes the first k, the one the reader returns.
    for (const auto& c : cases) {
        WriteFile(dir / "t.ini", c.before);
        ASSERT_TRUE(Put(dir / "t.ini", "A", "k", "v")) << c.name;
        EXPECT_EQ(ReadFile(dir / "t.ini"), c.after) << c.name;
        EXPECT_EQ(Get(dir / "t.ini", "A", "k"), "v") << c.name;
    }
}

TEST(ProfileFileWrite, AppendsNewSectionAtTheEnd) {
    CTempDir dir;
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    } cases[] = {
        {"empty file", "", "[Dialog]\nCustomerID=v\n"},
        {"after a key", "[A]\nx=1\n", "[A]\nx=1\n\n[Dialog]\nCustomerID=v\n"},
        {"no final line end", "[A]\nx=1", "[A]\nx=1\n\n[Dialog]\nCustomerID=v\n"},
        // Its value reads the same before and after: the CR is no part of it.
        {"a carriage return ends the file", "[A]\nx=\r", "[A]\nx=\r\n\n[Dialog]\nCustomerID=v\n"},
        {"a lone line ending in a carriage return", "x=1\r", "x=1\r\n\n[Dialog]\nCustomerID=v\n"},
        {"after a blank line", "[A]\nx=1\n\n", "[A]\nx=1\n\n[Dialog]\nCustomerID=v\n"},
        {"crlf file", "[A]\r\nx=1\r\n", "[A]\r\nx=1\r\n\r\n[Dialog]\r\nCustomerID=v\r\n"},
        {"key before any section is not in it", "CustomerID=top\n",
         "CustomerID=top\n\n[Dialog]\nCustomerID=v\n"},
    };
    // A new section follows one blank line unless the file is empty or already ends in a blank
    // line, and it uses the file's line-end style. A last line without a line end first gets one;
    // a lone final CR becomes CR LF.
    for (const auto& c : cases) {
        WriteFile(dir / "t.ini", c.before);
        ASSERT_TRUE(Put(dir / "t.ini", "Dialog", "CustomerID", "v")) << c.name;
        EXPECT_EQ(ReadFile(dir / "t.ini"), c.after) << c.name;
    }
    // A key on a last line ended by a carriage return reads the same before and after a
    // line is written behind it.
    WriteFile(dir / "cr.ini", "[A]\nx=1\r");
    // The reader drops the CR that ends the last line, so x reads "1".
    EXPECT_EQ(Get(dir / "cr.ini", "A", "x"), "1");
    ASSERT_TRUE(Put(dir / "cr.ini", "B", "k", "v"));
    // After the write, that CR is part of CR LF, and x still reads "1".
    EXPECT_EQ(Get(dir / "cr.ini", "A", "x"), "1");
}

TEST(ProfileFileWrite, ValuesRoundTrip) {
    CTempDir dir;
    std::string file = dir / "r.ini";
    const std::string values[] = {
        std::string(100, 'v'),
        "  leading blanks",
        "trailing blanks \t",
        "\"quoted\"",
        "'single'",
        "\"",
        "'",
        "\"mixed'",
        "",
        "a=b=c",
        "; not a comment",
        "[not a section]",
        "Gr\xC3\xB6\xC3\x9F"
        "e",
        "\tx",
    };
    // Each value goes under its own key, k0, k1 and so on, and is read back with a 1000-byte
    // buffer. These include values that a reader could trim, unquote, or take as a comment or a
    // section, so they must come back byte for byte.
    for (size_t i = 0; i < std::size(values); ++i) {
        std::string key = "k" + std::to_string(i);
        ASSERT_TRUE(Put(file, "R", key.c_str(), values[i].c_str())) << values[i];
        EXPECT_EQ(Get(file, "R", key.c_str(), "(default)", 1000), values[i]);
    }
    // Writing the later keys left the earlier ones intact.
    for (size_t i = 0; i < std::size(values); ++i)
        EXPECT_EQ(Get(file, "R", ("k" + std::to_string(i)).c_str(), "(default)", 1000), values[i]);
    // Plain values are written as they are.
    ASSERT_TRUE(Put(dir / "p.ini", "S", "k", "plain value"));
    EXPECT_EQ(ReadFile(dir / "p.ini"), "[S]\nk=plain value\n");
}

TEST(ProfileFileWrite, RefusesWhatWouldBreakTheFile) {
    CTempDir dir;
    const std::string original = "[S]\r\nk=old\r\n";
    WriteFile(dir / "s.ini", original);
    struct Case {
        const char* section;
        const char* key;
        const char* value;
    } cases[] = {
        {"S", "k", "line\nbreak"},
        {"S", "k", "carriage\rreturn"},
        {"S", "k", "a\r\n[X]\r\nb=c"},
        {"S", "k", nullptr},
        {"S", "new\nkey", "v"},
        {"S\n", "k", "v"},
        {"S", "", "v"},
        {"S", " \t", "v"},
        {"S", "a=b", "v"},
        {"S", "[k", "v"},
        {"S", ";k", "v"},
        {"a]b", "k", "v"},
        {nullptr, "k", "v"},
        {"S", nullptr, "v"},
    };
    // Every refused write must leave the file byte for byte as it was. Refused inputs are line
    // breaks in a value, key or section, which would add lines; empty or blank keys; keys holding
    // '=' or starting with '[' or ';'; a section holding ']'; and null pointers.
    for (const auto& c : cases) {
        EXPECT_FALSE(Put(dir / "s.ini", c.section, c.key, c.value))
            << (c.section ? c.section : "null") << "/" << (c.key ? c.key : "null");
        EXPECT_EQ(ReadFile(dir / "s.ini"), original);
    }
    EXPECT_FALSE(WritePrivateProfileString("S", "k", "v", nullptr));
    // A null or empty file name is refused.
    EXPECT_FALSE(WritePrivateProfileString("S", "k", "v", ""));
    EXPECT_FALSE(Put(dir.path(), "S", "k", "v"));  // a folder is not a settings file
    // No file was created for any of the refused writes.
    EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"s.ini"});
}

// An editor that saves UTF-8 with a byte-order mark must not cost the file its first
// section; the mark is not written back.
TEST(ProfileFile, ByteOrderMarkIsSkipped) {
    CTempDir dir;
    const std::string file = dir / "relax.ini";
    // The three bytes before '[' are the UTF-8 byte-order mark. If it were not skipped, the first
    // line would not start with '[' and the section would be lost.
    WriteFile(file, "\xEF\xBB\xBF[PVGallery_#_Registration]\r\nLanguage=G\r\n");
    EXPECT_EQ(Get(file, "PVGallery_#_Registration", "Language"), "G");
    ASSERT_TRUE(Put(file, "PVGallery_#_Registration", "Language", "F"));
    // The rewrite drops the mark and keeps the CR LF line ends.
    EXPECT_EQ(ReadFile(file), "[PVGallery_#_Registration]\r\nLanguage=F\r\n");
    // Only a mark at the very start is one.
    WriteFile(file, "[S]\n\xEF\xBB\xBFk=v\n");
    // Here the mark starts the key's line, so the key becomes "\xEF\xBB\xBFk" and "k" is not
    // found.
    EXPECT_EQ(Get(file, "S", "k"), "(default)");
}

// A new file holds the customer's address: the user's alone whatever the umask.
TEST(ProfileFileWrite, NewFileIsTheUsersAlone) {
    CTempDir dir;
    // With a umask of 0, any mode narrower than 0666 must come from the writer itself. The old
    // mask is restored before any assertion can return early.
    const mode_t old = ::umask(0);
    const bool written = Put(dir / "pvprint.ini", "Dialog", "CustomerID", "me@example.com");
    ::umask(old);
    ASSERT_TRUE(written);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "pvprint.ini").c_str(), &st), 0);
    // 0600 means read and write for the owner only.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(ProfileFileWrite, KeepsModeAndSymbolicLink) {
    CTempDir dir;
    WriteFile(dir / "real.ini", "[S]\nk=old\n");
    ASSERT_EQ(::chmod((dir / "real.ini").c_str(), 0640), 0);
    std::filesystem::create_symlink(dir / "real.ini", dir / "link.ini");

    // Writing through the link updates the file it points to; the link stays a link, and the
    // target keeps its 0640 mode.
    ASSERT_TRUE(Put(dir / "link.ini", "S", "k", "new"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.ini"));
    EXPECT_EQ(ReadFile(dir / "real.ini"), "[S]\nk=new\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "real.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(ProfileFileWrite, ReadOnlyFolderGivesFalseAndKeepsTheOldFile) {
    CTempDir dir;
    // The parent is opened to 0755 so that "nobody" in the child can reach ro; ro itself is 0555,
    // so no file, temporary or not, can be created in it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    MakeDirs(dir / "ro");
    const std::string original = "; mine\n[Dialog]\nCustomerID=old@example.com\n";
    WriteFile(dir / "ro/s.ini", original);
    ASSERT_EQ(::chmod((dir / "ro/s.ini").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((dir / "ro").c_str(), 0555), 0);

    // The body returns 1 when the write succeeds and 0 when it is refused, so the expected 0 means
    // refused.
    int code = RunInChild(true, [&] {
        return Put(dir / "ro/s.ini", "Dialog", "CustomerID", "new@example.com") ? 1 : 0;
    });
    // 77 from RunInChild means the child could not become "nobody".
    if (code == 77) GTEST_SKIP() << "cannot drop root rights";
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ReadFile(dir / "ro/s.ini"), original);
    EXPECT_EQ(FolderEntries(dir / "ro"), std::vector<std::string>{"s.ini"});
}

TEST(ProfileFileWrite, UnreadableFileIsNotReplaced) {
    CTempDir dir;
    // The folder is 0777, so the child may create files; only the file's mode 0 stops it from
    // reading. A writer that cannot read the old text must not replace it with a file holding the
    // new key alone.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const std::string original = "[Dialog]\nCustomerID=old@example.com\n[Other]\nx=1\n";
    WriteFile(dir / "s.ini", original);
    ASSERT_EQ(::chmod((dir / "s.ini").c_str(), 0), 0);

    int code = RunInChild(true, [&] {
        return Put(dir / "s.ini", "Dialog", "CustomerID", "new@example.com") ? 1 : 0;
    });
    if (code == 77) GTEST_SKIP() << "cannot drop root rights";
    EXPECT_EQ(code, 0);
    // The mode is set back to 0600 so that ReadFile can open the file, even when the tests do not
    // run as root.
    ASSERT_EQ(::chmod((dir / "s.ini").c_str(), 0600), 0);
    EXPECT_EQ(ReadFile(dir / "s.ini"), original);
    EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"s.ini"});
}

TEST(ProfileFileWrite, FailedWriteRemovesTheTemporaryFileAndKeepsTheOld) {
    CTempDir dir;
    const std::string original = "[Dialog]\nCustomerID=old@example.com\n";
    WriteFile(dir / "s.ini", original);
    const std::string big(64 * 1024, 'b');

    // A file-size limit makes the write fail part way, like a full disk.
    int code = RunInChild(false, [&] {
        // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
        // child.
        std::signal(SIGXFSZ, SIG_IGN);
        // 4096 bytes is far below the 64 KiB value, so writing the new file fails part way
        // through.
        rlimit limit{4096, 4096};
        // 2 keeps a failed setrlimit apart from the body's 0 and 1.
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
        return Put(dir / "s.ini", "Dialog", "CustomerID", big.c_str()) ? 1 : 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ReadFile(dir / "s.ini"), original);
    EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"s.ini"});

    // Without the limit the same write goes through.
    ASSERT_TRUE(Put(dir / "s.ini", "Dialog", "CustomerID", big.c_str()));
    // The buffer of 100000 bytes is larger than the 65536-byte value, so the whole value must come
    // back.
    EXPECT_EQ(Get(dir / "s.ini", "Dialog", "CustomerID", "", 100000), big);
}

}  // namespace
