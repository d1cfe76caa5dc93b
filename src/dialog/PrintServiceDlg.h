#pragma once
// CPrintServiceDlg: the state of one order and the steps the dialog takes with it. It holds
// no window of its own; everything shown goes through the IDialogWindow it is given, so the
// whole order runs the same under the Qt dialog and in tests. Each member is a thin step
// over the free functions of its layer (host, order, submit), handing them the state they
// need and keeping what they give back.

#include <cstdint>
#include <functional>
#include <memory>

#include "host/Catalogue.h"
#include "host/Messages.h"
#include "order/OrderRecord.h"
#include "platform/CString.h"
#include "platform/Internet.h"
#include "platform/OutFile.h"
#include "platform/Window.h"
#include "submit/TransferStatus.h"
#include "submit/Upload.h"

class CPrintServiceDlg {
public:
    explicit CPrintServiceDlg(IDialogWindow& window);
    CPrintServiceDlg(const CPrintServiceDlg&) = delete;
    CPrintServiceDlg& operator=(const CPrintServiceDlg&) = delete;

    // Initialises the state from the control-file path (double quotes are removed): the
    // derived paths, the host's language, the saved address, the picture folder, and the
    // texts of the dialog. A failure shows its box and ends the dialog with -1; the later
    // steps still run. Returns true: the focus stays on the first tab stop, OK.
    bool OnInitDialog(const CString& controlFile);

    // --- Control file (order/ControlFile.h) ---

    int ParseRecord(const CString& line, OrderRecord& record);
    void ReadControlFile(const std::function<void(int index, const OrderRecord&)>& process);
    // m_strControlDir = the control file's folder, without its trailing '/'; -1 when the
    // path has none.
    int GetControlDir();
    // m_strImageDir = folder of the first record's picture, with its trailing '/'.
    // Raises CErrorText on failure.
    void ReadImageDir();

    // --- Upload body file (order/BodyFile.h), written into `body` ---

    int WriteMimeHeader(COutFile& body, const CString& email, int count);
    void WriteOrderFields(COutFile& body);
    void WriteImageParts(COutFile& body);

    // --- E-mail address ---

    // Checks m_strEmail. 0 when accepted; -1 after telling the customer and selecting the
    // text in the address box.
    int CheckEmailAddress();

    // --- Upload (submit/Upload.h) ---

    // Posts m_strBodyFile to the service named in the settings file, with the order key when
    // one is given, and sets m_strAccountUrl from the answer. Raises CErrorText on failure.
    void PostBodyFile(const CString& orderKey = CString());
    // The request on `connect` for `bodyFile`. False after its own error box.
    bool UseHttpSendReqEx(InternetHandle* connect, const CString& bodyFile);

    // --- The OK button ---

    // Checks the address, writes the body file, uploads it and, once the order is placed,
    // deletes the order's files, opens the account page, saves the address and ends the
    // dialog with IDOK. A failure shows its box and ends the dialog with IDCANCEL, keeping
    // every file so the same order can be sent again.
    void OnBnClickedOk();

    // --- After a completed upload (submit/Cleanup.h, submit/Browser.h) ---

    // Deletes the order's files; the ones that could not be deleted are named in one box.
    void DeleteOrderFiles();
    int RemoveImageFolders(CString imageDir, CString controlDir);
    // Opens `url` in the browser; failing that, shows it in an English box.
    void OpenUrlInBrowser(const CString& url);

    // --- Settings (host/HostFiles.h) ---

    // m_strEmail = the saved address.
    void LoadCustomerId(const char* settingsFile);
    // Stores m_strEmail; false when the settings file could not be written.
    bool SaveCustomerId(const char* settingsFile);

    // --- Messages ---

    // Catalogue text `id` in m_wLanguage, filled in with `args`.
    template <typename... Args>
    CString Message(std::uint16_t id, const Args&... args) const {
        return ::Message(m_wLanguage, id, args...);
    }
    // The texts and boxes the layers' operations speak with.
    CMessages Messages() const { return CMessages(m_wnd, m_wLanguage); }
    // AfxMessageBox through the window.
    int AfxMessageBox(const CString& text, unsigned type);

    IDialogWindow& m_wnd;

    int m_hIcon = IDR_MAINFRAME;
    CString m_strEmail;
    CString m_strAccountUrl;
    CString m_strControlFile;
    CString m_strSettingsFile;
    CString m_strImageDir;
    CString m_strBodyFile;
    CString m_strControlDir;
    std::uint16_t m_wLanguage = LANG_ENGLISH;
    CString m_strObjectName;
    RequestContext m_context;
    CButton m_btnCancel;
    CUploadTimeouts m_timeouts;
    // Makes the writer of the body file for OnBnClickedOk; empty: a plain COutFile. Tests
    // hand in one whose writes fail, or that changes the order's files at a chosen write.
    std::function<std::unique_ptr<COutFile>()> m_newBodyFile;
};
