#include "app/PrintServiceApp.h"

#include "app/MessageBox.h"
#include "app/OrderDialog.h"

bool CPrintServiceApp::InitInstance() {
    return RunStartUp(*this);
}

void CPrintServiceApp::MessageBox(const CString& text, unsigned type) {
    ShowMessageBox(nullptr, text, type);
}

void CPrintServiceApp::RunOrderDialog(std::uint16_t language) {
    COrderDialog dialog;
    dialog.DoModal(m_strCmdLine, language);  // the result is not used: the process ends either way
}
