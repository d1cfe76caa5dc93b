// The clean-up after a completed upload: the order's files, then the picture folders the
// order has emptied.

#include "submit/Cleanup.h"

#include <optional>
#include <string>

#include "order/OrderKey.h"
#include "platform/FileSystem.h"
#include "platform/Format.h"
#include "platform/WaitHook.h"

namespace {

constexpr const char* kDeleteFailed = "Unable to delete file:\n\n'%s'\n\n%s";

// Deletes `path`, through `removal` when given; a file that is already gone counts as
// deleted. Failures are collected.
void Delete(const CString& path, std::string& failures, CFileRemoval* removal = nullptr) {
    CString reason;
    const bool removed = removal ? removal->Remove(path, reason) : RemoveFile(path, reason);
    // A deletion may wait for the file system's journal (tens of milliseconds on a busy
    // disk): the window answers between them.
    RunWaitHook();
    if (removed || !FileExists(path)) return;
    if (!failures.empty()) failures += "\n\n";
    // Each entry is cut like every text with values; the box shows them all.
    failures += FormatText(kDeleteFailed, path, reason).str();
}

// True when `path` is `folder` or lies inside it (both resolved paths).
bool IsSameOrInside(const CString& path, const CString& folder) {
    if (path.IsEmpty() || folder.IsEmpty()) return false;
    if (path == folder) return true;
    const std::string prefix = folder.str() == "/" ? "/" : folder.str() + "/";
    return path.str().starts_with(prefix);
}

// Folders the climb never removes, even empty: "/", a folder directly under it (/tmp,
// /home), the home folder and every folder that holds it. `path` and `home` are resolved.
bool IsKeptFolder(const CString& path, const CString& home) {
    if (path.IsEmpty()) return false;  // gone already: nothing to remove
    if (path.ReverseFind('/') == 0) return true;
    return !home.IsEmpty() && IsSameOrInside(home, path);
}

}  // namespace

std::optional<CBoxText> DeleteOrderFiles(const Order& order, const OrderPaths& paths,
                                         CFileRemoval& bodyRemoval) {
    std::string failures;
    for (const OrderRecord& record : order.records) Delete(record.strTempFile, failures);
    // The body file is ours and as large as the order: its name goes now, and its content
    // when the caller frees it.
    Delete(paths.strBodyFile, failures, &bodyRemoval);
    // The key goes before the control file: while the control file is there, the pictures
    // are already gone, so nothing can send this order again under a new key.
    Delete(OrderKeyFilePath(paths.strBodyFile), failures);
    Delete(paths.strControlFile, failures);
    if (failures.empty()) return std::nullopt;
    return CBoxText{CString(failures)};
}

void RemoveImageFolders(const CString& imageDir, const CString& controlDir) {
    CString work = imageDir.Left(kTextBufferSize - 1);
    CString lowerImage = work;
    lowerImage.MakeLower();
    CString lowerControl = controlDir;
    lowerControl.MakeLower();
    // Pictures inside the control file's folder are the host's business (a text test:
    // an empty control folder begins every path, and so stops here too).
    if (lowerImage.Find(lowerControl.str()) == 0) return;
    // The same test on the folders themselves: a control file reached through a link, or
    // written with "./" or "//", names its folder with another text.
    const CString realControl = RealPath(controlDir);
    if (IsSameOrInside(RealPath(work), realControl)) return;

    // Climb from the picture folder towards the root. Each folder goes only when it is
    // empty; it is removed by its path as written, since the file system is
    // case-sensitive. The control folder, texts of 3 characters or fewer, top-level
    // folders and the home folder with the folders that hold it stay.
    const std::optional<FileIdentity> control = IdentityOf(controlDir);
    const CString home = RealPath(GetHomeFolder());
    for (;;) {
        int slash = work.ReverseFind('/');
        if (slash < 0) break;
        work = work.Left(slash);
        if (work.CompareNoCase(controlDir.str()) == 0) break;
        if (control && IdentityOf(work) == control) break;
        if (work.GetLength() > 3 && !IsKeptFolder(RealPath(work), home)) RemoveEmptyDirectory(work);
    }
}
