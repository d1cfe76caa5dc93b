#pragma once
// The registry, read from text files in the .reg export format. The tool never writes it;
// which files hold it is the host layer's business (host/HostFiles.h).
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Vendor\Product\1.0\Setting]
//   @="/opt/product/data/product.ini"
//
// "@=" is a key's default value; in a quoted value "\\" is one backslash and "\"" one
// double quote. Key paths compare case-insensitively; the header line is optional. The
// roots may also be written HKLM and HKCR. "hex:" and "hex(N):" values (continued over
// lines ending in a backslash) are read as text; "dword:" values, named values, comments
// (';'), deletion lines ("[-...]") and lines that mean nothing are no default value.

#include <vector>

#include "platform/CString.h"

enum class HKey { ClassesRoot, LocalMachine };

// The key under HKEY_CLASSES_ROOT whose default value is the command that opens http
// addresses: the desktop's registered browser.
inline constexpr const char* kHttpOpenCommandKey = "http\\shell\\open\\command";

// The first line of a .reg file of the version 5 format, where the string types of
// "hex(N):" values hold UTF-16LE.
inline constexpr const char* kRegistryHeader = "Windows Registry Editor Version 5.00";

// The default value of `subKey` under `root` (RegOpenKeyEx + RegQueryValueEx) in `files`,
// first match wins. False when no file holds the key with a default value; `value` is then
// left as it was.
bool RegQueryDefaultValue(const std::vector<CString>& files, HKey root, const char* subKey,
                          CString& value);
