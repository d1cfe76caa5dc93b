/*
 * Writes the files of a host installation: relax.ini with the language letter, a registry file
 * whose host key names relax.ini, and optionally the print service in the tool's settings file.
 * Install checks every value first (line breaks, length against the tool's buffer, the browser's
 * path), then writes relax.ini, then the registry file through WriteFileAtomically, so the
 * registry never names a missing relax.ini. The browser registration comes either from --browser
 * through BrowserSection or from the existing registry file through FindBrowserSections. Every
 * quoted value enters the .reg text through EscapeRegString.
 */
#include "pvhost/Install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "host/HostFiles.h"
#include "platform/CString.h"
#include "platform/FileSystem.h"
#include "platform/ProfileFile.h"
#include "pvhost/Launch.h"

namespace pvhost {

namespace {

// pvhost plays the host here: the host decides where relax.ini lives, and this is the
// stand-in's choice, a folder beside the registry file. The tool finds it only through
// the registry.
constexpr const char* kDataFolderName = "host";
// The tool reads the registry value into kPathBufferSize bytes, terminator included.
constexpr size_t kMaxRegistryValue = kPathBufferSize - 1;

// Splits on '\n' and drops one trailing '\r' per line, so CRLF files work; a final line feed adds
// no empty line, e.g. "a\r\nb\n" gives "a" and "b", while "a\n\nb" gives "a", "" and "b".
std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t lf = text.find('\n', pos);
        size_t end = lf == std::string_view::npos ? text.size() : lf;
        std::string_view line = text.substr(pos, end - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        pos = end + 1;
    }
    return lines;
}

// Gets a trimmed line starting with '['; the key name is the text between it and the last ']'.
// Either root spelling is accepted without regard to case, and the rest must equal
// kHttpOpenCommandKey, also without case; a name that is only the root is rejected by the size
// check.
bool IsBrowserKeyLine(std::string_view line) {
    size_t close = line.rfind(']');
    if (close == std::string_view::npos || close < 1) return false;
    std::string_view name = line.substr(1, close - 1);
    for (std::string_view root : {"HKEY_CLASSES_ROOT\\", "HKCR\\"}) {
        if (name.size() > root.size() && CompareNoCaseAscii(name.substr(0, root.size()), root) == 0)
            return CompareNoCaseAscii(name.substr(root.size()), kHttpOpenCommandKey) == 0;
    }
    return false;
}

bool HasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// relax.ini's folder as an absolute path without a trailing '/'.
std::string DataFolder(const std::string& given, const std::string& configHome) {
    if (given.empty()) return configHome + "/" + kHostFolderName + "/" + kDataFolderName;
    std::string folder = std::filesystem::absolute(given).lexically_normal().string();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

}  // namespace

std::string EscapeRegString(std::string_view text) {
    std::string out;
    for (char c : text) {
        // For example C:\a"b becomes C:\\a\"b; a path without either character is unchanged.
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

std::vector<std::string> FindBrowserSections(std::string_view registryText) {
    // A UTF-8 byte order mark would otherwise hide the first line's '['.
    if (registryText.starts_with("\xEF\xBB\xBF")) registryText.remove_prefix(3);
    std::vector<std::string> sections;
    std::vector<std::string_view> current;
    bool inSection = false;
    // Trailing blank lines are dropped so ComposeRegistry can put exactly one blank line before
    // each section; every kept line ends in '\n'.
    auto finish = [&]() {
        while (!current.empty() && TrimBlanks(current.back()).empty()) current.pop_back();
        std::string section;
        for (std::string_view line : current) {
            section += line;
            section += '\n';
        }
        if (!section.empty()) sections.push_back(section);
        current.clear();
    };
    for (std::string_view raw : SplitLines(registryText)) {
        std::string_view line = TrimBlanks(raw);
        // Each key line closes the current section and decides whether the following lines are
        // collected, so header lines before the first key line are never kept; raw lines keep
        // their indentation.
        if (line.starts_with('[')) {
            if (inSection) finish();
            inSection = IsBrowserKeyLine(line);
        }
        if (inSection) current.push_back(raw);
    }
    if (inSection) finish();
    return sections;
}

std::string ComposeRegistry(const std::string& relaxIni,
                            const std::vector<std::string>& browserSections) {
    // The host key's default value (@) holds relax.ini's path, and each browser section follows
    // after one blank line.
    std::string text = std::string(kRegistryHeader) + "\n\n";
    text += "[HKEY_LOCAL_MACHINE\\";
    text += kHostRegistryKey;
    text += "]\n@=\"" + EscapeRegString(relaxIni) + "\"\n";
    for (const std::string& section : browserSections) text += "\n" + section;
    return text;
}

std::string BrowserSection(const std::string& program) {
    // For /usr/bin/firefox this gives @="\"/usr/bin/firefox\" %1"; Install rejects paths with
    // quotes, so the inner quoting holds.
    return std::string("[HKEY_CLASSES_ROOT\\") + kHttpOpenCommandKey + "]\n@=\"" +
           EscapeRegString("\"" + program + "\" %1") + "\"\n";
}

bool WriteFileAtomically(const std::string& path, std::string_view content, std::string& error) {
    std::string folder = std::filesystem::path(path).parent_path().string();
    if (!folder.empty() && !CreateDirectories(folder.c_str())) {
        error = "cannot create the folder " + folder;
        return false;
    }
    // The temporary file sits in the target's folder so the rename stays on one file system and
    // replaces the old file in one step.
    std::string temp = path + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = true;
    const char* p = content.data();
    size_t left = content.size();
    while (ok && left > 0) {
        ssize_t n = ::write(fd, p, left);
        // A write interrupted by a signal is retried; a return of 0 counts as failure so the loop
        // cannot spin.
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) {
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
    int saved = errno;
    // mkstemp creates the file readable only by its owner, so the mode is widened; fsync puts the
    // content on disk before the rename makes it visible.
    ok = ok && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    if (!ok) saved = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    // On any failure only the temporary file is removed; the file at `path` keeps its old content.
    if (!ok) {
        ::unlink(temp.c_str());
        error = "cannot write " + path + ": " + std::strerror(saved);
    }
    return ok;
}

std::string ResolveProgram(const std::string& program) {
    // A name with '/' is made absolute from the current folder so the registered command does not
    // depend on where pvhost ran; it must exist.
    if (program.find('/') != std::string::npos) {
        std::string path = std::filesystem::absolute(program).lexically_normal().string();
        return FileExists(path.c_str()) ? path : std::string();
    }
    return FindOnPath(program);
}

bool Install(const InstallOptions& options, const std::string& selfExecutable,
             InstallResult& result, std::string& error) {
    // Reset so no field of an earlier result survives a failed call.
    result = InstallResult();
    std::string configHome = GetConfigHome().str();
    if (configHome.empty()) {
        error = "cannot tell the configuration folder: neither XDG_CONFIG_HOME nor HOME is set";
        return false;
    }

    // Check every value before anything is written.
    std::string folder = DataFolder(options.dataDir, configHome);
    // The folder "/" gives "/relax.ini"; any other folder gets "/relax.ini" appended.
    std::string relaxIni = (folder == "/" ? "" : folder) + "/" + kRelaxIniName;
    if (HasLineBreak(relaxIni)) {
        error =
            "the folder of relax.ini cannot hold a line break: the registry file keeps one value a "
            "line";
        return false;
    }
    // The limit leaves one byte of the tool's buffer for the terminator.
    if (relaxIni.size() > kMaxRegistryValue) {
        error = "the path of relax.ini has " + std::to_string(relaxIni.size()) +
                " bytes; the tool reads at most " + std::to_string(kMaxRegistryValue);
        return false;
    }

    std::string browser;
    if (options.browser) {
        browser = ResolveProgram(*options.browser);
        if (browser.empty()) {
            error = "browser not found: " + *options.browser;
            return false;
        }
        // The path goes inside double quotes in the command: a quote would end it early and a line
        // break would split the .reg line.
        if (browser.find('"') != std::string::npos || HasLineBreak(browser)) {
            error = "the browser's path cannot hold a double quote or a line break: " + browser;
            return false;
        }
    }

    // The settings file is named after the tool's executable; a tool not found yet is
    // named pvprint all the same.
    std::string settingsFile;
    {
        std::string tool = options.tool;
        if (tool.empty()) tool = FindDefaultTool(selfExecutable).found;
        if (tool.empty()) tool = kToolName;
        CString path;
        // The path is computed before anything is written; an over-long one is an error only with
        // --service, otherwise the service is reported without a settings file.
        if (MakeSettingsFilePathFor(CString(tool), path, kPathBufferSize) == 0) {
            settingsFile = path.str();
        } else if (options.service) {
            error = "the tool's settings file path does not fit into " +
                    std::to_string(kPathBufferSize - 1) + " bytes";
            return false;
        }
    }

    // relax.ini first: the registry must never point at a folder without it.
    const std::string language(1, options.language);
    if (!CreateDirectories(folder.c_str()) ||
        !WritePrivateProfileString(kLanguageSection, kLanguageKey, language.c_str(),
                                   relaxIni.c_str())) {
        error = "cannot write " + relaxIni;
        return false;
    }

    std::string registryFile = UserRegistryFile().str();
    std::vector<std::string> browserSections;
    if (options.browser) {
        browserSections.push_back(BrowserSection(browser));
        result.browserCommand = "\"" + browser + "\" %1";
    } else {
        // A missing or unreadable registry file reads as empty text, which yields no sections to
        // keep.
        browserSections = FindBrowserSections(ReadWholeFile(registryFile));
        result.browserKept = !browserSections.empty();
    }
    // The registry is written only after relax.ini exists; on failure relax.ini stays, but the
    // registry keeps its old content.
    if (!WriteFileAtomically(registryFile, ComposeRegistry(relaxIni, browserSections), error))
        return false;

    if (options.service) {
        if (!WritePrivateProfileString(kServiceSection, kServiceKey, options.service->c_str(),
                                       settingsFile.c_str())) {
            error = "cannot write " + settingsFile;
            return false;
        }
        result.service = *options.service;
        result.serviceSource = ServiceSource::Given;
    } else if (!settingsFile.empty() &&
               !GetPrivateProfileString(kServiceSection, kServiceKey, "", kPathBufferSize,
                                        settingsFile.c_str())
                    .IsEmpty()) {
        // What the tool will read, as it reads it.
        result.service = LoadServiceHost(settingsFile.c_str()).str();
        result.serviceSource = ServiceSource::Kept;
    } else {
        result.service = kDefaultServiceHost;
        result.serviceSource = ServiceSource::Default;
    }

    result.registryFile = registryFile;
    result.relaxIni = relaxIni;
    result.settingsFile = settingsFile;
    return true;
}

}  // namespace pvhost
