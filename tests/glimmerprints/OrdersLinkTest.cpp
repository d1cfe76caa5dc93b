// A link to all orders of an address by mail: the service mails a one-time link through a
// stand-in sendmail; the link shows every order of that address with each order's own
// credentials, once, for a limited time. The answer is the same whether or not the address has
// orders, requests are limited, and the form body is small and checked before it is read.

#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AccountPage.h"
#include "Endpoints.h"
#include "Harness.h"
#include "Hex.h"
#include "LinkTokens.h"
#include "Passwords.h"
#include "Query.h"
#include "Sha256.h"

namespace {

using namespace gptest;
using namespace std::chrono_literals;

const std::string kBase = "https://prints.example";
const std::string kUrlencoded = "application/x-www-form-urlencoded";

// Writes each message it is given to a file of its own in `dir` (mail.<pid>).
fs::path StandInSendmail(const fs::path& dir) {
    // The directory is created before anything else because `Mails()` lists it and the script
    // writes into it.
    fs::create_directories(dir);
    const fs::path script = dir / "sendmail";
    // The script copies its standard input to part.<pid> and then renames it to mail.<pid>, so a
    // reader that picks only "mail." names never reads a half-written message; `$$` keeps
    // concurrent invocations apart.
    std::ofstream(script) << "#!/bin/sh\ncat > '" << dir.string() << "/part.'$$ && mv '"
                          << dir.string() << "/part.'$$ '" << dir.string() << "/mail.'$$\n";
    // owner_all gives the owner read, write and execute, which the service needs in order to run
    // the script.
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

// `send` may write only part of the buffer, so this loops until every byte is out; MSG_NOSIGNAL
// turns a peer that already closed into a failed send instead of a SIGPIPE that would end the test
// process.
bool SendAll(int fd, const std::string& data) {
    std::size_t at = 0;
    while (at < data.size()) {
        const ssize_t sent = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        // Zero or an error stops sending and gives false; `Exchange` ignores the result, so an
        // answer the server sent early, such as a 413 before the body, is still read.
        if (sent <= 0) return false;
        at += static_cast<std::size_t>(sent);
    }
    return true;
}

// Sends `request` as it stands (from the loopback address `source` when given), stops sending
// when `half_close`, and reads the answer until the server closes.
std::optional<Answer> Exchange(int port, const std::string& request, const std::string& source = {},
                               bool half_close = false) {
    // A negative descriptor means no connection, which callers see as an empty optional.
    const int fd = OpenConnection(port, 20s, source);
    if (fd < 0) return std::nullopt;
    SendAll(fd, request);
    // Shutting down only the write side lets the server see end of input before the declared
    // length, while its answer can still be read.
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::string raw;
    char buffer[16384];
    // The loop reads until the server closes; EINTR retries, and zero or any other error ends the
    // answer.
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        raw.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    // The interim answer to Expect: 100-continue comes first.
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    // `rfind(interim, 0) == 0` is a prefix test, so only an interim answer at the very start is
    // dropped.
    if (raw.rfind(interim, 0) == 0) raw.erase(0, interim.size());
    return ParseAnswer(raw);
}

// POST /orders-link with `body`, as a browser sends a form.
std::string FormRequest(int port, const std::string& body,
                        const std::string& content_type = kUrlencoded,
                        std::optional<std::string> length_line = std::nullopt) {
    // An empty `length_line` leaves no length header at all; an empty `content_type` still sends a
    // Content-Type line, with an empty value.
    return "POST /orders-link HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: " + content_type + "\r\n" +
           length_line.value_or("Content-Length: " + std::to_string(body.size())) + "\r\n\r\n" +
           body;
}

std::string EmailForm(const std::string& email) {
    // Percent-encoding keeps characters such as '&', ',' or CR LF inside the email field's value
    // instead of letting them split the form.
    return "email=" + glimmer::PercentEncode(email);
}

// The token of the link in `mail`, or "" when it has none with the configured base.
std::string TokenIn(const std::string& mail) {
    const std::string start = kBase + "/orders?token=";
    const std::size_t at = mail.find(start);
    if (at == std::string::npos) return {};
    // Exactly 32 characters after the prefix are taken, whatever follows; a mail that ends sooner
    // gives a shorter string.
    return mail.substr(at + start.size(), 32);
}

// Every `attribute="..."` value on a page that starts with `prefix`, with &amp; undone.
std::vector<std::string> Addresses(const std::string& page, const std::string& attribute,
                                   const std::string& prefix) {
    std::vector<std::string> found;
    const std::string start = attribute + "=\"" + prefix;
    for (std::size_t at = page.find(start); at != std::string::npos;
         at = page.find(start, at + 1)) {
        // Skipping the attribute name, '=' and the opening quote (size + 2) puts `begin` on the
        // value, so the returned address keeps `prefix`.
        const std::size_t begin = at + attribute.size() + 2;
        // Without a closing quote, `find` gives npos and the value runs to the end of the page.
        std::string address = page.substr(begin, page.find('"', begin) - begin);
        for (std::size_t amp = address.find("&amp;"); amp != std::string::npos;
             amp = address.find("&amp;", amp + 1))
            address.replace(amp, 5, "&");
        found.push_back(address);
    }
    return found;
}

// Each test gets a fresh temporary directory and a running service that mails through the script;
// members initialise in declaration order, so `data` and `mail_dir` exist before `MailConfig()`
// reads them, and `config` before `service` uses it.
class MailLinks : public ::testing::Test {
protected:
    TempDir temp;
    fs::path data = temp.path() / "data";
    fs::path mail_dir = temp.path() / "mail";
    glimmer::ServiceConfig config = MailConfig();
    // `std::in_place` starts the service when the fixture is built; the optional lets `Restart`
    // destroy it and build another.
    std::optional<RunningService> service{std::in_place, config};

    glimmer::ServiceConfig MailConfig() {
        glimmer::ServiceConfig mail = Config(data);
        mail.sendmail = StandInSendmail(mail_dir);
        mail.public_url = kBase;
        return mail;
    }
    int port() const { return service->port(); }

    // Stops the service, which hands over every queued mail first, and starts it again.
    void Restart() {
        // The old service is destroyed before the new one is built, so only one service uses the
        // data directory at a time.
        service.reset();
        service.emplace(config);
    }

    std::vector<std::string> Mails() const {
        std::vector<std::string> mails;
        for (const auto& entry : fs::directory_iterator(mail_dir)) {
            // Only names starting with "mail." count, which skips the sendmail script and any
            // part.<pid> still being written.
            if (entry.path().filename().string().rfind("mail.", 0) == 0)
                mails.push_back(ReadFile(entry.path()));
        }
        return mails;
    }

    // Waits until `count` mails have arrived (at most 10 s) and gives them.
    std::vector<std::string> AwaitMails(std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Polls every 10 ms; at the deadline it returns whatever is there, possibly fewer than
        // `count`, so callers check the size themselves.
        while (Mails().size() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return Mails();
    }

    std::string Place(const std::string& email, const std::vector<Picture>& pictures) {
        // The order's answer body is returned and the tests use it as that order's password; a
        // failed exchange records a failure and yields "".
        auto answer = PostOrder(port(), BuildBody(OrderParts(email, pictures)));
        EXPECT_TRUE(answer);
        EXPECT_EQ(answer ? answer->status : 0, 200);
        return answer ? answer->body : std::string();
    }

    Answer Ask(const std::string& email, const std::string& source = {}) {
        auto answer = Exchange(port(), FormRequest(port(), EmailForm(email)), source);
        EXPECT_TRUE(answer) << email;
        return answer ? *answer : Answer{};
    }

    Answer Open(const std::string& target, const std::string& source = {}) {
        // An empty `source` uses the plain `Get`; otherwise the request comes from that loopback
        // address.
        auto answer = source.empty() ? Get(port(), target) : GetFrom(source, port(), target);
        EXPECT_TRUE(answer) << target;
        return answer ? *answer : Answer{};
    }

    // Asks for a link for `email` and gives the token of the mail that comes.
    std::string TokenFor(const std::string& email) {
        // Tokens already on disk are noted first, so the new mail is recognised by a token not in
        // `before`; this relies on every link having a distinct token.
        std::vector<std::string> before;
        for (const std::string& mail : Mails()) before.push_back(TokenIn(mail));
        EXPECT_EQ(Ask(email).status, 200);
        const std::vector<std::string> mails = AwaitMails(before.size() + 1);
        EXPECT_EQ(mails.size(), before.size() + 1);
        for (const std::string& mail : mails) {
            const std::string token = TokenIn(mail);
            if (std::find(before.begin(), before.end(), token) == before.end()) return token;
        }
        // Reached only when no new mail carried a new token, and then the caller's emptiness check
        // fails.
        return {};
    }
};

TEST_F(MailLinks, TheLinkShowsEveryOrderOfTheAddressOnceWithEachOrdersOwnCredentials) {
    // The two orders of ann use addresses that differ only in letter case, and both must appear on
    // one page; bob's order must not.
    const std::vector<Picture> first = TwoPictures();
    const std::vector<Picture> second = {{"/tmp/ann-garden.jpg", "5x7", "3", JpegBytes(3100, 5)}};
    const std::string first_password = Place("ann@example.com", first);
    const std::string second_password = Place("Ann@Example.com", second);
    // Distinct passwords are needed so the checks on `own[0]` and `own[1]` can tell the orders
    // apart.
    ASSERT_NE(first_password, second_password);
    Place("bob@example.com", {{"/tmp/bob-secret.jpg", "4x6", "1", JpegBytes(900, 6)}});

    // Asked in another letter case; the request's Host is 127.0.0.1, the link's base is the
    // configured one, and the mail goes to the stored address.
    const Answer sent = Ask("ANN@EXAMPLE.COM");
    EXPECT_EQ(sent.status, 200);
    EXPECT_EQ(sent.body, glimmer::RenderLinkSentPage());
    const std::vector<std::string> mails = AwaitMails(1);
    ASSERT_EQ(mails.size(), 1u);
    // Prepending "\n" lets a To: header on the mail's very first line match the same pattern.
    EXPECT_NE(("\n" + mails[0]).find("\nTo: ann@example.com\n"), std::string::npos) << mails[0];
    const std::string token = TokenIn(mails[0]);
    // A token that parses back to itself has the well-formed link-token shape.
    ASSERT_EQ(glimmer::ParseLinkToken(token), token) << mails[0];
    EXPECT_EQ(mails[0].find("127.0.0.1"), std::string::npos);
    // The database keeps the token's hash, not the token.
    EXPECT_EQ(QueryNumber(
                  data, "SELECT COUNT(*) FROM order_links WHERE token_hash = x'" +
                            glimmer::Hex(glimmer::LinkTokenHash(token)) + "' AND expires > '" +
                            glimmer::LinkTimeText(std::chrono::system_clock::now() + 29min) + "'"),
              1);
    // Scanning the raw database file shows the token's text is stored nowhere in it.
    EXPECT_EQ(ReadFile(data / "glimmerprints.db").find(token), std::string::npos);

    // A HEAD (a mail scanner's) leaves the link unused.
    auto head = Exchange(port(), "HEAD /orders?token=" + token +
                                     " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "");

    const Answer page = Open("/orders?token=" + token);
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.headers.at("cache-control"), "no-store");
    EXPECT_EQ(page.headers.at("referrer-policy"), "no-referrer");
    EXPECT_EQ(page.headers.at("x-content-type-options"), "nosniff");
    EXPECT_NE(page.headers.at("content-security-policy").find("default-src 'none'"),
              std::string::npos);
    // Two sections, one for each of ann's orders, despite the different letter case of their
    // addresses.
    EXPECT_EQ(CountOf(page.body, "<section class=\"order\">"), 2u);
    for (const char* name : {">PV0001.jpg<", ">beach.png<", ">ann-garden.jpg<"})
        EXPECT_NE(page.body.find(name), std::string::npos) << name;
    EXPECT_EQ(page.body.find("bob"), std::string::npos);

    // Each order's own link carries that order's credentials and keeps working.
    const std::vector<std::string> own = Addresses(page.body, "href", "glimmerprints.php?");
    ASSERT_EQ(own.size(), 2u);
    // The later order comes first on the page, so `own[0]` carries the second password.
    EXPECT_EQ(glimmer::QueryValue(own[0], "password"), second_password);
    EXPECT_EQ(glimmer::QueryValue(own[1], "password"), first_password);
    for (const std::string& link : own) EXPECT_EQ(Open("/" + link).status, 200) << link;

    // Every picture behind its link by id alone, opened by the page's session.
    const std::string cookie = page.headers.at("set-cookie");
    EXPECT_NE(cookie.find("; HttpOnly; SameSite=Strict"), std::string::npos) << cookie;
    EXPECT_EQ(cookie.find("Secure"), std::string::npos) << cookie;
    const std::vector<PictureRow> rows = PictureRows(data);
    const std::vector<std::string> links = Addresses(page.body, "href", "picture?");
    ASSERT_EQ(links.size(), 3u);
    for (const std::string& link : links) {
        EXPECT_EQ(glimmer::QueryValue(link, "password"), std::nullopt) << link;
        // A link without an id turns into 0, which matches no row, so the assertion below fails
        // for it.
        const std::int64_t id = std::stoll(glimmer::QueryValue(link, "id").value_or("0"));
        const auto row = std::find_if(rows.begin(), rows.end(),
                                      [id](const PictureRow& r) { return r.id == id; });
        ASSERT_NE(row, rows.end()) << link;
        // `Follow` is given the page's answer, so the request goes out with the session that page
        // set.
        const auto picture = Follow(port(), page, link);
        ASSERT_TRUE(picture) << link;
        EXPECT_EQ(picture->status, 200) << link;
        EXPECT_EQ(picture->body, ReadFile(row->file)) << link;
        // Without the session the address alone opens nothing.
        EXPECT_EQ(Open("/" + link).status, 403) << link;
    }
    EXPECT_EQ(Addresses(page.body, "src", "thumbnail?").size(), 3u);
    for (const std::string& thumbnail : Addresses(page.body, "src", "thumbnail?")) {
        const auto answer = Follow(port(), page, thumbnail);
        ASSERT_TRUE(answer) << thumbnail;
        EXPECT_EQ(answer->status, 200) << thumbnail;
    }

    // Once only.
    const Answer again = Open("/orders?token=" + token);
    EXPECT_EQ(again.status, 410);
    EXPECT_EQ(again.body, glimmer::RenderLinkExpiredPage());
    EXPECT_EQ(again.headers.at("cache-control"), "no-store");
}

TEST_F(MailLinks, AnAddressWithoutOrdersGetsTheSamePageAndNoMail) {
    Place("ann@example.com", TwoPictures());
    // Both answers must be identical, so the response does not reveal whether an address has
    // orders.
    const Answer none = Ask("nobody@example.com");
    const Answer ann = Ask("ann@example.com");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(ann.status, 200);
    EXPECT_EQ(none.body, ann.body);
    Restart();  // hands over every queued mail
    const std::vector<std::string> mails = Mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(("\n" + mails[0]).find("\nTo: ann@example.com\n"), std::string::npos);
    // Only the address with orders got a link row.
    EXPECT_EQ(CountRows(data, "order_links"), 1);
}

TEST_F(MailLinks, ALinkOpensOnceWhenUsedAtTheSameMoment) {
    Place("ann@example.com", TwoPictures());
    const std::string token = TokenFor("ann@example.com");
    ASSERT_FALSE(token.empty());
    std::atomic<int> shown{0};
    std::atomic<int> gone{0};
    std::vector<std::thread> clients;
    // Eight clients open the same token at once; exactly one must see the page and all other seven
    // the expired page.
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&] {
            auto answer = Get(port(), "/orders?token=" + token);
            if (answer && answer->status == 200) ++shown;
            // A failed exchange or any other status counts toward neither total, which makes the
            // checks below fail.
            if (answer && answer->status == 410) ++gone;
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(gone, 7);
}

TEST_F(MailLinks, AnExpiredLinkIsGoneAndMakingALinkPurgesSpentOnes) {
    Place("ann@example.com", TwoPictures());
    const std::string expired = TokenFor("ann@example.com");
    const std::string used = TokenFor("ann@example.com");
    ASSERT_FALSE(expired.empty());
    ASSERT_FALSE(used.empty());
    // Setting `expires` one second in the past makes that link expired without waiting.
    ExecuteSql(data, "UPDATE order_links SET expires = '" +
                         glimmer::LinkTimeText(std::chrono::system_clock::now() - 1s) +
                         "' WHERE token_hash = x'" + glimmer::Hex(glimmer::LinkTokenHash(expired)) +
                         "'");
    EXPECT_EQ(Open("/orders?token=" + expired).status, 410);
    EXPECT_EQ(Open("/orders?token=" + used).status, 200);
    // Both the expired and the used link stay stored until a new link is made.
    EXPECT_EQ(CountRows(data, "order_links"), 2);

    const std::string fresh = TokenFor("ann@example.com");
    ASSERT_FALSE(fresh.empty());
    // Making the fresh link removed both spent rows, leaving only the new one.
    EXPECT_EQ(CountRows(data, "order_links"), 1);  // the expired and the used one went
    EXPECT_EQ(Open("/orders?token=" + fresh).status, 200);
}

// Anything but a live token: 410, counted like a wrong password, so that tokens cannot be
// guessed fast; another client is not held off.
TEST(MailLinksThrottle, WrongTokensCountAsWrongGuesses) {
    TempDir temp;
    glimmer::ServiceConfig config = Config(temp.path() / "data");
    config.sendmail = StandInSendmail(temp.path() / "mail");
    config.public_url = kBase;
    // Six failures are allowed, and the six targets below are each counted as a failure for this
    // client.
    config.login_failures = 6;
    RunningService service(config);
    auto order = PostOrder(service.port(), BuildBody(OrderParts("ann@example.com", TwoPictures())));
    ASSERT_TRUE(order);
    ASSERT_EQ(order->status, 200);
    const std::string unknown = glimmer::NewLinkToken();
    // An unknown token, one a character short, one a character long, 32 'A's, an empty token and
    // no token at all must all look the same.
    const std::string targets[] = {
        "/orders?token=" + unknown,
        "/orders?token=" + unknown.substr(0, 31),
        "/orders?token=" + unknown + "0",
        "/orders?token=" + std::string(32, 'A'),
        "/orders?token=",
        "/orders",
    };
    for (const std::string& target : targets) {
        auto answer = Get(service.port(), target);
        ASSERT_TRUE(answer) << target;
        EXPECT_EQ(answer->status, 410) << target;
        EXPECT_EQ(answer->body, glimmer::RenderLinkExpiredPage()) << target;
    }
    // A real link now waits too, as a right password does.
    auto asked =
        Exchange(service.port(), FormRequest(service.port(), EmailForm("ann@example.com")));
    ASSERT_TRUE(asked);
    ASSERT_EQ(asked->status, 200);
    std::string token;
    // Polls the mail directory up to 1000 times at 10 ms intervals, about 10 s, for the link's
    // mail.
    for (int i = 0; i < 1000 && token.empty(); ++i) {
        for (const auto& entry : fs::directory_iterator(temp.path() / "mail")) {
            if (entry.path().filename().string().rfind("mail.", 0) == 0)
                token = TokenIn(ReadFile(entry.path()));
        }
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(token.empty());
    auto held = Get(service.port(), "/orders?token=" + token);
    ASSERT_TRUE(held);
    // After six wrong tokens the same client must wait even with a live token, and is told how
    // many seconds.
    EXPECT_EQ(held->status, 429);
    ASSERT_TRUE(held->headers.count("retry-after"));
    EXPECT_GT(std::stoi(held->headers.at("retry-after")), 0);
    // A second loopback address is not held, and its 200 also shows the link was not used up by
    // the held request.
    auto other = GetFrom("127.0.0.2", service.port(), "/orders?token=" + token);
    ASSERT_TRUE(other) << "no connection from 127.0.0.2";
    EXPECT_EQ(other->status, 200);
}

TEST_F(MailLinks, RequestsAreLimitedPerAddressAndPerClient) {
    Place("ann@example.com", TwoPictures());
    // Per address, in any letter case, from any client; with or without orders alike.
    for (const std::string address : {"ann@example.com", "nobody@example.com"}) {
        // Three requests per address pass, from 127.0.0.3.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(Ask(address, "127.0.0.3").status, 200) << i;
        std::string upper = address;
        // Upper-casing the address checks that the limit is kept per address regardless of letter
        // case.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (const char* source : {"127.0.0.3", "127.0.0.4"}) {
            // The fourth request is held from the same client and from a new one alike, so the
            // limit is per address and not per client.
            const Answer held = Ask(upper, source);
            EXPECT_EQ(held.status, 429) << address << " from " << source;
            ASSERT_TRUE(held.headers.count("retry-after"));
            const int seconds = std::stoi(held.headers.at("retry-after"));
            // A retry-after between 3590 and 3600 seconds shows a window that started within the
            // last ten seconds.
            EXPECT_GE(seconds, 3590);
            EXPECT_LE(seconds, 3600);
            EXPECT_EQ(held.body, "too many requests for a link; try again later\n");
        }
    }
    // Per client: 127.0.0.3 has made 6 requests that passed; four more pass, then it waits,
    // whatever the address; another client does not.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Ask("carol" + std::to_string(i) + "@example.com", "127.0.0.3").status, 200);
    }
    const Answer held = Ask("erin@example.com", "127.0.0.3");
    EXPECT_EQ(held.status, 429);
    EXPECT_TRUE(held.headers.count("retry-after"));
    // The same address from another client passes, so the hold came from the per-client limit.
    EXPECT_EQ(Ask("erin@example.com", "127.0.0.5").status, 200);
}

TEST_F(MailLinks, TheFormBodyIsSmallAndAnnounced) {
    // Each accepted form names another address, so that no limit per address is reached.
    const std::string good = EmailForm("ann@example.com");
    // Padded to exactly the limit with a field the service ignores.
    std::string full = EmailForm("ann3@example.com") + "&pad=";
    // The padding fills the form to exactly kMaxFormBytes bytes, e.g. a 30-byte start gets
    // kMaxFormBytes − 30 'x's.
    full += std::string(glimmer::kMaxFormBytes - full.size(), 'x');
    struct Case {
        const char* what;
        std::string request;
        int status;
    } cases[] = {
        {"a form", FormRequest(port(), good), 200},
        {"a charset parameter",
         FormRequest(port(), EmailForm("ann2@example.com"),
                     "Application/X-WWW-Form-Urlencoded; charset=UTF-8"),
         200},
        {"exactly the limit", FormRequest(port(), full), 200},
        {"no length", FormRequest(port(), "", kUrlencoded, ""), 411},
        {"chunked",
         FormRequest(port(), "", kUrlencoded, "Transfer-Encoding: chunked") +
             "5\r\nemail\r\n0\r\n\r\n",
         411},
        {"over the limit", FormRequest(port(), "", kUrlencoded, "Content-Length: 1025"), 413},
        {"a huge length", FormRequest(port(), "", kUrlencoded, "Content-Length: 99999999999"), 413},
        {"plain text", FormRequest(port(), good, "text/plain"), 415},
        {"multipart", FormRequest(port(), good, gptest::kFormType), 415},
        {"no type", FormRequest(port(), good, ""), 415},
        {"empty", FormRequest(port(), ""), 400},
        {"no email field", FormRequest(port(), "mail=ann%40example.com"), 400},
        {"not an address", FormRequest(port(), EmailForm("ann.example.com")), 400},
        {"a second recipient", FormRequest(port(), EmailForm("ann@example.com, eve@example.com")),
         400},
        {"a header line", FormRequest(port(), EmailForm("ann@example.com\r\nBcc: eve@x.com")), 400},
        {"with Expect: 100-continue",
         FormRequest(port(), "", kUrlencoded,
                     "Content-Length: " + std::to_string(EmailForm("ann4@example.com").size()) +
                         "\r\nExpect: 100-continue") +
             EmailForm("ann4@example.com"),
         200},
    };
    for (const Case& c : cases) {
        auto answer = Exchange(port(), c.request, "127.0.0." + std::to_string(10 + (&c - cases)));
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(answer->status, c.status) << c.what << "\n" << answer->body;
        // Every accepted case must give the same link-sent page as a plain form.
        if (c.status == 200) {
            EXPECT_EQ(answer->body, glimmer::RenderLinkSentPage()) << c.what;
        }
    }
    // A body that ends before its length: 400.
    auto cut = Exchange(port(), FormRequest(port(), "email=ann", kUrlencoded, "Content-Length: 40"),
                        {}, true);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->status, 400);
}

// A form that stalls before its length gets 400 after --read-timeout, not a held connection.
TEST(MailLinksForm, AStalledFormGets400AfterTheReadTimeout) {
    TempDir temp;
    glimmer::ServiceConfig config = Config(temp.path() / "data");
    config.sendmail = StandInSendmail(temp.path() / "mail");
    // With a 500 ms read timeout, the stalled body below must be answered in at least 450 ms and
    // well under 5 s.
    config.read_timeout = 500ms;
    RunningService service(config);
    const auto start = std::chrono::steady_clock::now();
    // Here the write side stays open, so only the server's read timeout can end the wait for the
    // remaining bytes.
    auto stalled = Exchange(service.port(), FormRequest(service.port(), "email=ann", kUrlencoded,
                                                        "Content-Length: 40"));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(stalled);
    EXPECT_EQ(stalled->status, 400);
    EXPECT_EQ(stalled->body, "incomplete body\n");
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 5s);
}

