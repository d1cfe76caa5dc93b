#pragma once
// pvprint needs a window system. Without one Qt ends the process with abort() (a core dump)
// while QApplication is constructed; these two steps turn that into one line on stderr and
// exit status kExitNoGraphicalSession.

#include <functional>
#include <string>

inline constexpr int kExitNoGraphicalSession = 1;

// Why Qt cannot open a window with this environment (`env` reads a variable, null when it is
// not set), or empty when it may. Only a plain X11 start is judged here (QT_QPA_PLATFORM
// unset, or xcb): it needs DISPLAY, or WAYLAND_DISPLAY when no platform is named. Other
// platforms (offscreen for the tests, wayland, vnc, ...) are left to Qt.
std::string MissingGraphicalSession(const std::function<const char*(const char*)>& env);

// From BeginQtStart to EndQtStart, a fatal message from Qt (a display that does not answer,
// no platform plugin that loads) ends the process with "pvprint: cannot open a window: ..."
// and kExitNoGraphicalSession instead of abort(). Other messages go on as before.
void BeginQtStart();
void EndQtStart();
