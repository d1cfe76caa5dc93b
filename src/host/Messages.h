#pragma once
// What an operation of the order needs to speak to the customer: the catalogue in the
// host's language, and the window that shows the operation's own boxes.

#include <cstdint>

#include "host/Catalogue.h"
#include "platform/Window.h"

class CMessages {
public:
    CMessages(IDialogWindow& window, std::uint16_t language)
        : m_window(window), m_language(language) {}

    // Catalogue text `id`, filled in with `args` (see Message).
    template <typename... Args>
    CString Text(std::uint16_t id, const Args&... args) const {
        return Message(m_language, id, args...);
    }
    // AfxMessageBox: a modal box captioned with the application's name.
    int Box(const CString& text, unsigned type) const { return m_window.MessageBox(text, type); }

    IDialogWindow& Window() const { return m_window; }

private:
    IDialogWindow& m_window;
    std::uint16_t m_language;
};
