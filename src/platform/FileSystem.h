#pragma once
// File-system calls of the order logic, on POSIX.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/CString.h"

// A test that a file or folder of that name exists (no access mode).
bool FileExists(const char* path);

// The full path of the running executable (/proc/self/exe).
CString GetModuleFileName();

// The user's home folder: $HOME, else the one of the user's account; empty when neither.
CString GetHomeFolder();

// $XDG_CONFIG_HOME, or $HOME/.config when it is unset, empty or relative.
CString GetConfigHome();

// A file or folder itself, whatever path names it: two paths that reach the same folder
// through a link, "./" or "//" have the same identity.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};
// The identity of what `path` names (links followed); nullopt when it does not exist.
std::optional<FileIdentity> IdentityOf(const char* path);

// The absolute path with every link, "." and ".." resolved; empty when it does not exist.
CString RealPath(const char* path);

// Deletes a file. On failure returns false and sets `reason` to the system's text.
bool RemoveFile(const char* path, CString& reason);

// Deletes files whose content is freed later, on a thread of its own: the name goes at once,
// and the blocks of a large file are given back while the caller goes on. Freeing a gigabyte
// takes a third of a second and holds the file system's journal meanwhile, so the caller
// starts it once its own file steps are done. The destructor frees what is still held and
// waits until every content is freed.
class CFileRemoval {
public:
    CFileRemoval() = default;
    ~CFileRemoval();
    CFileRemoval(const CFileRemoval&) = delete;
    CFileRemoval& operator=(const CFileRemoval&) = delete;

    // Deletes the file at `path` as RemoveFile does. The content of a regular file that can
    // be opened for writing is held for Free, also when its name stays (it is then emptied).
    bool Remove(const char* path, CString& reason);
    // Starts freeing the content of every file removed so far, a few megabytes at a time.
    void Free();
    // Waits until the content of every file handed to Free is freed.
    void Wait();

private:
    std::vector<int> m_held;  // open descriptors of removed files not yet freed
    std::vector<std::thread> m_freeing;
};

// The system call behind RemoveFile, replaceable so tests can make a deletion fail the way
// a busy or protected file would (errno set, -1 returned). Null restores unlink.
using UnlinkFunction = int (*)(const char* path);
void SetUnlinkFunction(UnlinkFunction unlinkFunction);

// The folder part of a path, without its last '/': "" for a bare file name, "/" for a file
// in the root folder.
std::string FolderOf(const std::string& path);

// Replaces `path` by a file holding `bytes`, with mode `mode`: a temporary file in the same
// folder is written, flushed to the disk and renamed over the old one, and the rename is
// flushed too, so the old file stays whole until the new one is complete and a crash leaves
// one or the other. The temporary file never outlives a failure. False on failure.
bool ReplaceFileContents(const char* path, std::string_view bytes, unsigned mode);

// Removes a folder only when it is empty; the result tells whether it went.
bool RemoveEmptyDirectory(const char* path);

// Creates a folder and its missing parents; false when one cannot be created.
bool CreateDirectories(const char* path);

// The desktop platform's number for a failed file call's errno: 2 file not found, 3 path
// not found, 5 access denied; others pass through as they are.
unsigned int LastErrorFromErrno(int error);
