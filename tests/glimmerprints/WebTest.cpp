// The service behind a reverse proxy (trusted proxies, forwarded client and scheme), the
// session that opens a page's pictures, the icon, and the pages' language.

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"
#include "Photos.h"
#include "Sessions.h"
#include "TrustedProxies.h"

namespace {

using namespace gptest;
using glimmer::AddressRange;
using glimmer::ParseAddressRange;

// Parses each text with ParseAddressRange. A text that does not parse records a non-fatal failure
// naming it and is left out, so the result can be shorter than the input while later checks still
// run.
std::vector<AddressRange> Ranges(const std::vector<std::string>& texts) {
    std::vector<AddressRange> ranges;
    for (const std::string& text : texts) {
        auto range = ParseAddressRange(text);
        EXPECT_TRUE(range) << text;
        if (range) ranges.push_back(*range);
    }
    return ranges;
}

TEST(TrustedProxies, AddressRanges) {
    struct Case {
        const char* range;
        const char* address;
        bool inside;
    } const kCases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"127.0.0.1", "::ffff:127.0.0.1", true},  // an IPv4 peer on an IPv6 socket
        {"10.0.0.0/8", "10.255.1.2", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"192.168.1.128/25", "192.168.1.200", true},
        {"192.168.1.128/25", "192.168.1.127", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "2001:db8::1", false},
        {"::1", "::1", true},
        {"::1", "[::1]", true},
        {"2001:db8::/32", "2001:db8:ffff::5", true},
        {"2001:db8::/32", "2001:db9::5", false},
        {"10.0.0.0/8", "not an address", false},
        {"10.0.0.0/8", "", false},
    };
    // ASSERT rather than EXPECT: a range that fails to parse ends the test before Contains would
    // be called through an empty result.
    for (const Case& c : kCases) {
        auto range = ParseAddressRange(c.range);
        ASSERT_TRUE(range) << c.range;
        EXPECT_EQ(range->Contains(c.address), c.inside) << c.range << " " << c.address;
    }
    // These texts must all be refused: no address at all, a host name, a missing or negative
    // prefix length, and a length one past the family's bit count (33 for IPv4, 129 for IPv6). So
    // must a short IPv4 address, trailing characters after the length, and a trailing space.
    for (const char* bad : {"", "proxy.example", "10.0.0.0/", "10.0.0.0/33", "::/129", "1.2.3",
                            "10.0.0.0/8x", "10.0.0.1 ", "/8", "10.0.0.0/-1"}) {
        EXPECT_FALSE(ParseAddressRange(bad)) << bad;
    }
}

TEST(TrustedProxies, ForwardedClientReadsRightToLeftPastTrustedHops) {
    const std::vector<AddressRange> trusted = Ranges({"127.0.0.1", "10.0.0.0/8"});
    struct Case {
        const char* peer;
        std::vector<std::string_view> forwarded;
        const char* client;
    } const kCases[] = {
        // An untrusted peer is the client, whatever it claims.
        {"198.51.100.7", {"203.0.113.1"}, "198.51.100.7"},
        {"127.0.0.2", {"203.0.113.1"}, "127.0.0.2"},
        // A trusted peer: the last address that is not itself a trusted proxy.
        {"127.0.0.1", {"203.0.113.1"}, "203.0.113.1"},
        {"127.0.0.1", {}, "127.0.0.1"},
        {"127.0.0.1", {"192.0.2.66, 203.0.113.1"}, "203.0.113.1"},  // the first one is forged
        {"127.0.0.1", {"192.0.2.66, 203.0.113.1, 10.1.2.3"}, "203.0.113.1"},
        {"127.0.0.1", {"192.0.2.66", "203.0.113.1,10.1.2.3"}, "203.0.113.1"},
        {"127.0.0.1", {"192.0.2.66", "10.1.2.3"}, "192.0.2.66"},
        {"::ffff:127.0.0.1", {" 2001:db8::9 "}, "2001:db8::9"},
        // Garbage ends the reading at the last trusted hop.
        {"127.0.0.1", {"203.0.113.1, junk"}, "127.0.0.1"},
        {"127.0.0.1", {"203.0.113.1, junk, 10.0.0.5"}, "10.0.0.5"},
        {"127.0.0.1", {"203.0.113.1:4444"}, "127.0.0.1"},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(glimmer::ForwardedClient(trusted, c.peer, c.forwarded), c.client) << c.peer;
    }
    // With no trusted ranges even loopback is an ordinary peer, so its header is ignored.
    EXPECT_EQ(glimmer::ForwardedClient({}, "127.0.0.1", {"203.0.113.1"}), "127.0.0.1");

    // A scheme is believed only from a trusted peer. The "http, HTTPS" case shows the value is
    // split as a list and matched without regard to case, while plain http or an empty value is
    // not TLS.
    EXPECT_TRUE(glimmer::ForwardedOverTls(trusted, "127.0.0.1", "https"));
    EXPECT_TRUE(glimmer::ForwardedOverTls(trusted, "127.0.0.1", "http, HTTPS"));
    EXPECT_FALSE(glimmer::ForwardedOverTls(trusted, "127.0.0.1", "http"));
    EXPECT_FALSE(glimmer::ForwardedOverTls(trusted, "127.0.0.1", ""));
    EXPECT_FALSE(glimmer::ForwardedOverTls(trusted, "192.0.2.1", "https"));
}

