/*
 * Wraps the POSIX calls the order logic needs: existence and identity tests, the paths of the
 * executable and the user's folders, deletion, folder creation and whole-file replacement.
 * Deletion has two routes. RemoveFile unlinks at once through a hook that tests can replace.
 * CFileRemoval also keeps an open descriptor of each removed regular file in m_held; Free hands
 * those to a thread that shrinks each file in 32 MB steps, and Wait or the destructor joins every
 * such thread. ReplaceFileContents writes a uniquely named hidden file beside the target, syncs
 * it, renames it over the target and then syncs the folder.
 */
#include "platform/FileSystem.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

bool FileExists(const char* path) {
    // A null or empty path is false without a system call; F_OK tests existence only and follows
    // links, so a link whose target is gone counts as missing.
    return path && *path && ::access(path, F_OK) == 0;
}

CString GetModuleFileName() {
    std::vector<char> buffer(4096);
    for (;;) {
        // readlink writes no terminating NUL and returns the byte count; on error the result is an
        // empty text.
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return CString();
        // A count equal to the buffer size may be a cut-off path, so only a strictly smaller count
        // is trusted; otherwise the buffer doubles (4096, 8192, …) and the call is repeated.
        if (static_cast<size_t>(n) < buffer.size())
            return CString(std::string(buffer.data(), static_cast<size_t>(n)));
        buffer.resize(buffer.size() * 2);
    }
}

CString GetHomeFolder() {
    const char* home = std::getenv("HOME");
    // An unset or empty HOME falls back to the password entry of the real user id; getpwuid may
    // return null, which ends in an empty text.
    if (!home || !*home) {
        const passwd* pw = ::getpwuid(::getuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    return CString(home ? home : "");
}

CString GetConfigHome() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // Only an absolute XDG_CONFIG_HOME is taken; a relative value is treated as if it were unset.
    if (xdg && xdg[0] == '/') return CString(xdg);
    const CString home = GetHomeFolder();
    // Without a home folder the result is empty rather than "/.config".
    if (home.IsEmpty()) return CString();
    return CString(home.str() + "/.config");
}

std::optional<FileIdentity> IdentityOf(const char* path) {
    struct stat st {};
    // stat follows links, so the identity is that of the link's target.
    if (!path || !*path || ::stat(path, &st) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                        static_cast<std::uint64_t>(st.st_ino)};
}

CString RealPath(const char* path) {
    if (!path || !*path) return CString();
    // Given a null buffer, realpath allocates its result with malloc, so the owner frees it with
    // free; a failed call returns null and yields "".
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path, nullptr), &std::free);
    return CString(resolved ? resolved.get() : "");
}

namespace {
// Null means the real unlink; only SetUnlinkFunction changes it, and the setting holds for the
// whole process.
UnlinkFunction g_unlink = nullptr;
}

void SetUnlinkFunction(UnlinkFunction unlinkFunction) {
    g_unlink = unlinkFunction;
}

bool RemoveFile(const char* path, CString& reason) {
    if ((g_unlink ? g_unlink(path) : ::unlink(path)) == 0) return true;
    // errno is read right after the failing call, before anything else can overwrite it.
    reason = std::strerror(errno);
    return false;
}

namespace {

// Empties the open file a few megabytes at a time, each step a short piece of work for the
// file system, then closes it.
void FreeContent(int fd) {
    // With 32 MB steps a 100 MB file goes 68, 36, 4 and then 0 MB: four truncations, each a short
    // piece of file-system work.
    constexpr off_t kStep = 32 * 1024 * 1024;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        for (off_t size = st.st_size; size > 0;) {
            size = size > kStep ? size - kStep : 0;
            // A failed truncation ends the loop and leaves the rest of the content in the file.
            if (::ftruncate(fd, size) != 0) break;
        }
    }
    ::close(fd);
}

}  // namespace

CFileRemoval::~CFileRemoval() {
    // Free runs first so held descriptors still get a thread, and Wait then joins it too; a
    // joinable std::thread destroyed without a join calls std::terminate.
    Free();
    Wait();
}

bool CFileRemoval::Remove(const char* path, CString& reason) {
    // Opened before its name goes: the open descriptor holds the content for the freeing.
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    const bool regular = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // Descriptors that are not regular files are closed at once; a failed open does not stop the
    // removal.
    if (fd >= 0 && !regular) ::close(fd);
    const bool removed = RemoveFile(path, reason);
    if (!regular) return removed;
    try {
        // The descriptor is kept even when RemoveFile failed, so Free empties a file that keeps
        // its name.
        m_held.push_back(fd);
    } catch (const std::exception&) {
        // push_back can throw bad_alloc; the content is then freed synchronously, in the caller's
        // time.
        FreeContent(fd);  // nowhere to hold it: freed here and now
    }
    return removed;
}

