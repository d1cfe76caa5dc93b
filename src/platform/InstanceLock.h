#pragma once
// The single-instance lock shared by every run of the tool of the same user: an flock on
// $XDG_RUNTIME_DIR/<file>. Without XDG_RUNTIME_DIR the lock is /tmp/<folder>-<uid>/<file>:
// /tmp is shared, so another user could take a fixed name there first; the folder is made
// 0700 and trusted only when it is a real folder (no link) of this user that no one else
// may use. The host layer names the file and the folder (host/HostFiles.h). The kernel drops the
// lock when its holder dies, so an abandoned lock is simply obtained.

#include <chrono>

#include "platform/CString.h"

// Where the lock file lives.
struct CLockPath {
    CString path;
    // The folder the file is in must be this user's own: made when missing, checked always.
    bool privateFolder = false;
};

class CInstanceLock {
public:
    CInstanceLock() = default;
    ~CInstanceLock();
    CInstanceLock(const CInstanceLock&) = delete;
    CInstanceLock& operator=(const CInstanceLock&) = delete;

    // The lock file `fileName` in the runtime folder, else in /tmp/<folderName>-<uid>/.
    static CLockPath PathFor(const char* fileName, const char* folderName);

    // Opens (creates) the lock file, never through a link; with `privateFolder`, first makes
    // or checks its folder (see the top). False when that is impossible or the folder is not
    // to be trusted; Error() says why.
    bool Open(const char* path, bool privateFolder = false);
    bool Open(const CLockPath& where) { return Open(where.path, where.privateFolder); }
    // Tries to take the lock until `timeout` has passed. False when another holds it, with
    // Error() empty, or when locking fails, with Error() saying why.
    bool Acquire(std::chrono::milliseconds timeout);
    void Release();

    // Why the last Open or Acquire failed; empty after success or when the lock is held.
    const CString& Error() const { return m_error; }

private:
    int m_fd = -1;
    bool m_held = false;
    CString m_error;
};
