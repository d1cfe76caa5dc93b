// The OK button: the whole road of one order, from the address check to the account page.

#include <memory>

#include "dialog/PrintServiceDlg.h"
#include "host/MessageIds.h"
#include "order/OrderKey.h"
#include "platform/ErrorText.h"
#include "platform/Format.h"
#include "platform/WaitHook.h"

namespace {
constexpr const char* kSaveFailed =
    "Unable to save your email address in the settings file:\n\n'%s'";
}

void CPrintServiceDlg::OnBnClickedOk() {
    CWaitCursor wait(m_wnd);
    // Every wait and long copy of the road lets the window answer the desktop meanwhile.
    CWaitHook pump([this] { m_wnd.PumpEvents(); });
    m_strEmail = m_wnd.GetItemText(IDC_EMAIL);
    // A refused address leaves the dialog as it was, Cancel included, for a correction.
    if (CheckEmailAddress() == -1) return;
    m_btnCancel.EnableWindow(false);

    try {
        int count = 0;
        ReadControlFile([&count](int, const OrderRecord&) { ++count; });

        const std::unique_ptr<COutFile> bodyFile =
            m_newBodyFile ? m_newBodyFile() : std::make_unique<COutFile>();
        COutFile& body = *bodyFile;
        if (!body.Open(m_strBodyFile))
            throw CErrorText(Message(IDS_BODY_FILE_CREATE_FAILED, m_strBodyFile));
        if (WriteMimeHeader(body, m_strEmail, count) == -1)
            throw CErrorText(Message(IDS_IMAGE_HEADER_WRITE_FAILED, m_strBodyFile, "", ""));
        WriteOrderFields(body);
        WriteImageParts(body);
        // Buffered bytes the disk did not take would make a cut body: never send one.
        if (!body.Close()) throw CErrorText(Message(IDS_BODY_FILE_WRITE_FAILED, m_strBodyFile));
        // The same body sent again carries the same key, so the service stores it once.
        const CString orderKey = OrderKeyFor(OrderKeyFilePath(m_strBodyFile), body.Fingerprint());

        PostBodyFile(orderKey);
    } catch (const CErrorText& e) {
        AfxMessageBox(e.Text(), MB_ICONERROR);
        m_wnd.EndDialog(IDCANCEL);
        return;
    }

    // The order is placed. Every step from here runs, whatever fails on the way, so the
    // customer gets the account page and the order is never sent twice.
    DeleteOrderFiles();
    RemoveImageFolders(m_strImageDir, m_strControlDir);
    m_wnd.SetItemText(IDC_STATUS, Message(IDS_SEND_COMPLETE));
    OpenUrlInBrowser(m_strAccountUrl);
    if (!SaveCustomerId(m_strSettingsFile))
        AfxMessageBox(FormatText(kSaveFailed, m_strSettingsFile), MB_ICONERROR);
    m_wnd.EndDialog(IDOK);
}