// The checks below hold this store to two sessions, two grants per session and a 60-second
// lifetime. Ids come out as 32 lowercase hex characters. The second number given to Grant::Order
// is what the grant's order field reads back.
TEST(Sessions, HoldTheirGrantsForTheirLifetimeAndAreBounded) {
    using Clock = glimmer::Sessions::Clock;
    const Clock::time_point now = Clock::now();
    glimmer::Sessions sessions(2, std::chrono::seconds(60), 2);
    const std::string a = sessions.Open("", glimmer::Grant::Order(1, 10), now);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    // A second page in the same browser adds its grant to the session it has.
    EXPECT_EQ(sessions.Open(a, glimmer::Grant::Order(1, 11), now), a);
    ASSERT_EQ(sessions.Grants(a, now).size(), 2u);
    // At most two grants: the oldest goes.
    EXPECT_EQ(sessions.Open(a, glimmer::Grant::Order(1, 12), now), a);
    // Grants come back oldest first: adding order 12 to {10, 11} drops 10 and leaves 11 then 12.
    const auto grants = sessions.Grants(a, now);
    ASSERT_EQ(grants.size(), 2u);
    EXPECT_EQ(grants[0].order, 11);
    EXPECT_EQ(grants[1].order, 12);
    // An id the service never gave starts a session of its own.
    const std::string b = sessions.Open("f00f", glimmer::Grant::Order(2, 20), now);
    // The unknown id is not adopted. A fresh id comes back, and nothing is stored under the one
    // that was sent.
    EXPECT_NE(b, "f00f");
    EXPECT_TRUE(sessions.Grants("f00f", now).empty());
    // Past two sessions the oldest goes.
    const std::string c =
        sessions.Open("", glimmer::Grant::Order(3, 30), now + std::chrono::seconds(1));
    // Opening c made a third session, so a, the oldest, is gone, while b and c keep their single
    // grant each.
    EXPECT_TRUE(sessions.Grants(a, now).empty());
    EXPECT_EQ(sessions.Grants(b, now).size(), 1u);
    EXPECT_EQ(sessions.Grants(c, now).size(), 1u);
    // Past their lifetime, nothing.
    EXPECT_TRUE(sessions.Grants(b, now + std::chrono::seconds(60)).empty());
    // b has no grants at exactly 60 seconds after it was opened, so the lifetime ends at that
    // second, not after it. An empty id finds nothing.
    EXPECT_TRUE(sessions.Grants("", now).empty());
}

// CookieValue picks the named pair out of a Cookie header whose pairs are split by ';', trimming
// the spaces around the value. The name must match whole, so a longer name that ends with it gives
// an empty result, as does an empty header. SessionCookie puts the lifetime in seconds into
// Max-Age and adds Secure only when its flag is true.
TEST(Sessions, CookieValues) {
    EXPECT_EQ(glimmer::CookieValue("glimmerprints_session=abc", "glimmerprints_session"), "abc");
    EXPECT_EQ(glimmer::CookieValue("a=1; glimmerprints_session=abc ; b=2", "glimmerprints_session"),
              "abc");
    EXPECT_EQ(glimmer::CookieValue("xglimmerprints_session=abc", "glimmerprints_session"), "");
    EXPECT_EQ(glimmer::CookieValue("", "glimmerprints_session"), "");
    EXPECT_EQ(glimmer::SessionCookie("ab", std::chrono::seconds(3600), false),
              "glimmerprints_session=ab; Max-Age=3600; HttpOnly; SameSite=Strict");
    EXPECT_EQ(glimmer::SessionCookie("ab", std::chrono::seconds(5), true),
              "glimmerprints_session=ab; Max-Age=5; HttpOnly; SameSite=Strict; Secure");
}

