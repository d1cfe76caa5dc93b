/*
 * Recognises the two informational command lines and supplies the help text. The caller treats
 * every other command line as a control-file path, so these checks must match only exact single
 * arguments.
 */
#include "app/Usage.h"

#include <cstring>

// Only argc of exactly 2 counts. For example, "pvprint --help extra" gives argc 3 and returns
// false. The null check keeps strcmp from reading a missing argv[1].
bool IsHelpRequest(int argc, const char* const* argv) {
    return argc == 2 && argv[1] != nullptr && std::strcmp(argv[1], "--help") == 0;
}

// Same rule as the help check. The comparison is case-sensitive, so "--Version" is not a version
// request.
bool IsVersionRequest(int argc, const char* const* argv) {
    return argc == 2 && argv[1] != nullptr && std::strcmp(argv[1], "--version") == 0;
}

// Returns a string literal with static storage duration, so the pointer stays valid for the whole
// program and is never freed.
const char* UsageText() {
    // The adjacent literals are joined at compile time into one string that ends in a single
    // newline.
    return "usage: pvprint CONTROL-FILE\n"
           "       pvprint --help\n"
           "       pvprint --version\n"
           "\n"
           "Sends a print order to the Glimmerprints print service. The host (Pictorvale)\n"
           "exports the ordered pictures as temporary copies, writes a control file with one\n"
           "line per picture (file|quantity|format|reserved|name) and starts pvprint with the\n"
           "control file's path as its whole command line (double quotes are dropped).\n"
           "\n"
           "pvprint asks for the customer's e-mail address, uploads the order with a progress\n"
           "bar and opens the account page in the browser. After a completed upload it\n"
           "DELETES every picture the control file names, the control file, and the folders\n"
           "they leave empty: the pictures must be temporary copies. To try it by hand, let\n"
           "the host stand-in make the copies:\n"
           "\n"
           "    pvhost install --service HOST:PORT\n"
           "    pvhost order PICTURE...\n"
           "\n"
           "It needs a graphical session (DISPLAY or WAYLAND_DISPLAY). It reads the host's\n"
           "registry file ($XDG_CONFIG_HOME/pictorvale/registry.reg, else\n"
           "/etc/pictorvale/registry.reg), the host's relax.ini, and its own settings\n"
           "($XDG_CONFIG_HOME/pictorvale/pvprint.ini: [Service] Host, [Dialog] CustomerID).\n"
           "PVPRINT_TRACE=FILE appends every text, box and progress step it shows to FILE.\n"
           "\n"
           "Exit status: 0 once the dialog has ended (a failed order shows its box), 1 without\n"
           "a graphical session. See pvprint(1).\n";
}
