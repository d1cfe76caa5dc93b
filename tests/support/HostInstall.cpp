/*
 * Writes a host installation for tests as plain files: relax.ini with a language letter, a .reg
 * registry file naming it and optionally a browser command, and a shell script that stands in for
 * the browser. ReadBrowserRecord polls for the file that script writes.
 */
#include "support/HostInstall.h"

#include <sys/stat.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/TempDir.h"

namespace {

// A .reg string value: backslash and double quote escaped with a backslash.
std::string Quoted(const std::string& value) {
    // For the value a"b\c the result is "a\"b\\c", quotes included.
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '\\' || c == '"') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

void WriteRegistry(const std::string& configHome, const std::vector<RegistryEntry>& entries) {
    std::string text = "Windows Registry Editor Version 5.00\r\n";
    for (const auto& entry : entries)
        text += "\r\n[" + entry.key + "]\r\n@=" + Quoted(entry.value) + "\r\n";
    MakeDirs(configHome + "/pictorvale");
    WriteFile(configHome + "/pictorvale/registry.reg", text);
}

void InstallHost(const std::string& configHome, const std::string& letter,
                 const std::optional<std::string>& browserCommand) {
    const std::string relaxIni = configHome + "/relax.ini";
    MakeDirs(configHome);
    WriteFile(relaxIni, "[PVGallery_#_Registration]\nLanguage=" + letter + "\n");
    std::vector<RegistryEntry> entries = {{kRelaxIniKey, relaxIni}};
    if (browserCommand) entries.push_back({kBrowserCommandKey, *browserCommand});
    WriteRegistry(configHome, entries);
}

void WriteBrowserStandIn(const std::string& path, const std::string& record) {
    // The script writes to record.tmp and then renames it with /bin/mv, so it needs nothing from
    // PATH.
    WriteFile(path, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > \"" + record +
                        ".tmp\"\n/bin/mv \"" + record + ".tmp\" \"" + record + "\"\n");
    if (::chmod(path.c_str(), 0755) != 0)
        throw std::runtime_error("cannot make " + path + " executable");
}

std::string ReadBrowserRecord(const std::string& record) {
    // 500 waits of 10 ms give the 5 s bound; the last Exists check still catches a record that
    // appeared during the final sleep.
    for (int i = 0; i < 500 && !Exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Exists(record) ? ReadFile(record) : "(browser not started)";
}