// A GET from the loopback address `source` with further header lines; an empty answer when
// there is none.
Answer Fetch(const std::string& source, int port, const std::string& target,
             const std::vector<std::string>& headers) {
    // A failed request records a failure and yields a default Answer, so the status checks that
    // follow fail instead of reading through an empty result.
    auto answer = gptest::GetFromWith(source, port, target, headers);
    EXPECT_TRUE(answer) << source << " " << target;
    return answer ? *answer : Answer{};
}

// Members are initialised in declaration order, and this fixture relies on it. The temporary
// folder exists before data is derived from it, and data exists before the service is started on
// it. Each test thus gets its own data folder and a fresh service.
class Web : public ::testing::Test {
protected:
    TempDir temp;
    fs::path data = temp.path() / "data";

    static glimmer::ServiceConfig ProxyConfig(const fs::path& data) {
        glimmer::ServiceConfig config = Config(data);
        config.login_failures = 3;
        config.trusted_proxies = Ranges({"127.0.0.2"});
        return config;
    }
    RunningService service{ProxyConfig(data)};

    // Posts an order and returns the response body on status 200, which the tests use as the
    // account password. Any other outcome gives an empty string.
    std::string Place(const std::string& email, std::vector<Picture> pictures) {
        auto answer = PostOrder(service.port(), BuildBody(OrderParts(email, pictures)));
        EXPECT_TRUE(answer);
        return answer && answer->status == 200 ? answer->body : std::string();
    }
};

// X-Forwarded-For from a peer that is not a trusted proxy changes nothing: a client cannot
// step out of the throttle by naming another address each time.
TEST_F(Web, ForwardedForCountsOnlyFromATrustedProxy) {
    const std::string password = Place("ann@example.com", TwoPictures());
    ASSERT_FALSE(password.empty());
    const std::string wrong = AccountTarget("ann@example.com", password + "x");
    for (int i = 0; i < 3; ++i) {
        const Answer answer = Fetch("127.0.0.1", service.port(), wrong,
                                    {"X-Forwarded-For: 198.51.100." + std::to_string(i)});
        EXPECT_EQ(answer.status, 403) << i;
    }
    const Answer held =
        Fetch("127.0.0.1", service.port(), wrong, {"X-Forwarded-For: 198.51.100.99"});
    EXPECT_EQ(held.status, 429);

    // Through the trusted proxy each forwarded client counts on its own, and the proxy's
    // own address is not held.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(
            Fetch("127.0.0.2", service.port(), wrong, {"X-Forwarded-For: 203.0.113.1"}).status,
            403);
    }
    EXPECT_EQ(Fetch("127.0.0.2", service.port(), wrong, {"X-Forwarded-For: 203.0.113.1"}).status,
              429);
    // A forged first hop does not help: the proxy appends the address it saw.
    EXPECT_EQ(Fetch("127.0.0.2", service.port(), wrong, {"X-Forwarded-For: 192.0.2.5, 203.0.113.1"})
                  .status,
              429);
    // An address the proxy names for the first time starts with no failures, so it gets the plain
    // 403.
    EXPECT_EQ(Fetch("127.0.0.2", service.port(), wrong, {"X-Forwarded-For: 203.0.113.2"}).status,
              403);
    // With no header the client resolves to the proxy itself. It has never failed, so the right
    // password opens the page.
    EXPECT_EQ(
        Fetch("127.0.0.2", service.port(), AccountTarget("ann@example.com", password), {}).status,
        200);
}

// Three requests for the same account page differ only in sender and header. The trusted proxy
// saying https gets Secure; the same proxy without the header does not; an untrusted sender
// claiming https does not. headers.at throws if a page comes back without set-cookie.
TEST_F(Web, SecureCookieOnlyWhenATrustedProxySaysHttps) {
    const std::string password = Place("ann@example.com", TwoPictures());
    const std::string page = AccountTarget("ann@example.com", password);
    const Answer proxied = Fetch("127.0.0.2", service.port(), page, {"X-Forwarded-Proto: https"});
    ASSERT_EQ(proxied.status, 200);
    EXPECT_NE(proxied.headers.at("set-cookie").find("; Secure"), std::string::npos);
    const Answer plain = Fetch("127.0.0.2", service.port(), page, {});
    EXPECT_EQ(plain.headers.at("set-cookie").find("Secure"), std::string::npos);
    const Answer forged = Fetch("127.0.0.1", service.port(), page, {"X-Forwarded-Proto: https"});
    ASSERT_EQ(forged.status, 200);
    EXPECT_EQ(forged.headers.at("set-cookie").find("Secure"), std::string::npos);
}

