#pragma once
// The clean-up after a completed upload.

#include <optional>

#include "order/Order.h"
#include "platform/ErrorText.h"
#include "platform/FileSystem.h"

// Deletes the order's temporary pictures, the body file, its order key file and the control
// file. Returns one box naming every file that could not be deleted; none when all went.
// The body file's content is held by `bodyRemoval` for its Free, after its name is gone.
std::optional<CBoxText> DeleteOrderFiles(const Order& order, const OrderPaths& paths,
                                         CFileRemoval& bodyRemoval);

// Removes the emptied folders from the picture folder upwards, unless the pictures lie in
// the control file's folder. A folder that cannot be removed stays: nothing of the order is
// lost by it, so the customer is not told.
void RemoveImageFolders(const CString& imageDir, const CString& controlDir);
