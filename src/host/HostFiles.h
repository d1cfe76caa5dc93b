#pragma once
// The host's installation (registry entry and relax.ini), the tool's own settings file and
// the paths derived from the control file. Results: 0 success, 104 the path does not fit
// into `size` bytes (terminator included), -1 relax.ini not found.

#include <vector>

#include "host/HostLayout.h"
#include "platform/CString.h"
#include "platform/InstanceLock.h"
#include "platform/Registry.h"

inline constexpr int kPathBufferSize = 260;
inline constexpr int ERROR_PATH_TOO_LONG = 104;

// The host's registry files, first match wins: the user's
// ($XDG_CONFIG_HOME/pictorvale/registry.reg; none when there is no configuration folder),
// then the system's (/etc/pictorvale/registry.reg).
std::vector<CString> RegistryFiles();
// The user's registry file; empty when there is no configuration folder.
CString UserRegistryFile();

// The default value of `subKey` under `root` in the host's registry files (RegOpenKeyEx +
// RegQueryValueEx). False when none holds it; `value` is then left as it was.
bool RegQueryDefaultValue(HKey root, const char* subKey, CString& value);

// The single-instance lock: $XDG_RUNTIME_DIR/Pictorvale_Export_Plugin_Mutex.lock, else the
// same name in /tmp/pictorvale-<uid>/ (see CInstanceLock).
CLockPath HostLockPath();

// The full path of relax.ini: the folder of the registry value, then "relax.ini".
int LocateRelaxIni(CString& path, int size);

// The language letter of relax.ini ([PVGallery_#_Registration] Language, default
// kDefaultLanguageLetter).
CString ReadLanguageLetter(const char* relaxIni);

// $XDG_CONFIG_HOME/pictorvale/ and the executable's file name with the extension "ini".
int MakeSettingsFilePath(CString& path, int size);
// The same rule for a given executable path (MakeSettingsFilePath uses the running one).
int MakeSettingsFilePathFor(const CString& executable, CString& path, int size);

// `path` holds the control-file path on entry and the body-file path on return: the
// file name's extension replaced by "txt", never the control file itself.
int MakeBodyFilePath(CString& path, int size);

// The print service as "host" or "host:port" ([Service] Host, default glimmerprints.example).
CString LoadServiceHost(const char* settingsFile);

// The address of the last completed order ([Dialog] CustomerID), empty when there is none.
CString LoadCustomerId(const char* settingsFile);
// Stores `email` as that address; false when the settings file could not be written.
bool SaveCustomerId(const char* settingsFile, const CString& email);