// The session opens the pictures of the pages opened in the browser, and nothing else.
TEST_F(Web, TheSessionOpensThePicturesOfItsPagesOnly) {
    // The three orders give four pictures. The indexes below take rows to list the first order's
    // two, then the other account's one, then the later order's one.
    const std::string first = Place("ann@example.com", TwoPictures());
    const std::string bob = Place("bob@example.com", {{"/tmp/bob.jpg", "4x6", "1", "BOB"}});
    const std::string second = Place("ann@example.com", {{"/tmp/later.jpg", "4x6", "1", "LATER"}});
    const std::vector<PictureRow> rows = PictureRows(data);
    ASSERT_EQ(rows.size(), 4u);

    auto page = Get(service.port(), AccountTarget("ann@example.com", first));
    ASSERT_TRUE(page);
    const std::string cookie = SessionCookieOf(*page);
    ASSERT_FALSE(cookie.empty());
    EXPECT_NE(page->headers.at("set-cookie").find("Max-Age=3600; HttpOnly; SameSite=Strict"),
              std::string::npos);
    // Requests one picture with the given Cookie header value and returns its status, or 0 when
    // nothing came back.
    auto picture = [&](std::int64_t id, const std::string& with) {
        auto answer =
            GetWith(service.port(), "/picture?id=" + std::to_string(id), {"Cookie: " + with});
        EXPECT_TRUE(answer);
        return answer ? answer->status : 0;
    };
    EXPECT_EQ(picture(rows[0].id, cookie), 200);
    EXPECT_EQ(picture(rows[2].id, cookie), 404);  // Bob's
    EXPECT_EQ(picture(rows[3].id, cookie), 404);  // Ann's, but not of this page's order
    // The second order's page in the same browser: both orders open with the one session.
    auto later =
        GetWith(service.port(), AccountTarget("ann@example.com", second), {"Cookie: " + cookie});
    ASSERT_TRUE(later);
    // Sending the cookie with the later order's page keeps the same session id rather than issuing
    // another, and adds that order's grant to it.
    EXPECT_EQ(SessionCookieOf(*later), cookie);
    // Now the later order's picture opens, and the first order's second picture still does, since
    // the session holds both grants.
    EXPECT_EQ(picture(rows[3].id, cookie), 200);
    EXPECT_EQ(picture(rows[1].id, cookie), 200);
    // No session, or one the service never gave: 403, and no picture.
    EXPECT_EQ(picture(rows[0].id, "glimmerprints_session=00000000000000000000000000000000"), 403);
    // The thumbnail route is gated the same way: without any cookie it answers 403.
    auto bare = Get(service.port(), "/thumbnail?id=" + std::to_string(rows[0].id));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, 403);
    // A wrong password in the query is not rescued by the session.
    auto wrong =
        GetWith(service.port(), PictureTarget("/picture", "ann@example.com", bob, rows[0].id),
                {"Cookie: " + cookie});
    // The query pairs this account's email with the other order's password. The picture is refused
    // with 403 even though the cookie alone would open rows[0].
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 403);
}

// Both icon paths must give the same SVG document. Headers are read with operator[], so a missing
// header yields an empty string and fails the check rather than throwing. The page's icon link is
// relative, and the content security policy must let images load from the service's own origin.
TEST_F(Web, TheIconIsServed) {
    for (const char* path : {"/favicon.ico", "/favicon.svg"}) {
        auto icon = Get(service.port(), path);
        ASSERT_TRUE(icon);
        EXPECT_EQ(icon->status, 200) << path;
        EXPECT_EQ(icon->headers["content-type"], "image/svg+xml") << path;
        EXPECT_EQ(icon->body.rfind("<svg ", 0), 0u) << path;
    }
    auto page = Get(service.port(), "/");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("<link rel=\"icon\" href=\"favicon.svg\" type=\"image/svg+xml\">"),
              std::string::npos);
    EXPECT_NE(page->headers["content-security-policy"].find("img-src 'self'"), std::string::npos);
}

