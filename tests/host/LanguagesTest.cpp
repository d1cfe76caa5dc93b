/*
 * Checks that the C++ table kHostLanguages and the bash table in scripts/lib/languages.sh hold the
 * same rows in the same order, and that letter lookups give each table letter's language while any
 * other input gives English. ScriptRows sources the script in a bash child through popen and
 * collects what it prints, and the first test compares that with LETTER:ID:CODE text built from
 * the table.
 */
#include "host/Languages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "host/Catalogue.h"

namespace {

// The rows of scripts/lib/languages.sh as bash sees them, one LETTER:ID:CODE a line.
std::string ScriptRows() {
    // PV_SOURCE_DIR is joined to the neighbouring literals at compile time. printf with "%s\n"
    // puts each array element on its own line, matching the text built at the loop below.
    const std::string command = "bash -c '. \"" PV_SOURCE_DIR
                                "/scripts/lib/languages.sh\" && "
                                "printf \"%s\\n\" \"${host_languages[@]}\"'";
    std::string rows;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) rows += buffer;
        // pclose gives the shell's exit status, so a script that fails to source fails the test
        // even if some rows were read.
        EXPECT_EQ(::pclose(pipe), 0);
    } else {
        ADD_FAILURE() << "cannot run bash";
    }
    return rows;
}

TEST(LanguagesTest, ScriptTableHoldsTheSameRowsInTheSameOrder) {
    std::string expected;
    for (const HostLanguage& language : kHostLanguages) {
        expected += std::string(1, language.letter) + ":" + std::to_string(language.id) + ":" +
                    language.code + "\n";
    }
    EXPECT_EQ(ScriptRows(), expected);
}

TEST(LanguagesTest, LetterGivesItsLanguageInEitherCaseAndAnythingElseEnglish) {
    for (const HostLanguage& language : kHostLanguages) {
        const char upper[] = {language.letter, '\0'};
        // The lower-case letter is made by shifting from 'A' to 'a', so 'G' becomes 'g'.
        const char lower[] = {static_cast<char>(language.letter - 'A' + 'a'), '\0'};
        EXPECT_EQ(LanguageFromLetter(upper), language.id) << upper;
        EXPECT_EQ(LanguageFromLetter(lower), language.id) << lower;
        EXPECT_EQ(FindHostLanguage(language.letter), &language) << upper;
    }
    for (const char* other : {"", "X", "GG", "G ", " G", "de", "1031", "\xC3\x89"}) {
        EXPECT_EQ(LanguageFromLetter(other), LANG_ENGLISH) << other;
    }
    EXPECT_EQ(LanguageFromLetter(nullptr), LANG_ENGLISH);
    // FindHostLanguage matches the letter exactly, so unlike LanguageFromLetter it finds nothing
    // for 'g'.
    EXPECT_EQ(FindHostLanguage('g'), nullptr);
    EXPECT_EQ(FindHostLanguage('\0'), nullptr);
    EXPECT_EQ(FindHostLanguage(kDefaultLanguageLetter)->id, LANG_ENGLISH);
}

}  // namespace
