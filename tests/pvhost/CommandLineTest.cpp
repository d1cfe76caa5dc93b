/*
 * Checks pvhost's argument handling in two ways: directly, through ParseCommandLine filling a
 * CommandLine, and end to end, through RunPvhost, which returns the exit code and the captured
 * stdout and stderr. The direct cases pin the order and install options and their defaults. The
 * end-to-end cases pin three behaviours: bad usage exits with code 2 and prints one error line
 * plus a help pointer; help exits with code 0 and prints usage on stdout; --version is accepted
 * only before a command.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PvhostTestSupport.h"
#include "Version.h"
#include "pvhost/CommandLine.h"
#include "support/TempDir.h"

namespace {

using pvhost::Command;
using pvhost::CommandLine;
using pvhost::ParseCommandLine;

TEST(PvhostCommandLine, OrderOptionsAndPictures) {
    CommandLine line;
    std::string error;
    // Options may come before, between or after the pictures, in both the --name=value and the
    // --name value forms. After "--" every word is a picture, which is why "-c.jpg" and a second
    // "--no-wait" end up in the list.
    ASSERT_TRUE(ParseCommandLine(
        {"order", "a.jpg", "--format=5.00x7.00", "--quantity", "3", "--no-wait", "--tool", "/opt/t",
         "--export-dir", "out", "b.png", "--", "-c.jpg", "--no-wait"},
        line, error))
        << error;
    EXPECT_EQ(line.command, Command::Order);
    EXPECT_EQ(line.order.format, "5.00x7.00");
    EXPECT_EQ(line.order.quantity, 3);
    EXPECT_FALSE(line.order.wait);
    EXPECT_EQ(line.order.tool, "/opt/t");
    EXPECT_EQ(line.order.exportDir, "out");
    EXPECT_EQ(line.order.pictures,
              (std::vector<std::string>{"a.jpg", "b.png", "-c.jpg", "--no-wait"}));
}

TEST(PvhostCommandLine, OrderDefaults) {
    CommandLine line;
    std::string error;
    // With only a picture given, the format is 4.00x6.00, the quantity is 1 and waiting is on. An
    // empty tool and an empty export folder stand for "not given".
    ASSERT_TRUE(ParseCommandLine({"order", "a.jpg"}, line, error)) << error;
    EXPECT_EQ(line.order.format, "4.00x6.00");
    EXPECT_EQ(line.order.quantity, 1);
    EXPECT_TRUE(line.order.wait);
    EXPECT_TRUE(line.order.tool.empty());
    EXPECT_TRUE(line.order.exportDir.empty());
}

TEST(PvhostCommandLine, InstallOptions) {
    CommandLine line;
    std::string error;
    ASSERT_TRUE(ParseCommandLine({"install", "--language", "g", "--service=127.0.0.1:8080",
                                  "--data", "/d", "--browser", "firefox", "--tool", "/opt/pvprint"},
                                 line, error))
        << error;
    EXPECT_EQ(line.command, Command::Install);
    EXPECT_EQ(line.install.language, 'G');  // lower case is accepted and stored upper case
    EXPECT_EQ(line.install.service, "127.0.0.1:8080");
    EXPECT_EQ(line.install.dataDir, "/d");
    EXPECT_EQ(line.install.browser, "firefox");
    EXPECT_EQ(line.install.tool, "/opt/pvprint");

    // Parsing again into the same CommandLine yields the defaults, so values from the earlier call
    // do not carry over.
    ASSERT_TRUE(ParseCommandLine({"install"}, line, error));
    EXPECT_EQ(line.install.language, 'E');
    EXPECT_FALSE(line.install.service.has_value());
    EXPECT_FALSE(line.install.browser.has_value());
}

TEST(PvhostCommandLine, ServiceHostForms) {
    // A host is a name or address with an optional port from 1 to 65535. An empty host is refused,
    // and so is a port that is empty, zero, too large or not a number. A space, a scheme, a second
    // colon or a '|' are refused as well.
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"glimmerprints.example", true},
        {"127.0.0.1:8080", true},
        {"my-host_1:1", true},
        {"host:65535", true},
        {"", false},
        {":80", false},
        {"host:", false},
        {"host:0", false},
        {"host:65536", false},
        {"host:80x", false},
        {"ho st", false},
        {"http://host", false},
        {"host:8080:1", false},
        {"host|x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(pvhost::IsServiceHost(c.text), c.ok) << c.text;
}

TEST(PvhostCommandLine, BadUsageIsOneLineAndAPointerOnStderr) {
    CTempDir tmp;
    CTempDir config;  // made before TMPDIR points into `tmp`
    // Both variables point into empty private folders, so the final checks can show that no
    // refused call exported or installed anything.
    CScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
    CScopedEnv xdg("XDG_CONFIG_HOME", config.path().c_str());
    // Each case must be refused: no command, an unknown one, an order with no pictures, a quantity
    // that is zero, negative, not a number or one past 2147483647, an option missing its value,
    // empty values, an unknown option, a bad language letter, a bad service, an empty data folder,
    // and an extra word after install.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"order"},
        {"order", "--no-wait"},
        {"order", "--quantity", "0", "a.jpg"},
        {"order", "--quantity", "-1", "a.jpg"},
        {"order", "--quantity", "x", "a.jpg"},
        {"order", "--quantity", "2147483648", "a.jpg"},
        {"order", "a.jpg", "--quantity"},
        {"order", "a.jpg", "--format"},
        {"order", "--format=", "a.jpg"},
        {"order", "--tool", "", "a.jpg"},
        {"order", "--bogus", "a.jpg"},
        {"install", "--language", "X"},
        {"install", "--language", "EE"},
        {"install", "--language"},
        {"install", "--service", ""},
        {"install", "--service", "host:0"},
        {"install", "--service", "host:65536"},
        {"install", "--service", "ho st"},
        {"install", "--data", ""},
        {"install", "extra"},
    };
    for (const auto& args : cases) {
        std::string shown;
        // Brackets around each argument keep empty arguments visible in failure messages.
        for (const auto& a : args) shown += "[" + a + "]";
        MainResult r = RunPvhost(args);
        EXPECT_EQ(r.code, 2) << shown;
        EXPECT_EQ(r.err.rfind("pvhost: ", 0), 0u) << shown << r.err;
        // The error's own line, then the pointer: never the whole usage text.
        size_t lineEnd = r.err.find('\n');
        ASSERT_NE(lineEnd, std::string::npos) << shown;
        EXPECT_EQ(r.err.substr(lineEnd + 1), "Try 'pvhost --help' for more information.\n")
            << shown;
        EXPECT_EQ(r.out, "") << shown;
    }
    // Nothing was exported or installed on the way.
    EXPECT_TRUE(ListFolder(tmp.path()).empty());
    EXPECT_TRUE(ListFolder(config.path()).empty());
}

TEST(PvhostCommandLine, HelpGoesToStdoutAndSucceeds) {
    // Every help spelling, including --help after a command, exits with code 0 and writes nothing
    // to stderr. Its stdout starts with the install form and also names the order form.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                                 {"help"},
                                                 {"-h"},
                                                 {"order", "--help"},
                                                 {"install", "--help"}}) {
        MainResult r = RunPvhost(args);
        EXPECT_EQ(r.code, 0) << args.front();
        EXPECT_EQ(r.err, "") << args.front();
        EXPECT_EQ(r.out.rfind("usage: pvhost install", 0), 0u) << args.front();
        EXPECT_NE(r.out.find("pvhost order"), std::string::npos) << args.front();
    }
}

TEST(PvhostCommandLine, VersionAsTheFirstArgument) {
    MainResult r = RunPvhost({"--version"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "pvhost " PV_VERSION "\n");
    EXPECT_EQ(r.err, "");

    // After a command it is no option of that command.
    r = RunPvhost({"order", "--version", "a.jpg"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err.rfind("pvhost: order: unknown option '--version'\n", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
}

}  // namespace
