// The clean-up after a completed upload: the order's files, then the picture folders the
// order has emptied.

#include "submit/Cleanup.h"

#include <string>

#include "order/ControlFile.h"
#include "platform/ErrorText.h"
#include "platform/FileSystem.h"
#include "platform/Format.h"

namespace {

constexpr const char* kDeleteFailed = "Unable to delete file:\n\n'%s'\n\n%s";

// Deletes `path`; a file that is already gone counts as deleted. Failures are collected.
void Delete(const CString& path, std::string& failures) {
    CString reason;
    if (RemoveFile(path, reason) || !FileExists(path)) return;
    if (!failures.empty()) failures += "\n\n";
    // Each entry is cut like every text with values; the box shows them all.
    failures += FormatText(kDeleteFailed, path, reason).str();
}

}  // namespace

CString DeleteOrderFiles(const CString& controlFile, const CString& bodyFile,
                         const CMessages& messages) {
    std::string failures;
    try {
        ReadControlFile(controlFile, messages, [&failures](int, const OrderRecord& record) {
            Delete(record.strTempFile, failures);
        });
    } catch (const CErrorText& e) {
        if (!failures.empty()) failures += "\n\n";
        failures += e.Text().str();
    }
    Delete(bodyFile, failures);
    Delete(controlFile, failures);
    return CString(failures);
}

int RemoveImageFolders(CString imageDir, CString controlDir) {
    CString work = imageDir.Left(kTextBufferSize - 1);
    CString lowerImage = work;
    lowerImage.MakeLower();
    CString lowerControl = controlDir;
    lowerControl.MakeLower();
    // Pictures inside the control file's folder are the host's business (a text test:
    // an empty control folder begins every path, and so stops here too).
    if (lowerImage.Find(lowerControl.str()) == 0) return 0;

    // Climb from the picture folder towards the root. Each folder goes only when it is
    // empty; it is removed by its path as written, since the file system is
    // case-sensitive. The control folder, "/" and texts of 3 characters or fewer stay.
    for (;;) {
        int slash = work.ReverseFind('/');
        if (slash < 0) break;
        work = work.Left(slash);
        if (work.CompareNoCase(controlDir.str()) == 0) break;
        if (work.GetLength() > 3) RemoveEmptyDirectory(work);
    }
    return 0;
}
