#include "dialog/PrintServiceDlg.h"

#include "host/HostFiles.h"
#include "host/MessageIds.h"
#include "order/BodyFile.h"
#include "order/ControlFile.h"
#include "order/EmailCheck.h"
#include "platform/ErrorText.h"
#include "platform/Format.h"
#include "submit/Browser.h"
#include "submit/Cleanup.h"

namespace {
constexpr const char* kProperEmail = "Please enter a proper email address.";
}

CPrintServiceDlg::CPrintServiceDlg(IDialogWindow& window) : m_wnd(window) {}

int CPrintServiceDlg::AfxMessageBox(const CString& text, unsigned type) {
    return m_wnd.MessageBox(text, type);
}

bool CPrintServiceDlg::OnInitDialog(const CString& controlFile) {
    m_btnCancel.Attach(m_wnd, IDCANCEL);

    m_strControlFile = controlFile;
    m_strControlFile.Remove('"');
    GetControlDir();

    // The body file is formed from the path as a 260-byte buffer holds it. When the path
    // does not fit, no body file is named at all: a cut path could name a stranger's file.
    CString path = m_strControlFile;
    if (path.GetLength() < kPathBufferSize && MakeBodyFilePath(path, kPathBufferSize) == 0)
        m_strBodyFile = path;

    CString relaxIni;
    if (LocateRelaxIni(relaxIni, kPathBufferSize) != 0) {
        AfxMessageBox(Message(IDS_RELAX_INI_NOT_FOUND), MB_ICONERROR);
        m_wnd.EndDialog(-1);
    } else {
        m_wLanguage = LanguageFromLetter(ReadLanguageLetter(relaxIni));
    }

    CString settings;
    if (MakeSettingsFilePath(settings, kPathBufferSize) != 0) {
        AfxMessageBox(Message(IDS_CONTROL_FILE_NOT_FOUND), MB_ICONERROR);
        m_wnd.EndDialog(-1);
    } else {
        m_strSettingsFile = settings;
        LoadCustomerId(m_strSettingsFile);
    }

    try {
        ReadImageDir();
    } catch (const CErrorText& e) {
        AfxMessageBox(e.Text(), MB_ICONERROR);
        m_wnd.EndDialog(-1);
    }

    m_wnd.SetItemText(IDC_PROMPT, Message(IDS_EMAIL_PROMPT));
    m_wnd.SetItemText(IDC_PROGRESS_LABEL, Message(IDS_PROGRESS_LABEL));
    m_wnd.SetItemText(IDCANCEL, Message(IDS_CANCEL));
    m_wnd.SetItemText(IDC_HEADING, Message(IDS_HEADING));
    m_wnd.SetCaption(Message(IDS_CAPTION));

    m_wnd.SetItemText(IDC_EMAIL, m_strEmail);
    return true;
}

int CPrintServiceDlg::ParseRecord(const CString& line, OrderRecord& record) {
    return ::ParseRecord(line, record, Messages());
}

void CPrintServiceDlg::ReadControlFile(
    const std::function<void(int index, const OrderRecord&)>& process) {
    ::ReadControlFile(m_strControlFile, Messages(), process);
}

int CPrintServiceDlg::GetControlDir() {
    m_strControlDir = ::GetControlDir(m_strControlFile);
    return m_strControlDir.IsEmpty() ? -1 : 0;
}

void CPrintServiceDlg::ReadImageDir() {
    m_strImageDir = ::ReadImageDir(m_strControlFile, m_wLanguage);
}

int CPrintServiceDlg::WriteMimeHeader(COutFile& body, const CString& email, int count) {
    return ::WriteMimeHeader(body, email, count, Messages());
}

void CPrintServiceDlg::WriteOrderFields(COutFile& body) {
    ::WriteOrderFields(body, m_strControlFile, m_strBodyFile, Messages());
}

void CPrintServiceDlg::WriteImageParts(COutFile& body) {
    ::WriteImageParts(body, m_strControlFile, m_strBodyFile, Messages());
}

int CPrintServiceDlg::CheckEmailAddress() {
    if (IsProperEmailAddress(m_strEmail)) return 0;
    AfxMessageBox(kProperEmail, MB_OK);
    m_wnd.SetItemFocus(IDC_EMAIL);
    m_wnd.SelectText(IDC_EMAIL, 0, -1);
    m_wnd.ScrollCaret(IDC_EMAIL);
    return -1;
}

void CPrintServiceDlg::PostBodyFile(const CString& orderKey) {
    m_strObjectName = kUploadObjectName;
    const UploadRequest upload{LoadServiceHost(m_strSettingsFile), m_strBodyFile, m_strEmail,
                               m_timeouts, orderKey};
    m_strAccountUrl = ::PostBodyFile(upload, m_context, Messages());
}

bool CPrintServiceDlg::UseHttpSendReqEx(InternetHandle* connect, const CString& bodyFile) {
    m_strObjectName = kUploadObjectName;
    const UploadRequest upload{LoadServiceHost(m_strSettingsFile), bodyFile, m_strEmail, m_timeouts,
                               CString()};
    return ::UseHttpSendReqEx(connect, upload, m_context, Messages(), m_strAccountUrl);
}

void CPrintServiceDlg::DeleteOrderFiles() {
    const CString failures = ::DeleteOrderFiles(m_strControlFile, m_strBodyFile, Messages());
    if (!failures.IsEmpty()) AfxMessageBox(failures, MB_ICONERROR);
}

int CPrintServiceDlg::RemoveImageFolders(CString imageDir, CString controlDir) {
    return ::RemoveImageFolders(imageDir, controlDir);
}

void CPrintServiceDlg::OpenUrlInBrowser(const CString& url) {
    if (::OpenUrlInBrowser(url)) return;
    // In English whatever the host's language, and with the whole address: its end holds
    // the password, which the customer finds nowhere else.
    const CString text = ::Message(LANG_ENGLISH, IDS_BROWSER_OPEN_FAILED);
    AfxMessageBox(FormatBounded(text.GetLength() + url.GetLength() + 1, text, url), MB_ICONERROR);
}

void CPrintServiceDlg::LoadCustomerId(const char* settingsFile) {
    m_strEmail = ::LoadCustomerId(settingsFile);
}

bool CPrintServiceDlg::SaveCustomerId(const char* settingsFile) {
    return ::SaveCustomerId(settingsFile, m_strEmail);
}
