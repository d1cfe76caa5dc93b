#include "support/ExportedOrder.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <utility>

#include "host/Catalogue.h"
#include "host/HostFiles.h"
#include "platform/ProfileFile.h"
#include "support/HostInstall.h"

namespace {

std::uint64_t Fnv1a(const std::string& bytes) {
    std::uint64_t hash = 1469598103934665603ull;
    for (char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return hash;
}

// lstat does not follow a symbolic link, so a link is reported by its target; a regular file is
// read whole and described by its size and hash.
std::string Fingerprint(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    if (S_ISLNK(st.st_mode)) return "link to " + std::filesystem::read_symlink(path).string();
    if (S_ISDIR(st.st_mode)) return "folder";
    const std::string bytes = ReadFile(path);
    return "file of " + std::to_string(bytes.size()) + " bytes, hash " +
           std::to_string(Fnv1a(bytes));
}

}  // namespace

// These initialisers use m_dir, which is declared first in the class and so is already built when
// they run.
CExportedOrder::CExportedOrder(const std::vector<std::string>& pictureBytes, Browser browser)
    : m_xdg("XDG_CONFIG_HOME", (m_dir / "config").c_str()),
      m_path("PATH", (m_dir / "bin").c_str()),
      m_control(m_dir / "Export/order.ctl"),
      m_body(m_dir / "Export/order.txt"),
      m_relaxIni(m_dir / "config/relax.ini"),
      m_browserRecord(m_dir / "browser.out") {
    // The tool names its settings file after its executable, without the extension.
    const std::string executable = std::filesystem::read_symlink("/proc/self/exe").stem().string();
    m_settings = m_dir / ("config/pictorvale/" + executable + ".ini");

    MakeDirs(m_dir / "Export");
    MakeDirs(m_dir / "Pictures/Job");
    MakeDirs(m_dir / "bin");
    std::string lines;
    for (std::size_t i = 0; i < pictureBytes.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        const std::string picture = m_dir / ("Pictures/Job/p" + n + ".jpg");
        WriteFile(picture, pictureBytes[i]);
        m_pictures.push_back(picture);
        // For the first picture, i is 0, so the line reads
        // <dir>/Pictures/Job/p1.jpg|1|4.00x6.00|x|Picture 1.
        lines += picture + "|" + n + "|4.00x6.00|x|Picture " + n + "\n";
    }
    WriteFile(m_control, lines);

    const std::string standIn =
        m_dir / (browser == Browser::Registered ? "bin/browser" : "bin/xdg-open");
    WriteBrowserStandIn(standIn, m_browserRecord);
    if (browser == Browser::Registered) m_browserCommand = "\"" + standIn + "\" %1";
    // Must come after m_browserCommand is set, because the member InstallHost writes that command
    // into the registry.
    InstallHost("E");
}

std::map<std::string, std::string> CExportedOrder::Files() const {
    std::map<std::string, std::string> files;
    files[m_control] = Fingerprint(m_control);
    for (const auto& picture : m_pictures) files[picture] = Fingerprint(picture);
    return files;
}

void CExportedOrder::InstallHost(const std::string& letter) const {
    ::InstallHost(m_dir / "config", letter,
                  m_browserCommand.empty() ? std::nullopt : std::optional(m_browserCommand));
}

void CExportedOrder::UseService(const std::string& hostAndPort) const {
    WritePrivateProfileString("Service", "Host", hostAndPort.c_str(), m_settings.c_str());
}

std::string CExportedOrder::SavedAddress() const {
    // An empty default comes back when the key is absent.
    return GetPrivateProfileString("Dialog", "CustomerID", "", 101, m_settings.c_str()).str();
}

std::string CExportedOrder::BrowserGot() const {
    return ReadBrowserRecord(m_browserRecord);
}

std::uint16_t CExportedOrder::Language() const {
    CString relaxIni;
    // A nonzero result means relax.ini was not located, so English is the fallback.
    if (LocateRelaxIni(relaxIni, kPathBufferSize) != 0) return LANG_ENGLISH;
    return LanguageFromLetter(ReadLanguageLetter(relaxIni));
}

std::unique_ptr<CPrintServiceDlg> CExportedOrder::Dialog(CRecordingWindow& window,
                                                         CPrintServiceDlg::COptions options,
                                                         const std::string& address) const {
    auto dlg = std::make_unique<CPrintServiceDlg>(window, std::move(options));
    dlg->OnInitDialog(m_control.c_str(), Language());
    // Typed after the initialisation, which fills the box with the saved address.
    window.texts[IDC_EMAIL] = address;
    window.events.clear();
    return dlg;
}
