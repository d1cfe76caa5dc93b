#include "dialog/PrintServiceDlg.h"

#include <optional>

#include "host/HostFiles.h"
#include "host/MessageIds.h"
#include "order/BodyFile.h"
#include "order/ControlFile.h"
#include "order/EmailCheck.h"
#include "order/OrderKey.h"
#include "platform/Format.h"
#include "platform/WaitHook.h"
#include "submit/Browser.h"
#include "submit/Cleanup.h"
#include "submit/Upload.h"

namespace {
constexpr const char* kProperEmail = "Please enter a proper email address.";
constexpr const char* kSaveFailed =
    "Unable to save your email address in the settings file:\n\n'%s'";
}  // namespace

CPrintServiceDlg::CPrintServiceDlg(IDialogWindow& window, COptions options)
    : m_wnd(window), m_options(std::move(options)) {
    m_context.hDlg = &m_wnd;
}

void CPrintServiceDlg::ShowBoxes(const CErrorText& error) {
    for (const CBoxText& box : error.Boxes()) m_wnd.MessageBox(box.text, box.type);
}

bool CPrintServiceDlg::OnInitDialog(const CString& commandLine, std::uint16_t language) {
    m_btnCancel.Attach(m_wnd, IDCANCEL);
    m_paths = OrderPathsFor(commandLine);
    m_wLanguage = language;

    CString email;
    CString settings;
    if (MakeSettingsFilePath(settings, kPathBufferSize) != 0) {
        ShowBoxes(Messages().Error(IDS_CONTROL_FILE_NOT_FOUND));
        m_wnd.EndDialog(-1);
    } else {
        m_strSettingsFile = settings;
        email = LoadCustomerId(m_strSettingsFile);
    }

    try {
        m_paths.strImageDir = ReadImageDir(m_paths.strControlFile, Messages());
    } catch (const CErrorText& e) {
        ShowBoxes(e);
        m_wnd.EndDialog(-1);
    }

    const CMessages messages = Messages();
    m_wnd.SetItemText(IDC_PROMPT, messages.Text(IDS_EMAIL_PROMPT));
    m_wnd.SetItemText(IDC_PROGRESS_LABEL, messages.Text(IDS_PROGRESS_LABEL));
    m_wnd.SetItemText(IDCANCEL, messages.Text(IDS_CANCEL));
    m_wnd.SetItemText(IDC_HEADING, messages.Text(IDS_HEADING));
    m_wnd.SetCaption(messages.Text(IDS_CAPTION));

    m_wnd.SetItemText(IDC_EMAIL, email);
    return true;
}

int CPrintServiceDlg::CheckEmailAddress(const CString& email) {
    if (IsProperEmailAddress(email)) return 0;
    m_wnd.MessageBox(kProperEmail, MB_OK);
    m_wnd.SetItemFocus(IDC_EMAIL);
    m_wnd.SelectText(IDC_EMAIL, 0, -1);
    m_wnd.ScrollCaret(IDC_EMAIL);
    return -1;
}

void CPrintServiceDlg::OnBnClickedOk() {
    CWaitCursor wait(m_wnd);
    // Every wait and long copy of the road lets the window answer the desktop meanwhile.
    CWaitHook pump([this] { m_wnd.PumpEvents(); });
    const CString email = m_wnd.GetItemText(IDC_EMAIL);
    // A refused address leaves the dialog as it was, Cancel included, for a correction.
    if (CheckEmailAddress(email) == -1) return;
    m_btnCancel.EnableWindow(false);

    Order order;
    CString accountUrl;
    try {
        // Every line is parsed before anything is written, so a bad line stops the order
        // before a body file exists and before any picture is touched.
        order = ReadControlFile(m_paths.strControlFile, Messages());
        accountUrl = SubmitOrder(order, email);
    } catch (const CErrorText& e) {
        ShowBoxes(e);
        m_wnd.EndDialog(IDCANCEL);
        return;
    }
    FinishOrder(order, email, accountUrl);
}