void CFileRemoval::Free() {
    if (m_held.empty()) return;
    try {
        // A copy goes into the lambda, so m_held stays intact if emplace_back or the thread's
        // creation throws (std::system_error is a std::exception). It is cleared only once the
        // thread exists.
        std::vector<int> held = m_held;
        m_freeing.emplace_back([held = std::move(held)] {
            for (const int fd : held) FreeContent(fd);
        });
        m_held.clear();
    } catch (const std::exception&) {
        // No thread to be had: freed here, as it would be without one.
        for (const int fd : std::exchange(m_held, {})) FreeContent(fd);
    }
}

void CFileRemoval::Wait() {
    // Each join blocks until that thread has emptied and closed all its descriptors.
    for (std::thread& freeing : m_freeing) freeing.join();
    m_freeing.clear();
}

bool RemoveEmptyDirectory(const char* path) {
    // rmdir fails on a folder that still has entries, so a folder with content stays.
    return ::rmdir(path) == 0;
}

bool CreateDirectories(const char* path) {
    std::string p(path ? path : "");
    if (p.empty()) return false;
    // Each prefix that ends just before a '/' is tried, and then the whole path: for "/a/b/c"
    // these are "/a", "/a/b" and "/a/b/c". The root on its own is never tried.
    for (size_t i = 1; i <= p.size(); ++i) {
        if (i != p.size() && p[i] != '/') continue;
        std::string part = p.substr(0, i);
        struct stat st {};
        if (::stat(part.c_str(), &st) == 0) {
            // An existing part that is not a folder makes the whole call fail.
            if (!S_ISDIR(st.st_mode)) return false;
            continue;
        }
        // EEXIST is accepted because another process may create the folder between the stat and
        // the mkdir; new folders get mode 0700.
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

unsigned int LastErrorFromErrno(int error) {
    switch (error) {
        case ENOENT:
            return 2;
        case ENOTDIR:
            return 3;
        case ENAMETOOLONG:
            // A name that is too long is reported the same way as a missing path.
            return 3;
        case EACCES:
        case EPERM:
        case EISDIR:
            return 5;
        default:
            // Any other errno, such as ENOSPC, comes out as its own number.
            return static_cast<unsigned int>(error);
    }
}

namespace {

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        // A write interrupted by a signal is retried, and a partial write continues with the
        // remaining bytes.
        if (n < 0 && errno == EINTR) continue;
        // A zero count is treated as a failure so the loop cannot spin for ever.
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

std::string FolderOf(const std::string& path) {
    // "/etc/x" gives "/etc", "/x" gives "/", and "x" gives "".
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool ReplaceFileContents(const char* path, std::string_view bytes, unsigned mode) {
    // The counter is shared by every call in the process and is atomic, so threads get distinct
    // names; the pid in the prefix separates processes.
    static std::atomic<unsigned> counter{0};
    const std::string target(path);
    const size_t slash = target.rfind('/');
    const size_t baseStart = slash == std::string::npos ? 0 : slash + 1;
    // A hidden name beside the file: same folder, so the rename cannot cross file systems.
    const std::string prefix = target.substr(0, baseStart) + "." + target.substr(baseStart) +
                               ".tmp-" + std::to_string(::getpid()) + "-";
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = prefix + std::to_string(counter++);
        // O_EXCL guarantees a new file, never an existing file or a link planted under that name.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // Only a name clash moves on to the next counter value, up to 100 names; any other error
        // gives up at once.
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;

    // The mode is masked to permission and special bits. The fsync puts the content on disk before
    // the rename makes the name point to it.
    bool ok = ::fchmod(fd, static_cast<mode_t>(mode & 07777)) == 0 && WriteAll(fd, bytes) &&
              ::fsync(fd) == 0;
    // Close runs even after an earlier failure, and its own failure counts because it can report a
    // delayed write error.
    ok = (::close(fd) == 0) && ok;
    // rename replaces the target in one step, so readers see either the old file or the new one.
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // Make the rename itself durable; the new file is already in place if this fails.
    const std::string folder = FolderOf(target);
    const int dir =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}
