#pragma once
// Where the host keeps its files and what they hold: the tool reads them, pvhost writes
// them as the host would.

// The host's folder under the user's configuration folder ($XDG_CONFIG_HOME) and under
// kSystemConfigFolder. It holds the registry file and the tool's settings file.
inline constexpr const char* kHostFolderName = "pictorvale";
inline constexpr const char* kSystemConfigFolder = "/etc";

// The single-instance lock's file; its private folder in /tmp is named after the host's
// folder.
inline constexpr const char* kLockFileName = "Pictorvale_Export_Plugin_Mutex.lock";

// The registry file (.reg format) in the host's folder; the user's one comes first.
inline constexpr const char* kRegistryFileName = "registry.reg";

// The registry key (HKEY_LOCAL_MACHINE) whose default value is a path in the folder of
// relax.ini; the tool takes that folder and the name kRelaxIniName.
inline constexpr const char* kHostRegistryKey =
    "SOFTWARE\\Tessaly\\Pictorvale Gallery\\1.0\\IniFilePath";

// relax.ini, the host's installation file: the language letter (Languages.h).
inline constexpr const char* kRelaxIniName = "relax.ini";
inline constexpr const char* kLanguageSection = "PVGallery_#_Registration";
inline constexpr const char* kLanguageKey = "Language";

// The tool's settings file, <folder>/<executable's name>.ini: the print service as "host"
// or "host:port", and the address of the last completed order.
inline constexpr const char* kSettingsExtension = "ini";
inline constexpr const char* kServiceSection = "Service";
inline constexpr const char* kServiceKey = "Host";
inline constexpr const char* kDefaultServiceHost = "glimmerprints.example";
inline constexpr const char* kCustomerSection = "Dialog";
inline constexpr const char* kCustomerKey = "CustomerID";
