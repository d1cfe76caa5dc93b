#pragma once
// The control file the host writes: one line per picture, "file|quantity|format|reserved|
// name". It is read once per order into an Order; the writer makes the lines a host writes.

#include <string>
#include <string_view>

#include "host/Messages.h"
#include "order/Order.h"
#include "order/OrderRecord.h"
#include "platform/CString.h"

// Parses one line (line feeds already removed) into its five values. Raises CErrorText with
// its own box (133 naming the missing value, or 134).
OrderRecord ParseRecord(const CString& line, const CMessages& messages);

// Reads and parses every line of the control file. Raises CErrorText when the file cannot be
// opened or read, or when a line does not parse (ParseRecord's box, then 153).
Order ReadControlFile(const CString& controlFile, const CMessages& messages);

// Why `value` cannot stand in a control-file line, in English, starting with `what`: it is
// empty (the values after it would shift), or it holds '|' or a line break. Empty when it can.
std::string CheckControlValue(std::string_view what, const CString& value);

// The control-file line of `record`, without its line feed. False, with `error` saying why
// in English, when a value cannot stand in a line (CheckControlValue). ParseRecord reads the
// line back as `record`.
bool FormatRecord(const OrderRecord& record, CString& line, std::string& error);

// The control file's folder without its trailing '/'; empty when the path has no folder.
CString GetControlDir(const CString& controlFile);

// The folder of the first record's picture, with its trailing '/'. Raises CErrorText when the
// file cannot be opened or read or its first value is empty.
CString ReadImageDir(const CString& controlFile, const CMessages& messages);
