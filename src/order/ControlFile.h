#pragma once
// The control file the host writes: one line per picture, "file|quantity|format|reserved|
// name". Every pass opens it, reads it line by line, parses each line and closes it.

#include <functional>

#include "host/Messages.h"
#include "order/OrderRecord.h"
#include "platform/CString.h"

// Parses one line (line feeds already removed). 0 when all five values were found; -1
// after its own error box (133 naming the missing value, or 134).
int ParseRecord(const CString& line, OrderRecord& record, const CMessages& messages);

// Reads the whole control file, numbering records from 1, and hands each to `process`.
// Raises CErrorText when the file cannot be opened or read, or a line does not parse (153,
// after ParseRecord's own box).
void ReadControlFile(const CString& controlFile, const CMessages& messages,
                     const std::function<void(int index, const OrderRecord&)>& process);

// The control file's folder without its trailing '/'; empty when the path has no folder.
CString GetControlDir(const CString& controlFile);

// The folder of the first record's picture, with its trailing '/'. Raises CErrorText, with
// texts in `language`, when the file cannot be opened or read or its first value is empty.
CString ReadImageDir(const CString& controlFile, std::uint16_t language);
