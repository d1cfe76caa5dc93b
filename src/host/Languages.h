#pragma once
// The host's languages. Each has the letter relax.ini names it by, the catalogue's
// language id (a Windows language identifier) and its ISO 639-1 code. scripts/lib/
// languages.sh holds the same rows for the scripts; host_tests checks that they agree.

#include <cstdint>

inline constexpr std::uint16_t LANG_ENGLISH = 1033;
inline constexpr std::uint16_t LANG_GERMAN = 1031;
inline constexpr std::uint16_t LANG_FRENCH = 1036;
inline constexpr std::uint16_t LANG_ITALIAN = 1040;
inline constexpr std::uint16_t LANG_SPANISH = 1034;

struct HostLanguage {
    char letter;  // upper case
    std::uint16_t id;
    const char* code;
};

// In the order the host checks the letters; English first, the language of any other
// letter.
inline constexpr HostLanguage kHostLanguages[] = {
    {'E', LANG_ENGLISH, "en"}, {'F', LANG_FRENCH, "fr"},  {'G', LANG_GERMAN, "de"},
    {'I', LANG_ITALIAN, "it"}, {'S', LANG_SPANISH, "es"},
};

// The letter of a relax.ini without one.
inline constexpr char kDefaultLanguageLetter = kHostLanguages[0].letter;

// The row of an upper-case `letter`; nullptr for any other character.
constexpr const HostLanguage* FindHostLanguage(char letter) {
    for (const HostLanguage& language : kHostLanguages) {
        if (language.letter == letter) return &language;
    }
    return nullptr;
}
