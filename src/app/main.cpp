// pvprint: the Pictorvale print-order tool. The host starts it with the path of a control
// file as its whole command line.

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Version.h"
#include "app/AppIcon.h"
#include "app/GraphicalSession.h"
#include "app/PrintServiceApp.h"
#include "app/Usage.h"
#include "platform/CommandLine.h"

int main(int argc, char** argv) {
    if (IsHelpRequest(argc, argv)) {
        std::fputs(UsageText(), stdout);
        return 0;
    }
    if (IsVersionRequest(argc, argv)) {
        std::fputs("pvprint " PV_VERSION "\n", stdout);
        return 0;
    }
    CPrintServiceApp app(ControlFileFromArguments(argc, argv));

    const std::string missing =
        MissingGraphicalSession([](const char* name) { return std::getenv(name); });
    if (!missing.empty()) {
        std::fprintf(stderr, "pvprint: cannot open a window: it needs a graphical session (%s)\n",
                     missing.c_str());
        return kExitNoGraphicalSession;
    }

    // Qt is shown the program name only: a control-file path must never be taken for one
    // of Qt's own options (-display, -style, ...).
    char fallbackName[] = "pvprint";
    char* qtArgv[] = {argc > 0 && argv[0] ? argv[0] : fallbackName, nullptr};
    int qtArgc = 1;
    BeginQtStart();
    QApplication application(qtArgc, qtArgv);
    EndQtStart();
    // The program ends when InitInstance returns, not when a window closes.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(ApplicationIcon());  // message boxes before the dialog too

    app.InitInstance();
    return 0;
}