CString CPrintServiceDlg::SubmitOrder(const Order& order, const CString& email) {
    const CMessages messages = Messages();
    const CString& bodyFile = m_paths.strBodyFile;
    const CString keyFile = OrderKeyFilePath(bodyFile);
    UploadRequest upload{ServiceAddressOf(LoadServiceHost(m_strSettingsFile)),
                         bodyFile,
                         email,
                         m_options.timeouts,
                         CString(),
                         m_options.resume,
                         {},
                         {}};
    const std::unique_ptr<COutFile> body =
        m_options.newBodyFile ? m_options.newBodyFile() : std::make_unique<COutFile>();

    // The upload resource the service names for the body is kept beside its key, so that an
    // upload that breaks off resumes there, also in a tool started again on the same order.
    CString fingerprint;   // the body's, once it is whole
    std::string resource;  // the service's upload resource for it, once named
    upload.keepResource = [&](const std::string& named) {
        resource = named;
        if (!fingerprint.IsEmpty()) KeepOrderKey(keyFile, upload.orderKey, fingerprint, resource);
    };

    const CKeptOrderKey kept = KeptOrderKey(keyFile);
    if (!kept.resource.empty()) {
        // The service may hold part of this order already. The body is written first; when
        // it is the body of the kept key, the upload resumes where the service holds it.
        WriteBodyFile(*body, bodyFile, order, email, messages);
        fingerprint = body->Fingerprint();
        if (fingerprint == kept.fingerprint) {
            upload.orderKey = kept.key;
            upload.resource = resource = kept.resource;
        } else {
            upload.orderKey = OrderKeyFor(keyFile, fingerprint);
        }
        return PostBodyFile(upload, m_context, messages);
    }

    const std::optional<std::uint64_t> length = BodyFileLength(order, email);
    if (!length) {
        // A picture that cannot be looked at: the body's length is not known before it is
        // written, and the writer names the picture.
        WriteBodyFile(*body, bodyFile, order, email, messages);
        fingerprint = body->Fingerprint();
        upload.orderKey = OrderKeyFor(keyFile, fingerprint);
        return PostBodyFile(upload, m_context, messages);
    }

    // The order leaves while it is written. The key is chosen before the body's fingerprint
    // is known: the one kept beside the body (the same order sent again), else a new one.
    if (!body->Open(bodyFile)) throw messages.Error(IDS_BODY_FILE_CREATE_FAILED, bodyFile);
    upload.orderKey = OrderKeyToSend(kept, keyFile);
    CBodyUpload sending(upload, m_context, messages);
    // A service out of reach still leaves a whole body file and its key behind, as when
    // the body was written before it was sent.
    std::optional<CErrorText> unsent;
    try {
        sending.Begin(*length);
    } catch (const CErrorText& e) {
        unsent = e;
    }
    if (unsent) {
        WriteBody(*body, bodyFile, order, email, messages);
        OrderKeyFor(keyFile, body->Fingerprint());
        throw *unsent;
    }
    sending.TakeWhileWritten(*body, [&] { WriteBody(*body, bodyFile, order, email, messages); });
    fingerprint = body->Fingerprint();
    if (!sending.HasWholeBody() || (!kept.key.IsEmpty() && kept.fingerprint != fingerprint)) {
        // The body is whole on disk but is not the one announced (a picture changed its size
        // before it was copied), or the kept key was made for another body. The request is
        // cut short of its end, and the body file goes as it was written, under its own key.
        sending.Abandon();
        upload.orderKey = OrderKeyFor(keyFile, fingerprint);
        return PostBodyFile(upload, m_context, messages);
    }
    // Kept before the last byte goes: once the service has the order, a resend finds its key.
    resource = sending.Resource();
    KeepOrderKey(keyFile, upload.orderKey, fingerprint, resource);
    return sending.Complete();
}

void CPrintServiceDlg::FinishOrder(const Order& order, const CString& email,
                                   const CString& accountUrl) {
    // The order is placed. Every step from here runs, whatever fails on the way, so the
    // customer gets the account page and the order is never sent twice.
    if (auto failures = DeleteOrderFiles(order, m_paths, m_bodyRemoval))
        m_wnd.MessageBox(failures->text, failures->type);
    RemoveImageFolders(m_paths.strImageDir, m_paths.strControlDir);
    m_wnd.SetItemText(IDC_STATUS, Messages().Text(IDS_SEND_COMPLETE));
    if (!OpenUrlInBrowser(accountUrl)) m_wnd.MessageBox(UrlNotOpenedText(accountUrl), MB_ICONERROR);
    if (!SaveCustomerId(m_strSettingsFile, email))
        m_wnd.MessageBox(FormatText(kSaveFailed, m_strSettingsFile), MB_ICONERROR);
    // The body file's content goes last: its freeing holds the file system, and the steps
    // above would wait for it with the window silent.
    m_bodyRemoval.Free();
    m_wnd.EndDialog(IDOK);
}
