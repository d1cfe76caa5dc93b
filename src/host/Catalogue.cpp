#include "host/Catalogue.h"

#include <cstddef>
#include <string_view>

#include "host/MessageIds.h"

namespace {

struct CatalogueEntry {
    std::uint16_t id;
    std::uint16_t language;
    std::string_view text;
};

// 0 for an unknown letter, which the check below rejects. (A search by value: comparing the
// address FindHostLanguage gives with null is no constant expression under the sanitizers.)
constexpr std::uint16_t LanguageOfLetter(char letter) {
    for (const HostLanguage& language : kHostLanguages) {
        if (language.letter == letter) return language.id;
    }
    return 0;
}

// messages.def names the language by a bare letter; it is stringized here, and an unknown
// letter gives language 0, which the check below turns into a compile error.
#define MESSAGE(id, letter, text) CatalogueEntry{id, LanguageOfLetter(#letter[0]), text},
constexpr CatalogueEntry kCatalogue[] = {
#include "messages.def"
};
#undef MESSAGE

constexpr bool CatalogueIsWellFormed() {
    constexpr std::size_t count = sizeof(kCatalogue) / sizeof(kCatalogue[0]);
    for (std::size_t i = 0; i < count; ++i) {
        const CatalogueEntry& entry = kCatalogue[i];
        if (entry.language == 0 || entry.id < kFirstMessageId || entry.id > kLastMessageId) {
            return false;
        }
        for (std::size_t j = i + 1; j < count; ++j) {
            if (kCatalogue[j].id == entry.id && kCatalogue[j].language == entry.language) {
                return false;
            }
        }
    }
    return true;
}
static_assert(CatalogueIsWellFormed(),
              "messages.def: unknown language letter, id out of range or duplicate entry");

}  // namespace

bool LoadCatalogueString(CString& target, std::uint16_t id, std::uint16_t language) {
    for (const CatalogueEntry& entry : kCatalogue) {
        if (entry.id == id && entry.language == language) {
            target = CString(entry.text);
            return true;
        }
    }
    return false;
}

std::uint16_t LanguageFromLetter(const char* letter) {
    if (letter == nullptr) {
        return LANG_ENGLISH;
    }
    // The whole value must equal one letter.
    for (const HostLanguage& language : kHostLanguages) {
        const char text[] = {language.letter, '\0'};
        if (CompareNoCaseAscii(letter, text) == 0) {
            return language.id;
        }
    }
    return LANG_ENGLISH;
}
