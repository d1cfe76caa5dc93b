#pragma once
// The texts an operation of the order speaks with: the catalogue in the host's language. An
// operation turns a failure into boxes (CErrorText); only the dialog shows them.

#include <cstdint>

#include "host/Catalogue.h"
#include "platform/ErrorText.h"

class CMessages {
public:
    explicit CMessages(std::uint16_t language) : m_language(language) {}

    // Catalogue text `id`, filled in with `args` (see Message).
    template <typename... Args>
    CString Text(std::uint16_t id, const Args&... args) const {
        return Message(m_language, id, args...);
    }
    // That text as an error box.
    template <typename... Args>
    CBoxText Box(std::uint16_t id, const Args&... args) const {
        return CBoxText{Text(id, args...), MB_ICONERROR, id};
    }
    // That text as a raised failure of one box.
    template <typename... Args>
    CErrorText Error(std::uint16_t id, const Args&... args) const {
        return CErrorText(Box(id, args...));
    }

private:
    std::uint16_t m_language;
};
