#pragma once
// The message catalogue: texts by message id and language, compiled in from
// res/messages.def. Texts are UTF-8.

#include <cstdint>

#include "host/Languages.h"
#include "platform/CString.h"
#include "platform/Format.h"

// Loads the text of `id` in exactly `language` into `target`. There is no fallback to
// another language: when the entry is missing, `target` keeps its content and the result
// is false.
bool LoadCatalogueString(CString& target, std::uint16_t id, std::uint16_t language);

// The language of the host's letter (kHostLanguages) in either letter case; any other
// text, longer ones included, gives English.
std::uint16_t LanguageFromLetter(const char* letter);

// Catalogue text `id` in `language`, filled in with `args` like every text with values;
// without values, the text exactly as the catalogue holds it. Empty when the entry is
// missing.
template <typename... Args>
CString Message(std::uint16_t language, std::uint16_t id, const Args&... args) {
    CString text;
    LoadCatalogueString(text, id, language);
    if constexpr (sizeof...(Args) == 0) {
        return text;
    } else {
        return FormatText(text, args...);
    }
}
