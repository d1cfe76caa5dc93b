/*
 * Tests how the print-service dialog starts from a command line: it derives the order's control,
 * body, image and settings paths, picks its language, fills its texts, and reports bad input with
 * one box before ending. Each test gets a fresh temporary folder used as XDG_CONFIG_HOME, an order
 * folder with one control record, and a recording window that keeps captions, control texts, boxes
 * and the end result for the checks. The tests install a host by language letter before opening,
 * except the one that passes a language straight in.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialog/PrintServiceDlg.h"
#include "host/HostFiles.h"
#include "platform/ProfileFile.h"
#include "support/HostInstall.h"
#include "support/RecordingWindow.h"
#include "support/TempDir.h"

namespace {

// A host installed in a private XDG_CONFIG_HOME and an exported order.
class DialogInitTest : public ::testing::Test {
protected:
    CTempDir dir;
    // Members are built in declaration order, so this variable is set from dir's path before the
    // window and the dialog are created.
    CScopedEnv xdg{"XDG_CONFIG_HOME", dir.path().c_str()};
    CRecordingWindow window;
    CPrintServiceDlg dlg{window};
    std::string control = dir / "My Order/order.ctl";

    DialogInitTest() {
        MakeDirs(dir / "My Order/images");
        // The single control record is one line of '|'-separated fields that starts with the
        // picture's path.
        WriteFile(control, dir / "My Order/images/p1.jpg" + "|1|4.00x6.00|x|One\n");
    }

    // The qualified call reaches the free helper of the same name, which this member hides.
    void InstallHost(const char* letter) { ::InstallHost(dir.path(), letter); }

    // Opens the order in the host's language, as start-up hands it over.
    void Open(const std::string& commandLine) {
        CString relaxIni;
        // The language comes from the installed host's relax.ini letter, as start-up finds it, so
        // the search for that file must succeed first.
        ASSERT_EQ(LocateRelaxIni(relaxIni, kPathBufferSize), 0);
        EXPECT_TRUE(dlg.OnInitDialog(commandLine.c_str(),
                                     LanguageFromLetter(ReadLanguageLetter(relaxIni))));
    }

    std::vector<std::string> Boxes() const {
        std::vector<std::string> out;
        // Only the texts are kept, in order, so a test can compare the whole sequence of boxes in
        // one check.
        for (const auto& b : window.boxes) out.push_back(b.text);
        return out;
    }
};

TEST_F(DialogInitTest, DerivesEverythingFromTheQuotedPath) {
    InstallHost("E");
    Open("\"" + control + "\"");
    EXPECT_TRUE(window.boxes.empty());
    EXPECT_FALSE(window.ended);
    EXPECT_EQ(dlg.Paths().strControlFile, control.c_str());
    // Every other path is derived from the control file's: the body file sits beside it as
    // order.txt, and the image folder keeps its trailing slash.
    EXPECT_EQ(dlg.Paths().strBodyFile, (dir / "My Order/order.txt").c_str());
    EXPECT_EQ(dlg.Paths().strControlDir, (dir / "My Order").c_str());
    EXPECT_EQ(dlg.Paths().strImageDir, (dir / "My Order/images/").c_str());
    EXPECT_EQ(dlg.SettingsFile(), (dir / "pictorvale/session_tests.ini").c_str());
    EXPECT_EQ(dlg.Language(), 1033);
    EXPECT_EQ(window.texts[IDC_PROMPT],
              "Please enter your Email address to be used for your account with Glimmerprints:");
    EXPECT_EQ(window.texts[IDC_PROGRESS_LABEL], "Upload progress:");
    EXPECT_EQ(window.texts[IDCANCEL], "Cancel");
    EXPECT_EQ(window.texts[IDC_HEADING], "Uploading images to Glimmerprints.\n\n");
    EXPECT_EQ(window.caption, "Pictorvale Print Service Interface");
    EXPECT_EQ(window.texts[IDC_EMAIL], "");
}

TEST_F(DialogInitTest, GermanHostAndSavedAddress) {
    // A lowercase letter is enough to select German here.
    InstallHost("g");
    WritePrivateProfileString("Dialog", "CustomerID", "Kunde@Example.de",
                              (dir / "pictorvale/session_tests.ini").c_str());
    Open(control);
    EXPECT_EQ(dlg.Language(), 1031);
    EXPECT_EQ(window.caption, "Pictorvale-Print-Service-Modul");
    EXPECT_EQ(window.texts[IDCANCEL], "Abbrechen");
    EXPECT_EQ(window.texts[IDC_PROGRESS_LABEL], "Fortschritt der Übertragung:");
    EXPECT_EQ(window.texts[IDC_EMAIL], "Kunde@Example.de");
}

TEST_F(DialogInitTest, QuotesAnywhereAreRemoved) {
    InstallHost("E");
    std::string quoted = control;
    // The quote lands inside the path itself, not at either end.
    quoted.insert(5, "\"");
    Open(quoted);
    EXPECT_EQ(dlg.Paths().strControlFile, control.c_str());
    EXPECT_TRUE(window.boxes.empty());
}

TEST_F(DialogInitTest, MissingControlFileEndsTheDialogInEnglish) {
    InstallHost("I");
    // The program's own path in front of the control file's gives a path that does not exist.
    std::string line = "/usr/bin/pvprint " + control;
    Open(line);
    // The Italian host still gets this box in English, while the controls set after it are in
    // Italian.
    EXPECT_EQ(Boxes(), std::vector<std::string>{"Unable to find control file:\n\n'" + line + "'"});
    EXPECT_TRUE(window.ended);
    EXPECT_EQ(window.endResult, -1);
    EXPECT_EQ(window.texts[IDCANCEL], "Cancellare");  // the later steps still ran
}

// The language is the one start-up found; the session reads no relax.ini of its own.
TEST_F(DialogInitTest, SpeaksTheLanguageItIsGiven) {
    dlg.OnInitDialog(control.c_str(), LANG_SPANISH);
    EXPECT_TRUE(window.boxes.empty());
    EXPECT_EQ(dlg.Language(), LANG_SPANISH);
    EXPECT_EQ(window.texts[IDCANCEL], "Cancelar");
}

TEST_F(DialogInitTest, EmptyControlFileAndEmptyFirstValue) {
    InstallHost("E");
    // An empty file has no first record, so reading fails with its own box and the dialog ends
    // with -1.
    WriteFile(control, "");
    Open(control);
    EXPECT_EQ(Boxes(),
              std::vector<std::string>{"Error reading control file:\n\n'" + control + "'"});
    EXPECT_EQ(window.endResult, -1);
}

TEST_F(DialogInitTest, OverlongControlPathNamesNoBodyFile) {
    InstallHost("E");
    // Cut to 259 characters the path could name another file; no body file is named.
    std::string folder = dir / (std::string(120, 'a') + "/" + std::string(120, 'b'));
    MakeDirs(folder);
    std::string longName = folder + "/order.ctl";
    // The control file itself is readable, so only the length of its path leaves the body file
    // unnamed.
    WriteFile(longName, "/x/p.jpg|1|f|x|n\n");
    Open(longName);
    EXPECT_EQ(dlg.Paths().strControlFile, longName.c_str());
    EXPECT_EQ(dlg.Paths().strBodyFile, "");
}

}  // namespace
