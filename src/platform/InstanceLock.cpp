/*
 * Implements the per-user single-instance lock. PathFor chooses the lock file; Open can first make
 * and vet a private folder, then opens the file without following links; Acquire polls a
 * non-blocking exclusive flock every 50 ms until the deadline. Release unlocks but keeps the
 * descriptor, so the lock can be taken again. The destructor unlocks and closes it.
 */
#include "platform/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/FileSystem.h"

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);

// Makes `folder` 0700 when it is missing, then checks that it is a real folder of this
// user without group or other access. Returns "" or the reason it cannot be trusted.
std::string MakePrivateFolder(const std::string& folder) {
    // EEXIST is accepted, and the existing entry must then pass every check below.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return "cannot make the folder '" + folder + "': " + std::strerror(errno);
    struct stat info {};
    // lstat, not stat, so a link at the folder's name is seen and refused rather than followed.
    if (::lstat(folder.c_str(), &info) != 0)
        return "cannot examine the folder '" + folder + "': " + std::strerror(errno);
    if (S_ISLNK(info.st_mode))
        return "the folder '" + folder + "' is a symbolic link, not a real folder";
    if (!S_ISDIR(info.st_mode)) return "'" + folder + "' is not a folder";
    if (info.st_uid != ::getuid())
        return "the folder '" + folder + "' belongs to another user (uid " +
               std::to_string(info.st_uid) + ")";
    // Any group or other permission bit refuses the folder: mode 0755 yields "(mode 0755)".
    if ((info.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return "the folder '" + folder + "' is open to other users (mode " + mode + ")";
    }
    return "";
}

}  // namespace

CInstanceLock::~CInstanceLock() {
    Release();
    if (m_fd >= 0) ::close(m_fd);
}

CLockPath CInstanceLock::PathFor(const char* fileName, const char* folderName) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // XDG_RUNTIME_DIR is used only when it is an absolute path.
    if (runtime && runtime[0] == '/') return {CString(std::string(runtime) + "/" + fileName)};
    // The uid in the folder name keeps users who share /tmp apart.
    return {CString("/tmp/" + std::string(folderName) + "-" + std::to_string(::getuid()) + "/" +
                    fileName),
            true};
}

bool CInstanceLock::Open(const char* path, bool privateFolder) {
    // Reopening first unlocks and closes any earlier descriptor, so one object never holds two.
    Release();
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_error.Empty();
    if (privateFolder) {
        const std::string folder = FolderOf(path);
        // A bare file name has no folder part, so the current folder is the one checked.
        const std::string reason = MakePrivateFolder(folder.empty() ? "." : folder);
        if (!reason.empty()) {
            m_error = CString(reason);
            return false;
        }
    }
    // O_NOFOLLOW: a planted link must not make us create or lock another file.
    m_fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd < 0) {
        m_error = CString(std::strerror(errno));
        return false;
    }
    return true;
}

bool CInstanceLock::Acquire(std::chrono::milliseconds timeout) {
    m_error.Empty();
    if (m_fd < 0) {
        m_error = "the lock file is not open";
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // LOCK_NB keeps each try from blocking, so the loop alone bounds the wait.
        if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
            m_held = true;
            return true;
        }
        // EWOULDBLOCK means another holder and EINTR a signal; both are retried, and any other
        // error is reported.
        if (errno != EWOULDBLOCK && errno != EINTR) {
            m_error = CString(std::strerror(errno));
            return false;
        }
        // The deadline is checked after a try, so a zero timeout still tries once. Running out of
        // time leaves Error() empty.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
}

void CInstanceLock::Release() {
    // Only a lock this object took is unlocked.
    if (m_held && m_fd >= 0) ::flock(m_fd, LOCK_UN);
    m_held = false;
}
