/*
 * Sets up one order's dialog state from the control-file path. The body file path, the host
 * language, the settings file with the saved address, and the picture folder are each derived in
 * turn. The dialog's texts are then filled in through the window. A failed step shows its box and
 * ends the dialog with -1, but the steps after it still run.
 */
#include "order/PrintServiceDlg.h"

#include "host/Catalogue.h"
#include "host/HostFiles.h"
#include "host/MessageIds.h"
#include "platform/ErrorText.h"
#include "platform/Format.h"

CPrintServiceDlg::CPrintServiceDlg(IDialogWindow& window) : m_wnd(window) {}

// The returned reference is to the one shared m_strMessage, so the next LoadMessage overwrites it.
// Each caller below uses the text before loading another.
const CString& CPrintServiceDlg::LoadMessage(std::uint16_t id) {
    LoadCatalogueString(m_strMessage, id, m_wLanguage);
    return m_strMessage;
}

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

    // The language is read before any later box, so every later text comes in the host's language.
    // When relax.ini is not found, its own box uses the starting m_wLanguage of 1033.
    CString relaxIni;
    if (LocateRelaxIni(relaxIni, kPathBufferSize) != 0) {
        AfxMessageBox(LoadMessage(IDS_RELAX_INI_NOT_FOUND), MB_ICONERROR);
        m_wnd.EndDialog(-1);
    } else {
        m_wLanguage = LanguageFromLetter(ReadLanguageLetter(relaxIni));
    }

    CString settings;
    if (MakeSettingsFilePath(settings, kPathBufferSize) != 0) {
        AfxMessageBox(LoadMessage(IDS_CONTROL_FILE_NOT_FOUND), MB_ICONERROR);
        m_wnd.EndDialog(-1);
    } else {
        m_strSettingsFile = settings;
        LoadCustomerId(m_strSettingsFile);
    }

    // ReadImageDir reports failure only by raising CErrorText, whose text is shown as it stands.
    try {
        ReadImageDir();
    } catch (const CErrorText& e) {
        AfxMessageBox(e.Text(), MB_ICONERROR);
        m_wnd.EndDialog(-1);
    }

    m_wnd.SetItemText(IDC_PROMPT, LoadMessage(IDS_EMAIL_PROMPT));
    m_wnd.SetItemText(IDC_PROGRESS_LABEL, LoadMessage(IDS_PROGRESS_LABEL));
    m_wnd.SetItemText(IDCANCEL, LoadMessage(IDS_CANCEL));
    m_wnd.SetItemText(IDC_HEADING, LoadMessage(IDS_HEADING));
    m_wnd.SetCaption(LoadMessage(IDS_CAPTION));

    // m_strEmail is set only by LoadCustomerId, so when the settings path could not be formed, the
    // box keeps whatever m_strEmail held before.
    m_wnd.SetItemText(IDC_EMAIL, m_strEmail);
    return true;
}
