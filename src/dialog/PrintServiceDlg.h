#pragma once
// CPrintServiceDlg: one order from the dialog's start to its end, the order dialog's own
// state and steps. It holds no window: everything shown goes through the IDialogWindow it is
// given (the Qt dialog COrderDialog in the application, a recording window in tests), so the
// whole order runs the same in both. Its state is private; the layers below take values from
// it and hand back results or failures, and only this class shows boxes and ends the dialog.

#include <cstdint>
#include <functional>
#include <memory>

#include "host/Catalogue.h"
#include "host/Messages.h"
#include "order/Order.h"
#include "platform/CString.h"
#include "platform/ErrorText.h"
#include "platform/FileSystem.h"
#include "platform/Internet.h"
#include "platform/OutFile.h"
#include "platform/Window.h"
#include "submit/TransferStatus.h"
#include "submit/Upload.h"

class CPrintServiceDlg {
public:
    // What a session is given besides its window.
    struct COptions {
        InternetTimeouts timeouts;  // the upload's waits
        // Makes the writer of the body file; empty: a plain COutFile. Tests hand in one whose
        // writes fail, or that changes the order's files at a chosen write.
        std::function<std::unique_ptr<COutFile>()> newBodyFile;
        ResumeOptions resume;  // how an upload that broke off is resumed
    };

    explicit CPrintServiceDlg(IDialogWindow& window, COptions options = {});
    CPrintServiceDlg(const CPrintServiceDlg&) = delete;
    CPrintServiceDlg& operator=(const CPrintServiceDlg&) = delete;

    // Opens the order of `commandLine` (the control-file path; double quotes are removed) in
    // the host's `language`: the order's paths, the settings file and the saved address, the
    // picture folder, and the texts of the dialog. A failure shows its box and ends the dialog
    // with -1; the later steps still run. Returns true: the focus stays on OK.
    bool OnInitDialog(const CString& commandLine, std::uint16_t language);

    // The OK button: checks the address typed into the address box, writes the body file,
    // uploads it and, once the order is placed, deletes the order's files, opens the account
    // page, saves the address and ends the dialog with IDOK. A refused address leaves the
    // dialog open for a correction. Any other failure shows its boxes and ends the dialog with
    // IDCANCEL, keeping every file so the same order can be sent again.
    void OnBnClickedOk();

    // What the initialisation found.
    const OrderPaths& Paths() const { return m_paths; }
    std::uint16_t Language() const { return m_wLanguage; }
    const CString& SettingsFile() const { return m_strSettingsFile; }

private:
    CMessages Messages() const { return CMessages(m_wLanguage); }
    // Every box of `error`, in order, through the window.
    void ShowBoxes(const CErrorText& error);
    // 0 when `email` is accepted; -1 after telling the customer and selecting the text in the
    // address box.
    int CheckEmailAddress(const CString& email);
    // Writes the body file of `order` for `email` and posts it; returns the account address.
    // Raises CErrorText.
    CString SubmitOrder(const Order& order, const CString& email);
    // The steps after a placed order; each runs whatever the others did.
    void FinishOrder(const Order& order, const CString& email, const CString& accountUrl);

    IDialogWindow& m_wnd;
    const COptions m_options;
    OrderPaths m_paths;
    CString m_strSettingsFile;
    std::uint16_t m_wLanguage = LANG_ENGLISH;
    RequestContext m_context;
    CButton m_btnCancel;
    // Frees a placed order's body file once the window's own file steps are done.
    CFileRemoval m_bodyRemoval;
};
