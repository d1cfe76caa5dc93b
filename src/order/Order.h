#pragma once
// One order as values: where its files are, and its records as the control file holds them.

#include <vector>

#include "order/OrderRecord.h"
#include "platform/CString.h"

// The order's paths, made once from the command line; the path limits are checked there.
struct OrderPaths {
    CString strControlFile;  // the command line with every double quote removed
    CString strControlDir;   // its folder without the trailing '/'; empty when it has none
    // The upload body file beside it; empty when the control file's path is too long to
    // name one, so that no cut path can name a stranger's file.
    CString strBodyFile;
    // The folder of the first record's picture with its trailing '/', which the clean-up
    // climbs from; empty until it has been read (ReadImageDir).
    CString strImageDir;
};

// The paths of the order whose control file `commandLine` names. Reads no file.
OrderPaths OrderPathsFor(const CString& commandLine);

// The records of the control file in their order, parsed once by ReadControlFile.
struct Order {
    std::vector<OrderRecord> records;
};
