#pragma once
// An order as the host leaves it for the tool, built in a fresh folder of its own:
//
//   Export/order.ctl     the control file: "<picture>|<n>|4.00x6.00|x|Picture <n>" a line
//   Pictures/Job/pN.jpg  the pictures, outside the control file's folder
//   config/              XDG_CONFIG_HOME: relax.ini, the registry, the settings file
//   bin/                 PATH: only the browser stand-in, so no real browser runs
//   browser.out          what the browser stand-in was started with
//
// XDG_CONFIG_HOME and PATH point there for the life of the object.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dialog/PrintServiceDlg.h"
#include "support/RecordingWindow.h"
#include "support/TempDir.h"

class CExportedOrder {
public:
    // How the tool reaches the browser stand-in.
    enum class Browser {
        Registered,  // bin/browser, the open command of http addresses in the registry
        XdgOpen,     // bin/xdg-open, no browser in the registry
    };

    // One picture for each element of `pictureBytes`, holding those bytes; the host's
    // language is English.
    explicit CExportedOrder(const std::vector<std::string>& pictureBytes,
                            Browser browser = Browser::Registered);
    CExportedOrder(const CExportedOrder&) = delete;
    CExportedOrder& operator=(const CExportedOrder&) = delete;

    // The folder that holds it all; removed with the object.
    const CTempDir& Dir() const { return m_dir; }
    const std::string& ControlFile() const { return m_control; }
    // The body file the tool derives from the control file.
    const std::string& BodyFile() const { return m_body; }
    const std::vector<std::string>& Pictures() const { return m_pictures; }
    const std::string& RelaxIni() const { return m_relaxIni; }
    // The tool's settings file: named after the running executable.
    const std::string& SettingsFile() const { return m_settings; }
    // Where the browser stand-in records its arguments, each as "[argument]".
    const std::string& BrowserRecord() const { return m_browserRecord; }

    // What each file of the order (control file, pictures) holds, as one comparable text
    // each: a file's size and hash, "folder", a link's target, or "missing".
    std::map<std::string, std::string> Files() const;

    // Installs the host again with another language letter.
    void InstallHost(const std::string& letter) const;
    // Points the settings file at the print service "host:port".
    void UseService(const std::string& hostAndPort) const;
    // The address the settings file keeps from the last completed order.
    std::string SavedAddress() const;
    // What the browser stand-in recorded (ReadBrowserRecord: a bounded wait).
    std::string BrowserGot() const;

    // The host's language as start-up finds it (English without a host).
    std::uint16_t Language() const;

    // The session on `window` with `options` as OnInitDialog(control file, Language()) leaves
    // it, then `address` typed into the address box and the window's events cleared. Boxes of
    // the initialisation stay recorded, so a test sees them.
    std::unique_ptr<CPrintServiceDlg> Dialog(CRecordingWindow& window,
                                             CPrintServiceDlg::COptions options,
                                             const std::string& address) const;

private:
    CTempDir m_dir;
    CScopedEnv m_xdg;
    CScopedEnv m_path;
    std::string m_control;
    std::string m_body;
    std::vector<std::string> m_pictures;
    std::string m_relaxIni;
    std::string m_settings;
    std::string m_browserRecord;
    std::string m_browserCommand;  // empty: none in the registry
};
