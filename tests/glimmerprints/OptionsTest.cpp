/*
 * Checks ParseOptions, the command-line parser: the defaults it fills in when only --data is
 * given, every option in both the "--name value" and "--name=value" spellings, the accepted forms
 * of listen addresses, byte sizes and public URLs, and a list of command lines it must refuse with
 * a message. Each case goes through the local Parse helper, which returns the optional result and,
 * when asked, the error text. One test checks that a Service derives its public URL from the
 * address it binds, and the last checks that --help parses on its own and that Usage names the
 * options.
 */
#include "Options.h"

#include <gtest/gtest.h>

#include "Harness.h"

namespace {

using glimmer::Options;
using glimmer::ParseOptions;

// Wraps ParseOptions so a test can ignore the error text. The message is always collected into a
// local and copied out only when error is non-null, and a refused command line shows as an empty
// optional.
std::optional<Options> Parse(std::vector<std::string> args, std::string* error = nullptr) {
    std::string message;
    auto options = ParseOptions(args, message);
    if (error) *error = message;
    return options;
}

// With only the required --data given, every other field keeps its default. The byte defaults are
// written as shifts, so 8 << 30 is 8 GiB of body and 64 << 30 is 64 GiB of partial budget.
TEST(Options, Defaults) {
    auto options = Parse({"--data", "/srv/gp"});
    ASSERT_TRUE(options);
    EXPECT_EQ(options->host, "127.0.0.1");
    EXPECT_EQ(options->port, 8080);
    EXPECT_EQ(options->config.data_dir, "/srv/gp");
    EXPECT_EQ(options->config.max_body, std::uint64_t{8} << 30);
    EXPECT_EQ(options->config.max_parts, 20000u);
    EXPECT_EQ(options->config.read_timeout, std::chrono::seconds(30));
    EXPECT_EQ(options->config.write_timeout, std::chrono::seconds(30));
    EXPECT_TRUE(options->config.log);
    EXPECT_FALSE(options->help);
    EXPECT_EQ(options->config.sendmail, "");
    EXPECT_EQ(options->config.mail_from, "glimmerprints@localhost");
    EXPECT_EQ(options->config.public_url, "");
    // keep_orders is a duration, so its default is checked through count() being zero; max_disk
    // defaults to 0 bytes.
    EXPECT_EQ(options->config.keep_orders.count(), 0);
    EXPECT_EQ(options->config.max_disk, 0u);
    EXPECT_EQ(options->config.partial_lifetime, std::chrono::hours(24));
    EXPECT_EQ(options->config.partial_budget, 64ull << 30);
    EXPECT_EQ(options->config.min_body_rate, 16384u);
    EXPECT_EQ(options->config.body_rate_window, std::chrono::seconds(30));
    EXPECT_EQ(options->config.max_connections, 512u);
    EXPECT_EQ(options->config.max_client_connections, 32u);
}

TEST(Options, EveryOption) {
    // Both spellings are mixed here: the value as the next argument and the value after '='. Size
    // suffixes are powers of 1024, so 2M is 2 << 20 and 8k is 8192. Durations carry a unit, so 90d
    // becomes 90 * 24 hours and 2h becomes 2 hours.
    auto options = Parse({"--listen",
                          "0.0.0.0:0",
                          "--data=/d",
                          "--max-body",
                          "2M",
                          "--max-parts=7",
                          "--read-timeout",
                          "3",
                          "--write-timeout=4",
                          "--threads",
                          "2",
                          "--quiet",
                          "--sendmail",
                          "/usr/sbin/sendmail",
                          "--mail-from=prints@shop.example",
                          "--public-url",
                          "https://prints.example",
                          "--min-body-rate",
                          "8k",
                          "--body-rate-window=4",
                          "--max-connections",
                          "100",
                          "--max-client-connections=5",
                          "--keep-orders",
                          "90d",
                          "--max-disk=10G",
                          "--partial-lifetime=2h",
                          "--partial-budget",
                          "3G",
                          "--trusted-proxy",
                          "127.0.0.1",
                          "--trusted-proxy=10.0.0.0/8"});
    ASSERT_TRUE(options);
    EXPECT_EQ(options->host, "0.0.0.0");
    // Port 0 is accepted; the public URL test below shows that Bind with 0 returns the port
    // actually used.
    EXPECT_EQ(options->port, 0);
    EXPECT_EQ(options->config.data_dir, "/d");
    EXPECT_EQ(options->config.max_body, 2u << 20);
    EXPECT_EQ(options->config.max_parts, 7u);
    EXPECT_EQ(options->config.read_timeout, std::chrono::seconds(3));
    EXPECT_EQ(options->config.write_timeout, std::chrono::seconds(4));
    EXPECT_EQ(options->config.threads, 2u);
    EXPECT_FALSE(options->config.log);
    EXPECT_EQ(options->config.sendmail, "/usr/sbin/sendmail");
    EXPECT_EQ(options->config.mail_from, "prints@shop.example");
    EXPECT_EQ(options->config.public_url, "https://prints.example");
    EXPECT_EQ(options->config.min_body_rate, 8192u);
    EXPECT_EQ(options->config.body_rate_window, std::chrono::seconds(4));
    EXPECT_EQ(options->config.max_connections, 100u);
    EXPECT_EQ(options->config.max_client_connections, 5u);
    EXPECT_EQ(options->config.keep_orders, std::chrono::hours(90 * 24));
    EXPECT_EQ(options->config.max_disk, 10ull << 30);
    EXPECT_EQ(options->config.partial_lifetime, std::chrono::hours(2));
    EXPECT_EQ(options->config.partial_budget, 3ull << 30);
    ASSERT_EQ(options->config.trusted_proxies.size(), 2u);
    EXPECT_TRUE(options->config.trusted_proxies[1].Contains("10.9.8.7"));
}

// Zero is allowed for the minimum body rate, while most of the counts in BadCommandLines are
// refused at 0.
TEST(Options, NoMinimumBodyRate) {
    auto options = Parse({"--data", "d", "--min-body-rate", "0"});
    ASSERT_TRUE(options);
    EXPECT_EQ(options->config.min_body_rate, 0u);
}

// Any number of trailing slashes is dropped, while the scheme, port and path stay; an IPv6 host in
// brackets is kept as given.
TEST(Options, PublicUrlForms) {
    struct Case {
        const char* given;
        const char* kept;
    } const kCases[] = {
        {"https://prints.example", "https://prints.example"},
        {"https://prints.example/", "https://prints.example"},
        {"http://shop.example:8443/prints//", "http://shop.example:8443/prints"},
        {"http://[::1]:8080", "http://[::1]:8080"},
    };
    for (const Case& c : kCases) {
        auto options = Parse({"--data", "d", "--public-url", c.given});
        ASSERT_TRUE(options) << c.given;
        EXPECT_EQ(options->config.public_url, c.kept);
    }
}

// Without --public-url the links start with the address the service listens on, the port it
// was given included.
TEST(Options, PublicUrlDefaultsToTheAddressListenedOn) {
    EXPECT_EQ(glimmer::ListenUrl("127.0.0.1", 8080), "http://127.0.0.1:8080");
    EXPECT_EQ(glimmer::ListenUrl("::1", 80), "http://[::1]:80");
    gptest::TempDir dir;
    glimmer::ServiceConfig config;
    config.data_dir = dir.path() / "data";
    glimmer::Service service(config);
    // Binding port 0 returns the port actually taken; the derived public URL must carry that port
    // and not 0.
    const int port = service.Bind("127.0.0.1", 0);
    EXPECT_EQ(service.config().public_url, "http://127.0.0.1:" + std::to_string(port));

    // The second service gets a folder of its own. Because public_url was set explicitly, Bind
    // leaves it unchanged.
    config.data_dir = dir.path() / "other";
    config.public_url = "https://prints.example";
    glimmer::Service configured(config);
    configured.Bind("127.0.0.1", 0);
    EXPECT_EQ(configured.config().public_url, "https://prints.example");
}

// The brackets around an IPv6 host are stripped from host, and 0 and 65535 are both accepted. The
// values just outside that range, 65536 and -1, are refused in BadCommandLines.
TEST(Options, ListenForms) {
    struct Case {
        const char* listen;
        const char* host;
        int port;
    } const kCases[] = {
        {"127.0.0.1:41234", "127.0.0.1", 41234},
        {"localhost:80", "localhost", 80},
        {"[::1]:0", "::1", 0},
        {"127.0.0.1:65535", "127.0.0.1", 65535},
    };
    for (const Case& c : kCases) {
        auto options = Parse({"--data", "d", "--listen", c.listen});
        ASSERT_TRUE(options) << c.listen;
        EXPECT_EQ(options->host, c.host);
        EXPECT_EQ(options->port, c.port);
    }
}

// The suffixes ignore letter case and multiply by powers of 1024: 10k is 10 * 1024 = 10240 and 3K
// is 3 * 1024 = 3072. A number without a suffix is taken as plain bytes.
TEST(Options, ByteSuffixes) {
    struct Case {
        const char* text;
        std::uint64_t bytes;
    } const kCases[] = {
        {"1", 1}, {"10k", 10240}, {"3K", 3072}, {"1m", 1u << 20}, {"8G", 8ull << 30}};
    for (const Case& c : kCases) {
        auto options = Parse({"--data", "d", "--max-body", c.text});
        ASSERT_TRUE(options) << c.text;
        EXPECT_EQ(options->config.max_body, c.bytes) << c.text;
    }
}

TEST(Options, BadCommandLines) {
    // Every entry must fail with a non-empty message. --data given twice is refused even when both
    // name the same folder. Line breaks in --mail-from or --public-url are refused, and so are a
    // sendmail path with no directory, an address with a display name, and a URL with a query, a
    // fragment, a space or a quote.
    const std::vector<std::vector<std::string>> kBad = {
        {},                                        // no --data
        {"--listen", "127.0.0.1:1"},               // no --data
        {"--data"},                                // no value
        {"--data", ""},                            // empty value
        {"--data", "d", "--bogus"},                // unknown option
        {"--data", "d", "extra"},                  // stray argument
        {"--data", "d", "--listen", "127.0.0.1"},  // no port
        {"--data", "d", "--listen", ":80"},        // no host
        {"--data", "d", "--listen", "h:65536"},    // port out of range
        {"--data", "d", "--listen", "h:-1"},       // negative port
        {"--data", "d", "--listen", "h:8o"},       // not a number
        {"--data", "a", "--data", "b"},            // the folder given twice
        {"--data", "d", "--data=d"},               // the same folder twice
        {"--data", "d", "--keep-orders", "90"},    // no unit
        {"--data", "d", "--keep-orders", "-1d"},
        {"--data", "d", "--max-disk", "lots"},
        {"--data", "d", "--partial-lifetime", "0"},  // an upload that cannot be resumed
        {"--data", "d", "--partial-lifetime", "30"},
        {"--data", "d", "--partial-budget", "-1"},
        {"--data", "d", "--max-body", "0"},                   // below the minimum
        {"--data", "d", "--max-body", "12x"},                 // bad suffix
        {"--data", "d", "--max-body", "99999999999G"},        // overflows
        {"--data", "d", "--trusted-proxy", "proxy.example"},  // a name, not an address
        {"--data", "d", "--trusted-proxy", "10.0.0.0/33"},    // prefix too long
        {"--data", "d", "--max-parts", "0"},
        {"--data", "d", "--read-timeout", "0"},
        {"--data", "d", "--write-timeout", "1.5"},
        {"--data", "d", "--threads", "0"},
        {"--data", "d", "--min-body-rate", "-1"},
        {"--data", "d", "--min-body-rate", "fast"},
        {"--data", "d", "--min-body-rate"},
        {"--data", "d", "--body-rate-window", "0"},
        {"--data", "d", "--body-rate-window", "3601"},
        {"--data", "d", "--max-connections", "0"},
        {"--data", "d", "--max-connections", "many"},
        {"--data", "d", "--max-client-connections", "0"},
        {"--data", "d", "--sendmail", ""},
        {"--data", "d", "--sendmail", "sendmail"},  // no search of PATH
        {"--data", "d", "--mail-from", "nobody"},
        {"--data", "d", "--mail-from", "a@b.c\nBcc: x@y.z"},
        {"--data", "d", "--mail-from", "Shop <a@b.c>"},
        {"--data", "d", "--public-url", "prints.example"},
        {"--data", "d", "--public-url", "ftp://prints.example"},
        {"--data", "d", "--public-url", "https://"},
        {"--data", "d", "--public-url", "https:///x"},
        {"--data", "d", "--public-url", "https://prints.example/a b"},
        {"--data", "d", "--public-url", "https://prints.example/\">"},
        {"--data", "d", "--public-url", "https://prints.example/?a=1"},
        {"--data", "d", "--public-url", "https://prints.example/#x"},
        {"--data", "d", "--public-url", "https://prints.example\r\nBcc: x@y.z"},
    };
    for (const auto& args : kBad) {
        std::string error;
        // PrintToString puts the whole argument list in the failure message, so a failing entry
        // can be told apart from the others.
        EXPECT_FALSE(Parse(args, &error)) << ::testing::PrintToString(args);
        EXPECT_FALSE(error.empty()) << ::testing::PrintToString(args);
    }
}

// --help needs no --data: the parse succeeds and sets help. The usage text is then searched for
// each option together with its value placeholder, so renaming either one breaks this test.
TEST(Options, HelpNeedsNothingElse) {
    auto options = Parse({"--help"});
    ASSERT_TRUE(options);
    EXPECT_TRUE(options->help);
    for (const char* option :
         {"--max-body", "--sendmail PATH", "--mail-from ADDRESS", "--public-url URL",
          "--min-body-rate BYTES/S", "--body-rate-window SEC", "--max-connections N",
          "--max-client-connections N", "--trusted-proxy ADDR", "--partial-lifetime TIME",
          "--partial-budget BYTES"}) {
        EXPECT_NE(glimmer::Usage("glimmerprints").find(option), std::string::npos) << option;
    }
}

}  // namespace
