/*
 * Drives RunStartUp with a fake shell that records message boxes and order dialogs instead of
 * showing them, and tests the CInstanceLock that keeps a second instance out. Each fixture test
 * uses a temporary XDG_CONFIG_HOME, installs a host with a chosen language letter and points
 * options.lockPath into the temporary folder. RunStartUp returns false in every test here, so
 * results are read from the recorded boxes, the dialog languages and whether the lock file exists.
 * The lock tests cover waiting, a lock left by a killed process, the default path and the checks
 * on a private lock folder.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/Catalogue.h"
#include "host/HostFiles.h"
#include "host/StartUp.h"
#include "platform/InstanceLock.h"
#include "support/HostInstall.h"
#include "support/TempDir.h"

namespace {

// duringDialog lets a test act while RunStartUp is inside the dialog. The language is recorded
// before the callback runs.
class CFakeShell : public IStartUpShell {
public:
    void MessageBox(const CString& text, unsigned type) override {
        boxes.push_back({text.str(), type});
    }
    void RunOrderDialog(std::uint16_t language) override {
        dialogs.push_back(language);
        if (duringDialog) duringDialog();
    }
    std::vector<std::pair<std::string, unsigned>> boxes;
    std::vector<std::uint16_t> dialogs;  // the language each dialog was run in
    std::function<void()> duringDialog;
};

// xdg is declared after dir because its initializer reads dir's path, and members are built in
// declaration order.
class StartUpTest : public ::testing::Test {
protected:
    CTempDir dir;
    CScopedEnv xdg{"XDG_CONFIG_HOME", dir.path().c_str()};
    CStartUpOptions options;
    CFakeShell shell;

    // Keeps every test away from the default lock path, so tests never meet a real running
    // instance.
    StartUpTest() { options.lockPath = (dir / "instance.lock").c_str(); }

    void InstallHost(const char* letter) { ::InstallHost(dir.path(), letter); }
};

// Without a registry entry relax.ini cannot be found, and no lock file exists afterwards, which
// shows the ini is located before the lock is taken.
TEST_F(StartUpTest, MissingRelaxIniShowsTheEnglishBoxAndTakesNoLock) {
    EXPECT_FALSE(RunStartUp(shell, options));
    ASSERT_EQ(shell.boxes.size(), 1u);
    EXPECT_EQ(shell.boxes[0].first, "Unable to find relax.ini file.");
    EXPECT_EQ(shell.boxes[0].second, 0x10u);
    EXPECT_TRUE(shell.dialogs.empty());
    EXPECT_FALSE(Exists(options.lockPath.str()));
}

TEST_F(StartUpTest, TheDialogRunsHoldingTheLock) {
    InstallHost("G");
    // A second lock object can open the same file but cannot acquire it at once, proving the lock
    // is held across RunOrderDialog.
    shell.duringDialog = [&] {
        CInstanceLock other;
        ASSERT_TRUE(other.Open(options.lockPath));
        EXPECT_FALSE(other.Acquire(std::chrono::milliseconds(0)));
    };
    EXPECT_FALSE(RunStartUp(shell, options));
    EXPECT_EQ(shell.dialogs, std::vector<std::uint16_t>{LANG_GERMAN});
    EXPECT_TRUE(shell.boxes.empty());
    // Released afterwards.
    CInstanceLock after;
    // A zero-wait acquire succeeding here shows RunStartUp released the lock on return.
    ASSERT_TRUE(after.Open(options.lockPath));
    EXPECT_TRUE(after.Acquire(std::chrono::milliseconds(0)));
}

// The dialog is handed the language of the host's letter; it reads no host file itself.
TEST_F(StartUpTest, TheDialogRunsInTheHostsLanguage) {
    struct Case {
        const char* letter;
        std::uint16_t language;
    } const cases[] = {
        {"G", LANG_GERMAN},  {"f", LANG_FRENCH},  {"I", LANG_ITALIAN},
        {"S", LANG_SPANISH}, {"E", LANG_ENGLISH}, {"X", LANG_ENGLISH},
    };
    // "f" maps to French, so case does not matter, and the unknown "X" falls back to English.
    // dialogs is cleared so each run must record exactly one dialog.
    for (const auto& c : cases) {
        InstallHost(c.letter);
        shell.dialogs.clear();
        EXPECT_FALSE(RunStartUp(shell, options));
        EXPECT_EQ(shell.dialogs, std::vector<std::uint16_t>{c.language}) << c.letter;
        EXPECT_TRUE(shell.boxes.empty()) << c.letter;
    }
}

TEST_F(StartUpTest, ASecondInstanceGivesUpWithMessage132InTheHostsLanguage) {
    struct Case {
        const char* letter;
        const char* text;
    } cases[] = {
        {"F", "Une tâche de l'interface du service d'impression Pictorvale est toujours active"},
        {"e", "A previous Pictorvale Print Service Interface task is still running"},
        {"G", "Das Pictorvale-Print-Service-Modul ist bereits aktiv"},
    };
    // first holds the lock for all cases, so every run meets a held lock and gives up after
    // lockWait. The lower-case "e" still gives the English text.
    CInstanceLock first;
    ASSERT_TRUE(first.Open(options.lockPath));
    ASSERT_TRUE(first.Acquire(std::chrono::milliseconds(0)));
    options.lockWait = std::chrono::milliseconds(200);
    for (const auto& c : cases) {
        InstallHost(c.letter);
        shell.boxes.clear();
        EXPECT_FALSE(RunStartUp(shell, options));
        ASSERT_EQ(shell.boxes.size(), 1u);
        EXPECT_EQ(shell.boxes[0].first, c.text);
        EXPECT_TRUE(shell.dialogs.empty());
    }
}

TEST_F(StartUpTest, ALockThatCannotBeMadeIsNamedWithItsReasonNotAsARunningInstance) {
    InstallHost("G");
    const std::string folder = dir / "linked";
    // With privateLockFolder set, the folder checks reject the link. The missing-folder case skips
    // those checks and fails at file creation with ENOENT. The box is the fixed text, a blank
    // line, the quoted path, a blank line and the reason.
    ASSERT_EQ(::symlink(dir.path().c_str(), folder.c_str()), 0);
    const std::string missing = dir / "missing/instance.lock";
    const struct {
        const char* name;
        std::string path;
        bool privateFolder;
        std::string box;
    } cases[] = {
        {"linked private folder", folder + "/instance.lock", true,
         "Unable to create the lock file:\n\n'" + folder + "/instance.lock'\n\nthe folder '" +
             folder + "' is a symbolic link, not a real folder"},
        {"missing folder", missing, false,
         "Unable to create the lock file:\n\n'" + missing + "'\n\n" + std::strerror(ENOENT)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shell.boxes.clear();
        options.lockPath = c.path.c_str();
        options.privateLockFolder = c.privateFolder;
        EXPECT_FALSE(RunStartUp(shell, options));
        ASSERT_EQ(shell.boxes.size(), 1u);
        EXPECT_EQ(shell.boxes[0].first, c.box);
        EXPECT_EQ(shell.boxes[0].second, 0x10u);
        EXPECT_TRUE(shell.dialogs.empty());
    }
    // No lock file appeared in the link's target, so the folder was refused before anything was
    // created.
    EXPECT_FALSE(Exists(dir / "instance.lock"));  // nothing made through the link
}

TEST_F(StartUpTest, ASecondInstanceGoesOnWhenTheFirstEndsInTime) {
    InstallHost("E");
    CInstanceLock first;
    ASSERT_TRUE(first.Open(options.lockPath));
    ASSERT_TRUE(first.Acquire(std::chrono::milliseconds(0)));
    // The lock is freed after 300 ms while RunStartUp may wait up to 5000 ms, so it goes on to the
    // English dialog with no box. join must come before first and releaser are destroyed, since a
    // joinable std::thread terminates the program when destroyed.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        first.Release();
    });
    options.lockWait = std::chrono::milliseconds(5000);
    EXPECT_FALSE(RunStartUp(shell, options));
    releaser.join();
    EXPECT_EQ(shell.dialogs, std::vector<std::uint16_t>{LANG_ENGLISH});
    EXPECT_TRUE(shell.boxes.empty());
}

TEST_F(StartUpTest, AnAbandonedLockIsObtainedAtOnce) {
    InstallHost("E");
    // The pipe lets the child report that it holds the lock. The parent waits for '1' before
    // killing it, so the lock is really held when the child dies.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CInstanceLock held;
        bool ok = held.Open(options.lockPath) && held.Acquire(std::chrono::milliseconds(0));
        // The (void)! form discards write's result without an unused-result warning.
        char c = ok ? '1' : '0';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, '1');
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);

    // The killed child never called Release. A zero-wait RunStartUp that reaches the dialog shows
    // its hold ended with the process.
    options.lockWait = std::chrono::milliseconds(0);  // no waiting at all
    EXPECT_FALSE(RunStartUp(shell, options));
    EXPECT_EQ(shell.dialogs, std::vector<std::uint16_t>{LANG_ENGLISH});
}

TEST(InstanceLock, DefaultPathFollowsTheRuntimeFolder) {
    {
        // With XDG_RUNTIME_DIR the lock file lies directly in that folder, and privateFolder is
        // false. Without it, a per-uid folder under /tmp is used and marked private.
        CScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1234");
        const CLockPath where = HostLockPath();
        EXPECT_EQ(where.path, "/run/user/1234/Pictorvale_Export_Plugin_Mutex.lock");
        EXPECT_FALSE(where.privateFolder);
    }
    CScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    const CLockPath where = HostLockPath();
    EXPECT_EQ(where.path, ("/tmp/pictorvale-" + std::to_string(::getuid()) +
                           "/Pictorvale_Export_Plugin_Mutex.lock")
                              .c_str());
    EXPECT_TRUE(where.privateFolder);
}

// lstat looks at a link itself, not its target. The mask keeps the permission, setuid, setgid and
// sticky bits.
mode_t ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(InstanceLock, APrivateFolderIsMadeForThisUserOnly) {
    CTempDir dir;
    const std::string folder = dir / "pictorvale-me";
    // With umask 0, the 0700 and 0600 checks can only pass if Open sets the modes itself. The
    // umask is restored before any ASSERT can leave the test early.
    const mode_t old = ::umask(0);  // the folder must not depend on the umask
    CInstanceLock lock;
    const bool opened = lock.Open((folder + "/the.lock").c_str(), true);
    ::umask(old);
    ASSERT_TRUE(opened) << lock.Error().str();
    EXPECT_EQ(ModeOf(folder), 0700u);
    EXPECT_EQ(ModeOf(folder + "/the.lock"), 0600u);
    EXPECT_TRUE(lock.Acquire(std::chrono::milliseconds(0)));
    EXPECT_TRUE(lock.Error().IsEmpty());
}

TEST(InstanceLock, AFolderThatCannotBeTrustedIsRefusedWithItsReason) {
    CTempDir dir;
    const std::string own = dir / "own";
    ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
    // Each case builds an untrusted folder, and the error must contain the quoted folder followed
    // by the reason.
    const struct {
        const char* name;
        std::function<void(const std::string& folder)> make;
        std::string reason;  // after "<folder>"
    } cases[] = {
        {"symbolic link to an own folder",
         [&own](const std::string& folder) {
             ASSERT_EQ(::symlink(own.c_str(), folder.c_str()), 0);
         },
         "' is a symbolic link, not a real folder"},
        {"open to the group",
         [](const std::string& folder) {
             ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
             ASSERT_EQ(::chmod(folder.c_str(), 0750), 0);
         },
         "' is open to other users (mode 0750)"},
        {"open to everyone, sticky",
         [](const std::string& folder) {
             ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
             ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
         },
         "' is open to other users (mode 1777)"},
        {"a file", [](const std::string& folder) { WriteFile(folder, "x"); }, "' is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // &c - cases is the case's index, giving every case its own folder.
        const std::string folder = dir / ("case-" + std::to_string(&c - cases));
        c.make(folder);
        CInstanceLock lock;
        EXPECT_FALSE(lock.Open((folder + "/the.lock").c_str(), true));
        EXPECT_NE(lock.Error().str().find("'" + folder + c.reason), std::string::npos)
            << lock.Error().str();
        EXPECT_FALSE(lock.Acquire(std::chrono::milliseconds(0)));
        // Nothing was created in own, including through the symbolic link.
        EXPECT_FALSE(Exists(own + "/the.lock"));
    }

    CInstanceLock lock;
    // Only the last folder is made: with its parent missing, mkdir fails with ENOENT and the error
    // names the deeper folder.
    EXPECT_FALSE(lock.Open((dir / "missing/deeper/the.lock").c_str(), true));
    EXPECT_EQ(lock.Error().str(), "cannot make the folder '" + (dir / "missing/deeper") +
                                      "': " + std::strerror(ENOENT));
}

TEST(InstanceLock, AFolderOfAnotherUserIsRefused) {
    // Giving a folder to another uid needs root, so the test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
    CTempDir dir;
    const std::string folder = dir / "pictorvale-other";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    CInstanceLock lock;
    EXPECT_FALSE(lock.Open((folder + "/the.lock").c_str(), true));
    EXPECT_EQ(lock.Error().str(),
              "the folder '" + folder + "' belongs to another user (uid 65534)");
    EXPECT_FALSE(Exists(folder + "/the.lock"));
}

TEST(InstanceLock, ALinkInPlaceOfTheLockFileIsNotFollowed) {
    CTempDir dir;
    const std::string folder = dir / "private";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // A dangling link sits at the lock path. Open fails with strerror(ELOOP) and the link's target
    // is never created, so the link is not followed.
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (folder + "/the.lock").c_str()), 0);
    CInstanceLock lock;
    EXPECT_FALSE(lock.Open((folder + "/the.lock").c_str(), true));
    EXPECT_EQ(lock.Error().str(), std::strerror(ELOOP));
    EXPECT_FALSE(Exists(dir / "elsewhere"));
}

TEST(InstanceLock, TwoLocksInTheSamePrivateFolderExcludeEachOther) {
    CTempDir dir;
    const std::string path = dir / "pictorvale-me/the.lock";
    CInstanceLock first;
    ASSERT_TRUE(first.Open(path.c_str(), true));
    ASSERT_TRUE(first.Acquire(std::chrono::milliseconds(0)));
    CInstanceLock second;
    // Opening succeeds for an existing private folder. A timed-out Acquire leaves Error empty,
    // which tells a held lock apart from a failure.
    ASSERT_TRUE(second.Open(path.c_str(), true)) << second.Error().str();
    EXPECT_FALSE(second.Acquire(std::chrono::milliseconds(100)));
    EXPECT_TRUE(second.Error().IsEmpty());  // held, nothing went wrong
    first.Release();
    EXPECT_TRUE(second.Acquire(std::chrono::milliseconds(0)));
}

}  // namespace
