/*
 * Runs start-up: finds relax.ini, reads the host's language from it, takes the single-instance
 * lock at the given or the host's path, then runs the order dialog while holding the lock. Each
 * failure shows one box through the shell and returns before the dialog opens. The lock is
 * released only after the dialog has returned.
 */
#include "host/StartUp.h"

#include <cstring>

#include "host/Catalogue.h"
#include "host/HostFiles.h"
#include "host/MessageIds.h"
#include "platform/Format.h"
#include "platform/InstanceLock.h"
#include "platform/Window.h"

namespace {

// "<what>:\n\n'<path>'\n\n<reason>", whole however long the path and reason are.
CString LockFailure(const char* what, const CString& path, const CString& reason) {
    // The bound is the three texts plus 16: the format's fixed characters take seven bytes and the
    // terminator one, so neither the path nor the reason is ever cut.
    return FormatBounded(
        static_cast<int>(std::strlen(what)) + path.GetLength() + reason.GetLength() + 16,
        "%s:\n\n'%s'\n\n%s", what, path, reason);
}

}  // namespace

bool RunStartUp(IStartUpShell& shell, const CStartUpOptions& options) {
    CString relaxIni;
    if (LocateRelaxIni(relaxIni, kPathBufferSize) != 0) {
        shell.MessageBox("Unable to find relax.ini file.", MB_ICONERROR);
        return false;
    }
    // The language is settled before the lock is tried, so message 132 can be shown in the host's
    // language.
    const std::uint16_t language = LanguageFromLetter(ReadLanguageLetter(relaxIni));

    // An empty lockPath option falls back to the host's own lock location; otherwise the given
    // path is used with its folder rule.
    const CLockPath lockPath = options.lockPath.IsEmpty()
                                   ? HostLockPath()
                                   : CLockPath{options.lockPath, options.privateLockFolder};
    CInstanceLock lock;
    if (!lock.Open(lockPath)) {
        shell.MessageBox(LockFailure("Unable to create the lock file", lockPath.path, lock.Error()),
                         MB_ICONERROR);
        return false;
    }
    if (!lock.Acquire(options.lockWait)) {
        // Message 132 only when another instance holds the lock; any other failure says what
        // went wrong, so it is not taken for a running instance.
        if (!lock.Error().IsEmpty()) {
            shell.MessageBox(LockFailure("Unable to lock the file", lockPath.path, lock.Error()),
                             MB_ICONERROR);
            return false;
        }
        CString text;
        LoadCatalogueString(text, IDS_ALREADY_RUNNING, language);
        shell.MessageBox(text, MB_ICONERROR);
        return false;
    }
    // The lock is held for the whole dialog, so a second instance waits and then shows message
    // 132.
    shell.RunOrderDialog(language);
    lock.Release();
    return false;
}