TEST(MailLinksOff, WithoutSendmailThereAreNoLinks) {
    // The same checks run without and with a sendmail program.
    for (const bool on : {false, true}) {
        TempDir temp;
        glimmer::ServiceConfig config = Config(temp.path() / "data");
        if (on) config.sendmail = StandInSendmail(temp.path() / "mail");
        RunningService service(config);
        auto sign_in = Get(service.port(), "/");
        ASSERT_TRUE(sign_in);
        EXPECT_EQ(sign_in->status, 200);
        EXPECT_EQ(sign_in->body, glimmer::RenderSignInPage(on));
        // The sign-in page offers the link form only when sendmail is set, and says "not offered"
        // otherwise.
        EXPECT_EQ(sign_in->body.find("action=\"orders-link\"") != std::string::npos, on);
        EXPECT_EQ(sign_in->body.find("not offered") != std::string::npos, !on);

        auto asked =
            Exchange(service.port(), FormRequest(service.port(), EmailForm("ann@example.com")));
        ASSERT_TRUE(asked);
        // Without sendmail both link endpoints answer 404; with it, an unknown token gives the
        // expired answer, 410.
        EXPECT_EQ(asked->status, on ? 200 : 404);
        auto opened = Get(service.port(), "/orders?token=" + glimmer::NewLinkToken());
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->status, on ? 410 : 404);
    }
}

