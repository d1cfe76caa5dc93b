#pragma once
// The clean-up after a completed upload.

#include "host/Messages.h"
#include "platform/CString.h"

// Deletes the temporary pictures named in the control file, the body file, its order key
// file and the control file. Returns one text naming every file that could not be deleted, empty
// when all went.
CString DeleteOrderFiles(const CString& controlFile, const CString& bodyFile,
                         const CMessages& messages);

// Removes the emptied folders from the picture folder upwards, unless the pictures lie in
// the control file's folder. Always 0.
int RemoveImageFolders(CString imageDir, CString controlDir);
