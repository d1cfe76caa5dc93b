#pragma once
// A host installation for tests in a private config folder (XDG_CONFIG_HOME): the registry
// file, relax.ini, and a browser stand-in.

#include <optional>
#include <string>
#include <vector>

#include "host/HostLayout.h"
#include "platform/Registry.h"

// The keys the tool looks up, with their roots as a .reg file spells them.
inline const std::string kRelaxIniKey = std::string("HKEY_LOCAL_MACHINE\\") + kHostRegistryKey;
inline const std::string kBrowserCommandKey =
    std::string("HKEY_CLASSES_ROOT\\") + kHttpOpenCommandKey;

// One key and its default value.
struct RegistryEntry {
    std::string key;
    std::string value;
};

// Writes `configHome`/pictorvale/registry.reg holding every entry in order, each value
// escaped as the .reg format wants. Replaces what the file held.
void WriteRegistry(const std::string& configHome, const std::vector<RegistryEntry>& entries);

// relax.ini with the language letter in `configHome`, and the registry key that names it;
// with `browserCommand`, the registry also holds it as the open command of http addresses.
void InstallHost(const std::string& configHome, const std::string& letter,
                 const std::optional<std::string>& browserCommand = std::nullopt);

// An executable script at `path` that records the arguments it is started with in `record`,
// each as "[argument]". The record is written aside and moved in, so it is whole once it
// exists. The script runs with any PATH.
void WriteBrowserStandIn(const std::string& path, const std::string& record);
// The record of a browser stand-in, waiting up to 5 s for it (the browser runs on its own);
// "(browser not started)" when it never came.
std::string ReadBrowserRecord(const std::string& record);
