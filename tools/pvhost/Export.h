#pragma once
// Exporting an order the way the host product does: a new export folder, a temporary copy
// of every picture in its images/ folder, and the control file order.ctl with one line
// per picture, "tempfile|quantity|format|reserved|ImageName".

#include <string>
#include <vector>

#include "order/OrderRecord.h"

namespace pvhost {

inline constexpr const char* kControlFileName = "order.ctl";
inline constexpr const char* kImagesFolderName = "images";
// The fourth value of every line, which the tool requires but does not use.
inline constexpr const char* kReservedValue = "0";
// pvhost plays the host's side: the host's readers take a line in pieces of 259 bytes, its
// line feed included, so a longer line would be read as two records.
inline constexpr size_t kMaxControlLine = 258;

// The picture's name for the control file: its file name without the extension.
std::string ImageNameOf(const std::string& picture);
// The extension of the picture's file name with its dot ("" when there is none). A
// leading dot does not start an extension.
std::string ExtensionOf(const std::string& picture);
// The file names of the pictures' temporary copies, in their order: each picture's own file
// name, so the print service shows the customer's names; a name taken already gets a number
// before its extension (beach.jpg, beach-2.jpg, beach-3.jpg).
std::vector<std::string> CopyFileNames(const std::vector<std::string>& pictures);

// The record's control-file line without its line feed, written by the order layer's
// FormatRecord; false with `error` set when a value cannot be written or the line would be
// longer than kMaxControlLine.
bool FormatExportLine(const OrderRecord& record, std::string& line, std::string& error);

struct ExportRequest {
    std::vector<std::string> pictures;
    std::string format;
    int quantity = 1;
    std::string exportDir;  // empty: a new folder pvexport-XXXXXX under $TMPDIR or /tmp
};

struct ExportedOrder {
    std::string folder;  // the export folder
    std::string imagesFolder;
    std::string controlFile;
    std::vector<std::string> tempFiles;  // in the order of the control file's lines
    bool createdFolder = false;          // the export folder was made by the export
};

// Makes the export. On failure nothing of it is left (a folder it created is removed
// again) and `error` says why.
bool ExportOrder(const ExportRequest& request, ExportedOrder& order, std::string& error);

// Removes what the export made.
void RemoveExport(const ExportedOrder& order);

struct ExportState {
    bool controlFile = false;  // the control file is still there
    int pictures = 0;          // temporary pictures still there
};

ExportState InspectExport(const ExportedOrder& order);

// "order sent: files removed", or what is still there.
std::string DescribeState(const ExportedOrder& order, const ExportState& state);

// Removes the emptied images/ folder and the export folder, if the export created it and
// nothing else is left in it. True when the export folder is gone.
bool RemoveEmptyExport(const ExportedOrder& order);

}  // namespace pvhost
