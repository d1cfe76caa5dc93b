#include "host/HostFiles.h"

#include <cstring>

#include "host/Languages.h"
#include "platform/FileSystem.h"
#include "platform/ProfileFile.h"

namespace {

// The address box takes 100 characters; the saved address is read back whole.
constexpr int kCustomerIdBufferSize = 101;

bool EndsWith(const CString& text, char ch) {
    return !text.IsEmpty() && text.GetAt(text.GetLength() - 1) == ch;
}

// The part of `path` before the last dot of its file name (dots in folder names never
// count); the whole path when the file name has no dot.
CString StemOfFileName(const CString& path) {
    int slash = path.ReverseFind('/');
    int dot = path.ReverseFind('.');
    return dot > slash ? path.Left(dot) : path;
}

// Appends the extension by the dot rule: a stem that already ends with a dot gets no
// second one. `room` is what the rule reserves (dot, extension and terminator).
int ApplyExtension(const CString& stem, const char* extension, int room, int size, CString& out) {
    out = stem;
    if (stem.GetLength() + room > size) return ERROR_PATH_TOO_LONG;
    if (!EndsWith(out, '.')) out += '.';
    out += extension;
    return 0;
}

CString InHostFolder(const CString& parent, const char* name) {
    return CString(parent.str() + "/" + kHostFolderName + "/" + name);
}

}  // namespace

CString UserRegistryFile() {
    const CString configHome = GetConfigHome();
    return configHome.IsEmpty() ? configHome : InHostFolder(configHome, kRegistryFileName);
}

std::vector<CString> RegistryFiles() {
    std::vector<CString> files;
    CString user = UserRegistryFile();
    if (!user.IsEmpty()) files.push_back(user);
    files.push_back(InHostFolder(CString(kSystemConfigFolder), kRegistryFileName));
    return files;
}

bool RegQueryDefaultValue(HKey root, const char* subKey, CString& value) {
    return RegQueryDefaultValue(RegistryFiles(), root, subKey, value);
}

CLockPath HostLockPath() {
    return CInstanceLock::PathFor(kLockFileName, kHostFolderName);
}

int LocateRelaxIni(CString& path, int size) {
    CString value;
    if (!RegQueryDefaultValue(HKey::LocalMachine, kHostRegistryKey, value)) return -1;
    if (value.GetLength() + 1 > size) return -1;  // the value does not fit the buffer
    int slash = value.ReverseFind('/');
    if (slash < 0) return -1;  // no folder part: nothing to look in
    CString folder = value.Left(slash);
    // "/relax.ini" and the terminator.
    const int room = static_cast<int>(std::strlen(kRelaxIniName)) + 2;
    if (folder.GetLength() + room > size) return ERROR_PATH_TOO_LONG;
    if (!EndsWith(folder, '/')) folder += '/';
    folder += kRelaxIniName;
    path = folder;
    return FileExists(path) ? 0 : -1;
}

CString ReadLanguageLetter(const char* relaxIni) {
    const char fallback[] = {kDefaultLanguageLetter, '\0'};
    return GetPrivateProfileString(kLanguageSection, kLanguageKey, fallback, kPathBufferSize,
                                   relaxIni);
}

int MakeSettingsFilePathFor(const CString& executable, CString& path, int size) {
    CString configHome = GetConfigHome();
    if (configHome.IsEmpty() || executable.IsEmpty()) return ERROR_PATH_TOO_LONG;
    CString name = executable.Mid(executable.ReverseFind('/') + 1);
    CString stem = InHostFolder(configHome, StemOfFileName(name));
    // The dot, the extension and the terminator.
    const int room = static_cast<int>(std::strlen(kSettingsExtension)) + 2;
    return ApplyExtension(stem, kSettingsExtension, room, size, path);
}

int MakeSettingsFilePath(CString& path, int size) {
    return MakeSettingsFilePathFor(GetModuleFileName(), path, size);
}

int MakeBodyFilePath(CString& path, int size) {
    const CString control = path;
    int result = ApplyExtension(StemOfFileName(control), "txt", 6, size, path);
    if (result != 0) return result;
    // A control file that already ends in ".txt" must not be emptied by the body file.
    if (path == control) {
        if (control.GetLength() + 5 > size) return ERROR_PATH_TOO_LONG;
        path = control + ".txt";
    }
    return 0;
}

CString LoadServiceHost(const char* settingsFile) {
    CString host = GetPrivateProfileString(kServiceSection, kServiceKey, kDefaultServiceHost,
                                           kPathBufferSize, settingsFile);
    return host.IsEmpty() ? CString(kDefaultServiceHost) : host;
}

CString LoadCustomerId(const char* settingsFile) {
    return GetPrivateProfileString(kCustomerSection, kCustomerKey, "", kCustomerIdBufferSize,
                                   settingsFile);
}

bool SaveCustomerId(const char* settingsFile, const CString& email) {
    return WritePrivateProfileString(kCustomerSection, kCustomerKey, email, settingsFile);
}