// A database of the version before links: the table comes at start, and the link shows its
// order, whose password nobody was told, with that password.
TEST(MailLinksUpgrade, ALinkShowsTheOrdersOfAnUpgradedDatabase) {
    TempDir temp;
    const fs::path data = temp.path() / "data";
    // The picture file sits where the stored order's directory and picture name point.
    fs::create_directories(data / "pictures" / "old0000000000000");
    std::ofstream(data / "pictures" / "old0000000000000" / "000001") << "old picture";
    // The old schema plus one account, one order and one picture reproduce a database from before
    // link support.
    ExecuteSql(data,
               ReadFile(fs::path(PV_GLIMMERPRINTS_DATA_DIR) / "schema-before-digests.sql") +
                   "INSERT INTO accounts VALUES (1, 'ann@example.com', '2026-01-01 10:00:00');"
                   "INSERT INTO orders VALUES (1, 1, 'ann@example.com', '2026-01-01 "
                   "10:00:00', 'old0000000000000');"
                   "INSERT INTO pictures VALUES (1, 1, 1, '4x6', 2, '/tmp/old.jpg', 11, "
                   "'000001');");
    glimmer::ServiceConfig config = Config(data);
    config.sendmail = StandInSendmail(temp.path() / "mail");
    // The trailing '/' must not double the slash in the link, since `TokenIn` looks for `kBase +
    // "/orders?token="`.
    config.public_url = kBase + "/";
    std::string mail;
    {
        RunningService service(config);
        // The link table exists right after start and is still empty.
        EXPECT_EQ(CountRows(data, "order_links"), 0);
        auto asked =
            Exchange(service.port(), FormRequest(service.port(), EmailForm("ann@example.com")));
        ASSERT_TRUE(asked);
        EXPECT_EQ(asked->status, 200);
    }
    for (const auto& entry : fs::directory_iterator(temp.path() / "mail")) {
        if (entry.path().filename().string().rfind("mail.", 0) == 0) mail = ReadFile(entry.path());
    }
    const std::string token = TokenIn(mail);  // the base's trailing '/' is dropped
    ASSERT_FALSE(token.empty()) << mail;
    // A new service on the same data opens the link, showing the stored hash and the upgraded
    // tables outlive a restart.
    RunningService service(config);
    auto page = Get(service.port(), "/orders?token=" + token);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    const std::vector<std::string> links = Addresses(page->body, "href", "picture?");
    ASSERT_EQ(links.size(), 1u);
    auto picture = Follow(service.port(), *page, links[0]);
    ASSERT_TRUE(picture);
    // The old picture is reached through the new page, and the database still passes SQLite's
    // integrity check.
    EXPECT_EQ(picture->body, "old picture");
    EXPECT_EQ(IntegrityCheck(data), "ok");
}

}  // namespace