// The header names a regional German tag first and English at lower weight, and the pages come
// back with lang set to de. The wrong-password page stays in German with 403 and does not show the
// domain of the email address given. The not-found page is German too.
TEST_F(Web, PagesInTheLanguageTheBrowserAsksFor) {
    const std::string password = Place("ann@example.com", TwoPictures());
    auto german = [&](const std::string& target) {
        auto answer = GetWith(service.port(), target, {"Accept-Language: de-CH, en;q=0.5"});
        EXPECT_TRUE(answer);
        return answer ? *answer : Answer{};
    };
    const Answer sign_in = german("/");
    EXPECT_EQ(sign_in.status, 200);
    EXPECT_NE(sign_in.body.find("<html lang=\"de\">"), std::string::npos);
    EXPECT_NE(sign_in.body.find("Meine Bestellungen zeigen"), std::string::npos);
    const Answer account = german(AccountTarget("ann@example.com", password));
    EXPECT_EQ(account.status, 200);
    EXPECT_NE(account.body.find("<h1>Ihre Bestellungen</h1>"), std::string::npos);
    // A wrong password: the sign-in form again, in German, still 403.
    const Answer wrong = german(AccountTarget("ann@example.com", password + "x"));
    EXPECT_EQ(wrong.status, 403);
    EXPECT_NE(wrong.body.find("E-Mail-Adresse oder Passwort falsch."), std::string::npos);
    EXPECT_EQ(wrong.body.find("example.com"), std::string::npos);
    const Answer missing = german("/nowhere");
    EXPECT_EQ(missing.status, 404);
    EXPECT_NE(missing.body.find("Seite nicht gefunden"), std::string::npos);
    // Without the header, English.
    auto english = Get(service.port(), "/");
    ASSERT_TRUE(english);
    EXPECT_NE(english->body.find("<html lang=\"en\">"), std::string::npos);
}

