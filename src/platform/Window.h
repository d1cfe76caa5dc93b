#pragma once
// The window interface: everything the core does to the dialog goes through it, so the
// core stays free of any GUI toolkit. The Qt dialog implements it; tests record it.

#include "platform/CString.h"

// Message box types and results (the values of the desktop platform).
inline constexpr unsigned MB_OK = 0x00000000u;
inline constexpr unsigned MB_ICONERROR = 0x00000010u;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// Control ids of dialog template 102, by which the core addresses the window's controls.
inline constexpr int IDC_EMAIL = 1000;
inline constexpr int IDC_PROGRESS = 1001;
inline constexpr int IDC_STATUS = 1002;
inline constexpr int IDC_PROMPT = 1003;
inline constexpr int IDC_HEADING = 1004;
inline constexpr int IDC_PROGRESS_LABEL = 1005;
inline constexpr int IDR_MAINFRAME = 128;  // icon 128

class IDialogWindow {
public:
    virtual ~IDialogWindow() = default;

    // A modal box captioned with the application's name; returns when it is closed.
    virtual int MessageBox(const CString& text, unsigned type) = 0;
    // WM_SETTEXT / GetWindowText on the control `id`.
    virtual void SetItemText(int id, const CString& text) = 0;
    virtual CString GetItemText(int id) const = 0;
    // The dialog's caption (SetWindowText on the dialog itself).
    virtual void SetCaption(const CString& text) = 0;
    // PBM_SETPOS on the progress control `id`.
    virtual void SetProgressPos(int id, int position) = 0;
    virtual void EnableItem(int id, bool enable) = 0;
    // Focus, EM_SETSEL and EM_SCROLLCARET on the edit control `id`.
    virtual void SetItemFocus(int id) = 0;
    virtual void SelectText(int id, int start, int end) = 0;
    virtual void ScrollCaret(int id) = 0;
    // Asks the modal dialog to end; it closes once the running handler has returned.
    virtual void EndDialog(int result) = 0;
    virtual void SetWaitCursor(bool on) = 0;
    // Called again and again while the order's road waits or copies (the wait hook of
    // platform/WaitHook.h): the window processes what it must to keep answering the desktop
    // (paint, the window manager's ping), never the user's input. Nothing by default.
    virtual void PumpEvents() {}
};

// Shows the wait cursor for the lifetime of the object.
class CWaitCursor {
public:
    explicit CWaitCursor(IDialogWindow& window) : m_window(window) { m_window.SetWaitCursor(true); }
    ~CWaitCursor() { m_window.SetWaitCursor(false); }
    CWaitCursor(const CWaitCursor&) = delete;
    CWaitCursor& operator=(const CWaitCursor&) = delete;

private:
    IDialogWindow& m_window;
};

// A push button of the dialog, addressed by its control id once attached.
class CButton {
public:
    void Attach(IDialogWindow& window, int id) {
        m_window = &window;
        m_id = id;
    }
    bool IsAttached() const { return m_window != nullptr; }
    void EnableWindow(bool enable) {
        if (m_window) m_window->EnableItem(m_id, enable);
    }

private:
    IDialogWindow* m_window = nullptr;
    int m_id = 0;
};
