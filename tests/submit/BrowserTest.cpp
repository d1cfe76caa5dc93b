#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <string>

#include "platform/WaitHook.h"
#include "submit/Browser.h"
#include "support/HostInstall.h"
#include "support/RecordingWindow.h"
#include "support/TempDir.h"

namespace {

TEST(BrowserPath, CutsTheCommandToTheProgram) {
    struct Case {
        const char* command;
        const char* path;
    } cases[] = {
        {"\"/opt/Web Browser/browse\" -new-window %1", "/opt/Web Browser/browse"},
        {"\"/opt/Web Browser/browse", "\"/opt/Web Browser/browse"},  // no closing quote
        {"\"", "\""},
        {"\"\" -x", ""},
        {"/opt/Program Files/Web/web -nohome", "/opt/Program Files/Web/web"},
        {"/usr/bin/firefox", "/usr/bin/firefox"},
        {"firefox -new-window", "firefox -new-window"},              // no '/' at all
        {"/usr/bin/web -profile /a b", "/usr/bin/web -profile /a"},  // cut inside the argument
        {"x\"/usr/bin/web\" %1", "x\"/usr/bin/web\""},
    };
    for (const auto& c : cases) {
        CString holder = c.command;
        EXPECT_EQ(GetDefaultBrowserPath(holder), c.path) << c.command;
        EXPECT_EQ(holder, c.path) << c.command;
    }
}

// A private registry, and browser stand-ins (a browser, xdg-open) that record their arguments.
class BrowserTest : public ::testing::Test {
protected:
    CTempDir dir;
    CScopedEnv xdg{"XDG_CONFIG_HOME", dir.path().c_str()};
    CScopedEnv searchPath{"PATH", (dir / "bin").c_str()};
    const std::string url =
        "http://127.0.0.1:8080/glimmerprints.php?username=a%40b.de&password=x y;$(id)";

    BrowserTest() { MakeDirs(dir / "bin"); }

    void Register(const std::string& command) {
        WriteRegistry(dir.path(), {{kBrowserCommandKey, command}});
    }
};

TEST_F(BrowserTest, RegisteredBrowserGetsTheAddressAsOneArgument) {
    MakeDirs(dir / "Web Browser");
    const std::string browser = dir / "Web Browser/browse";
    WriteBrowserStandIn(browser, dir / "browser.out");
    WriteBrowserStandIn(dir / "bin/xdg-open", dir / "xdg.out");
    for (const std::string& command : {"\"" + browser + "\" -new-window %1", browser}) {
        std::remove((dir / "browser.out").c_str());
        Register(command);
        EXPECT_TRUE(OpenUrlInBrowser(url.c_str())) << command;
        EXPECT_EQ(ReadBrowserRecord(dir / "browser.out"), "[" + url + "]") << command;
    }
    EXPECT_FALSE(Exists(dir / "xdg.out"));
}

TEST_F(BrowserTest, WithoutAUsableBrowserXdgOpenOpensTheAddress) {
    WriteBrowserStandIn(dir / "bin/xdg-open", dir / "xdg.out");
    WriteFile(dir / "not-executable", "#!/bin/sh\n");
    const std::string setups[] = {
        "",                                        // no registry key at all
        "\"" + dir / "missing/browser" + "\" %1",  // a path that does not exist
        "firefox -new-window %1",                  // no path
        dir / "not-executable",                    // exists, but cannot be started
    };
    for (const auto& command : setups) {
        std::remove((dir / "xdg.out").c_str());
        if (command.empty())
            std::remove((dir / "pictorvale/registry.reg").c_str());
        else
            Register(command);
        EXPECT_TRUE(OpenUrlInBrowser(url.c_str())) << command;
        EXPECT_EQ(ReadBrowserRecord(dir / "xdg.out"), "[" + url + "]") << command;
    }
}

TEST_F(BrowserTest, BothWaysFailingGiveTheEnglishTextWithTheAddress) {
    Register(dir / "missing");  // and no xdg-open on PATH
    EXPECT_FALSE(OpenUrlInBrowser(url.c_str()));
    EXPECT_EQ(UrlNotOpenedText(url.c_str()),
              "Unable to open your Internet browser.  Please open your browser and go to the "
              "address below:\n\n" +
                  url);

    // A long address shows whole: its end holds the password.
    const std::string longUrl =
        "http://h/glimmerprints.php?username=" + std::string(400, 'x') + "&password=the-end";
    EXPECT_TRUE(UrlNotOpenedText(longUrl.c_str()).str().ends_with("\n\n" + longUrl));
}

// The seconds xdg-open is given go by with the wait hook called, so the window answers.
TEST_F(BrowserTest, WaitingForXdgOpenCallsTheWaitHook) {
    WriteFile(dir / "bin/xdg-open", "#!/bin/sh\n/bin/sleep 0.5\n");
    ::chmod((dir / "bin/xdg-open").c_str(), 0755);
    int calls = 0;
    CWaitHook hook([&] { ++calls; });
    EXPECT_TRUE(OpenUrlInBrowser(url.c_str()));
    EXPECT_GE(calls, 10);
}

// xdg-open that ends with an error (no browser configured) never showed the page: the
// customer gets the box with the address. Ending well, or still running after a few
// seconds (it may run as long as the browser), counts as opened.
TEST_F(BrowserTest, XdgOpenEndingWithAnErrorShowsTheBox) {
    const std::string pidFile = dir / "opener.pid";
    const struct {
        const char* name;
        std::string script;
        bool opened;
    } cases[] = {
        {"exits 0", "exit 0", true},
        {"exits 3 (no browser)", "exit 3", false},
        {"killed", "kill -9 $$", false},
        {"exits 4 after a second", "/bin/sleep 1; exit 4", false},
        {"still running", "echo $$ > '" + pidFile + "'; exec /bin/sleep 30 >/dev/null 2>&1", true},
    };
    for (const auto& c : cases) {
        WriteFile(dir / "bin/xdg-open", "#!/bin/sh\n" + c.script + "\n");
        ::chmod((dir / "bin/xdg-open").c_str(), 0755);
        EXPECT_EQ(OpenUrlInBrowser(url.c_str()), c.opened) << c.name;
    }
    // The opener that kept running is no concern of the tool's; the test ends it.
    if (Exists(pidFile)) ::kill(std::stoi(ReadFile(pidFile)), SIGKILL);
    // A registered browser counts as opened once it has started, as before.
    std::string browser = dir / "browser";
    WriteFile(browser, "#!/bin/sh\nexit 5\n");
    ::chmod(browser.c_str(), 0755);
    Register(browser);
    EXPECT_TRUE(OpenUrlInBrowser(url.c_str()));
}

}  // namespace
