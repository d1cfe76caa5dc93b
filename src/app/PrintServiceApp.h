#pragma once
// CPrintServiceApp: the application object. main makes the one instance, which lives for
// the whole process; InitInstance runs start-up (relax.ini, language, single-instance lock)
// and the order dialog, and the process ends when it returns.

#include <cstdint>
#include <utility>
#include "host/StartUp.h"

#include "platform/CString.h"

class CPrintServiceApp : public IStartUpShell {
public:
    // `commandLine`: the control-file path as the program was started with it (all
    // arguments joined).
    explicit CPrintServiceApp(CString commandLine) : m_strCmdLine(std::move(commandLine)) {}

    // Always false: there is nothing to run after the dialog.
    bool InitInstance();

    // IStartUpShell
    void MessageBox(const CString& text, unsigned type) override;
    void RunOrderDialog(std::uint16_t language) override;

private:
    const CString m_strCmdLine;
};
