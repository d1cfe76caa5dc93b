#include "app/GraphicalSession.h"

#include <QMessageLogger>
#include <QString>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

bool IsSet(const char* value) {
    return value != nullptr && *value != '\0';
}

// The platform's name in a QT_QPA_PLATFORM entry such as "xcb:option=value".
std::string_view PlatformName(std::string_view entry) {
    return entry.substr(0, entry.find(':'));
}

// A message Qt gave during the start, held back until the start has succeeded, so that a
// failed start says one thing instead of Qt's advice to reinstall the application.
struct HeldMessage {
    QtMsgType type;
    std::string category;
    QString text;
};

QtMessageHandler g_previous = nullptr;
std::vector<HeldMessage> g_held;

void StartMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtFatalMsg) {
        g_held.push_back({type, context.category ? context.category : "", message});
        return;
    }
    // The first message names what failed ("could not connect to display :5").
    const QString detail = g_held.empty() ? message : g_held.front().text;
    std::fprintf(stderr, "pvprint: cannot open a window: it needs a graphical session (Qt: %s)\n",
                 detail.toLocal8Bit().constData());
    std::fflush(stderr);
    // No abort and no core: nothing of an order has been touched yet.
    std::_Exit(kExitNoGraphicalSession);
}

}  // namespace

std::string MissingGraphicalSession(const std::function<const char*(const char*)>& env) {
    const char* platform = env("QT_QPA_PLATFORM");
    const bool x11Display = IsSet(env("DISPLAY"));
    if (!IsSet(platform)) {
        if (x11Display || IsSet(env("WAYLAND_DISPLAY"))) return {};
        return "neither DISPLAY nor WAYLAND_DISPLAY is set";
    }
    if (PlatformName(platform) == "xcb" && !x11Display)
        return "QT_QPA_PLATFORM is xcb and DISPLAY is not set";
    return {};
}

void BeginQtStart() {
    g_held.clear();
    g_previous = qInstallMessageHandler(StartMessage);
}

void EndQtStart() {
    qInstallMessageHandler(g_previous);
    g_previous = nullptr;
    // The held messages go out as Qt would have given them.
    for (const HeldMessage& held : g_held) {
        QMessageLogger logger(nullptr, 0, nullptr, held.category.c_str());
        const QByteArray text = held.text.toUtf8();
        switch (held.type) {
            case QtDebugMsg:
                logger.debug("%s", text.constData());
                break;
            case QtInfoMsg:
                logger.info("%s", text.constData());
                break;
            case QtCriticalMsg:
                logger.critical("%s", text.constData());
                break;
            default:
                logger.warning("%s", text.constData());
                break;
        }
    }
    g_held.clear();
}