// A port nobody listens on just now.
int FreePort() {
    // Binds a loopback socket with port zero so the kernel picks a free port, reads it back with
    // getsockname and closes the socket. Returns -1 when bind or getsockname fails.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Debian's nginx, run as the current user from a folder of its own, with the service under
// the sub-path /prints/ as an operator would put it.
class SubPathNginx {
public:
    // Writes a configuration that keeps nginx in the foreground with one worker, so the spawned
    // process is the one to stop. It puts the pid, the logs and every temporary folder inside dir;
    // as root, workers also run as root. Requests under /prints/ go to the backend, and the
    // trailing slash on proxy_pass replaces the /prints/ prefix with /, so the service sees its
    // usual paths. The proxy appends the address it saw to X-Forwarded-For and always claims
    // https.
    SubPathNginx(const fs::path& dir, int backend) {
        port_ = FreePort();
        std::string conf = "worker_processes 1;\ndaemon off;\npid " + (dir / "nginx.pid").string() +
                           ";\nerror_log " + (dir / "error.log").string() + " info;\n";
        if (::geteuid() == 0) conf += "user root root;\n";
        conf += "events { worker_connections 64; }\nhttp {\n  access_log " +
                (dir / "access.log").string() + ";\n";
        for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            conf += std::string("  ") + temp + "_temp_path " + (dir / temp).string() + ";\n";
        conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port_) +
                ";\n    location /prints/ {\n      proxy_pass http://127.0.0.1:" +
                std::to_string(backend) +
                "/;\n      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
                "      proxy_set_header X-Forwarded-Proto https;\n    }\n  }\n}\n";
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before nginx reads it.
        std::ofstream(dir / "nginx.conf") << conf;
        // -p sets the prefix folder, -c the configuration and -e the startup error log, all inside
        // dir.
        const std::string program = "/usr/sbin/nginx";
        const std::vector<std::string> argv = {program,
                                               "-p",
                                               dir.string() + "/",
                                               "-c",
                                               (dir / "nginx.conf").string(),
                                               "-e",
                                               (dir / "error.log").string()};
        // posix_spawn takes a null-terminated array of char pointers. These point into argv, which
        // outlives the call.
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // If the spawn fails, pid_ is set back to -1 so the destructor does nothing, and ready_
        // stays false.
        if (::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
            return;
        }
        // Waits until nginx accepts a connection: up to 200 tries with 50 ms pauses, plus each
        // attempt's own timeout. If it never answers, ready_ stays false, but the process is still
        // stopped by the destructor.
        for (int tries = 0; tries < 200; ++tries) {
            const int fd = OpenConnection(port_, std::chrono::seconds(1));
            if (fd >= 0) {
                ::close(fd);
                ready_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // Sends SIGTERM and then waits, so the process is reaped before the object is gone.
    ~SubPathNginx() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // Not copyable, so only one object signals and waits for the spawned process.
    SubPathNginx(const SubPathNginx&) = delete;
    SubPathNginx& operator=(const SubPathNginx&) = delete;
    bool ready() const { return ready_; }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = -1;
    bool ready_ = false;
};

// The pages' relative links under a proxy's sub-path: the sign-in page, the account page it
// leads to and every thumbnail on it load, and the proxy's X-Forwarded-For names the client.
TEST(BehindNginx, TheServiceWorksUnderASubPath) {
    if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "needs nginx";
    TempDir temp;
    glimmer::ServiceConfig config = Config(temp.path() / "data");
    config.trusted_proxies = Ranges({"127.0.0.1"});
    config.login_failures = 3;
    RunningService service(config);
    auto order =
        PostOrder(service.port(),
                  BuildBody(OrderParts("ann@example.com",
                                       {{"/tmp/a.jpg", "4x6", "1", PhotoBytes(400, 300, ".jpg")},
                                        {"/tmp/b.jpg", "4x6", "2", "not a picture"}})));
    ASSERT_TRUE(order);
    ASSERT_EQ(order->status, 200);
    const std::string password = order->body;
    // The order is placed directly on the service's port before nginx starts; only the pages are
    // reached through nginx.
    fs::create_directories(temp.path() / "nginx");
    SubPathNginx nginx(temp.path() / "nginx", service.port());
    ASSERT_TRUE(nginx.ready()) << "nginx did not start";

    // The regex takes the form's action only if it does not start with a slash. The form then
    // submits relative to /prints/ and stays under the proxy's sub-path.
    const Answer sign_in = Fetch("127.0.0.1", nginx.port(), "/prints/", {});
    ASSERT_EQ(sign_in.status, 200) << sign_in.body;
    std::smatch form;
    ASSERT_TRUE(std::regex_search(sign_in.body, form,
                                  std::regex("<form method=\"get\" action=\"([^\"/][^\"]*)\">")));
    EXPECT_EQ(Fetch("127.0.0.1", nginx.port(), "/prints/favicon.svg", {}).status, 200);

    // %40 is the encoded @ of the email address.
    const std::string query = "?username=ann%40example.com&password=" + password;
    const Answer page = Fetch("127.0.0.1", nginx.port(), "/prints/" + form[1].str() + query, {});
    ASSERT_EQ(page.status, 200);
    const std::string set_cookie = page.headers.at("set-cookie");
    // Secure appears because nginx, a trusted peer, always sends X-Forwarded-Proto: https.
    EXPECT_NE(set_cookie.find("; Secure"), std::string::npos) << "nginx said https";
    // The Cookie line reuses only name=value, the part of Set-Cookie before the first ';'.
    const std::string cookie = "Cookie: " + set_cookie.substr(0, set_cookie.find(';'));
    // Thumbnail sources must be relative too. Each is fetched with /prints/ in front, as a browser
    // under the sub-path would.
    const std::regex thumbnail("<img src=\"(thumbnail\\?id=[0-9]+)\"");
    int loaded = 0;
    for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), thumbnail);
         it != std::sregex_iterator(); ++it) {
        const Answer image =
            Fetch("127.0.0.1", nginx.port(), "/prints/" + (*it)[1].str(), {cookie});
        EXPECT_EQ(image.status, 200) << (*it)[1];
        // Thumbnails are expected in page order: the real JPEG first, then the non-picture file
        // answered as SVG.
        EXPECT_EQ(image.headers.at("content-type"), loaded == 0 ? "image/jpeg" : "image/svg+xml");
        ++loaded;
    }
    EXPECT_EQ(loaded, 2);

    // The throttle holds the client nginx names, not nginx: 127.0.0.2 is held, 127.0.0.1 is
    // merely wrong.
    const std::string wrong = "/prints/glimmerprints.php?username=ann%40example.com&password=x";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Fetch("127.0.0.2", nginx.port(), wrong, {}).status, 403);
    EXPECT_EQ(Fetch("127.0.0.2", nginx.port(), wrong, {}).status, 429);
    EXPECT_EQ(Fetch("127.0.0.1", nginx.port(), wrong, {}).status, 403);
}

}  // namespace
