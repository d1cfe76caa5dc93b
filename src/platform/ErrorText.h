#pragma once
// The one kind of raised failure. It carries the boxes the customer is shown, in the order
// they are shown: an operation that reports a failure as its own raises it with its box,
// and a caller that adds its more general text appends that box. Only the dialog shows them.

#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "platform/CString.h"
#include "platform/Window.h"

// One box: its text, its type (MB_ICONERROR, or MB_OK for the address refusal) and the
// catalogue id the text came from (0 for a fixed text).
struct CBoxText {
    CString text;
    unsigned type = MB_ICONERROR;
    std::uint16_t id = 0;
};

class CErrorText : public std::exception {
public:
    // One error box with a fixed text.
    explicit CErrorText(CString text) : m_boxes{CBoxText{std::move(text)}} {}
    explicit CErrorText(CBoxText box) : m_boxes{std::move(box)} {}

    // Appends the box of a caller that reports this failure with a text of its own.
    CErrorText& Then(CBoxText box) {
        m_boxes.push_back(std::move(box));
        return *this;
    }

    // Every box, first shown first; never empty.
    const std::vector<CBoxText>& Boxes() const noexcept { return m_boxes; }
    // The text of the last box: the most general one.
    const CString& Text() const noexcept { return m_boxes.back().text; }
    const char* what() const noexcept override { return Text().GetString(); }

private:
    std::vector<CBoxText> m_boxes;
};
