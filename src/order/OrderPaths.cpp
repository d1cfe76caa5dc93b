#include "host/HostFiles.h"
#include "order/ControlFile.h"
#include "order/Order.h"

OrderPaths OrderPathsFor(const CString& commandLine) {
    OrderPaths paths;
    paths.strControlFile = commandLine;
    paths.strControlFile.Remove('"');
    paths.strControlDir = GetControlDir(paths.strControlFile);
    // The body file is formed from the path as a 260-byte buffer holds it. When the path does
    // not fit, no body file is named at all.
    CString path = paths.strControlFile;
    if (path.GetLength() < kPathBufferSize && MakeBodyFilePath(path, kPathBufferSize) == 0)
        paths.strBodyFile = path;
    return paths;
}
