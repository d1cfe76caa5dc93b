// The order over TLS through nginx with the repository's configuration
// (packaging/nginx/glimmerprints.conf) in front of a scripted service on 127.0.0.1, with
// certificates made by openssl and trusted through SSL_CERT_FILE. A good certificate carries
// the order byte for byte and an https account address; a certificate for another name, an
// expired one and one from an unknown authority each end with a box naming the problem and
// keep every file. Skipped without nginx or openssl. Each case adds a row to
// $PV_RELIABILITY_TABLE when set.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"
#include "Program.h"
#include "Table.h"
#include "dialog/PrintServiceDlg.h"
#include "platform/ErrorText.h"
#include "submit/Upload.h"
#include "support/BreakingLink.h"
#include "support/ExportedOrder.h"
#include "support/RawHttpServer.h"
#include "support/RecordingWindow.h"
#include "support/TestTls.h"

// posix_spawn below hands this environment to nginx unchanged.
extern char** environ;

namespace {

using Connection = CRawHttpServer::CConnection;

// A port of 127.0.0.1 that was free a moment ago.
uint16_t FreePort() {
    // Binding to port 0 makes the system pick a free port, which getsockname reads back. The
    // socket is then closed, so another process may take the port before nginx binds it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Used to poll until nginx has bound every site; a refused connect gives false.
bool Accepts(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return connected;
}

// The shipped server block made to listen on 127.0.0.1:`port` with `files`, in front of
// 127.0.0.1:`backend`. `changed` counts the directives replaced: listen, both certificate
// lines and proxy_pass.
std::string SiteFrom(const std::string& shipped, uint16_t port, const CertificateFiles& files,
                     uint16_t backend, int& changed) {
    std::istringstream lines(shipped);
    std::string site;
    std::string line;
    bool listening = false;
    changed = 0;
    while (std::getline(lines, line)) {
        // The directive is the line without its leading spaces, and a line of nothing but spaces
        // becomes empty. Only spaces are stripped.
        const std::string directive = line.substr(line.find_first_not_of(' ') == std::string::npos
                                                      ? line.size()
                                                      : line.find_first_not_of(' '));
        // rfind at position 0 matches only at the start of the line. The trailing space in each
        // name keeps "ssl_certificate " from matching an ssl_certificate_key line.
        auto is = [&](const char* name) { return directive.rfind(name, 0) == 0; };
        if (is("listen ")) {
            // Later listen lines are dropped and not counted, so a block listening on two
            // addresses still gives 4 with a single address.
            if (listening) continue;  // one address here, IPv4 loopback
            listening = true;
            line = "listen 127.0.0.1:" + std::to_string(port) + " ssl;";
        } else if (is("ssl_certificate ")) {
            line = "ssl_certificate " + files.certificate + ";";
        } else if (is("ssl_certificate_key ")) {
            line = "ssl_certificate_key " + files.key + ";";
        } else if (is("proxy_pass ")) {
            line = "proxy_pass http://127.0.0.1:" + std::to_string(backend) + ";";
        } else {
            site += line + "\n";
            continue;
        }
        // Example: a block with two listen lines, both certificate lines and one proxy_pass counts
        // 4.
        ++changed;
        site += line + "\n";
    }
    return site;
}

// nginx, run as the current user from a folder of its own, with one server block of the
// shipped configuration per certificate, each on a port of its own.
class CNginx {
public:
    CNginx(const std::string& program, const std::vector<CertificateFiles>& sites,
           uint16_t backend) {
        const std::string shipped = ReadFile(PV_NGINX_CONFIG);
        // nginx runs with one worker in the foreground, and its pid file and logs live in the
        // private folder, so the test writes nothing outside it.
        std::string conf = "worker_processes 1;\ndaemon off;\npid " + m_dir / "nginx.pid" +
                           ";\nerror_log " + m_dir / "error.log" + " info;\n";
        // As root nginx would hand its workers to another user, who cannot enter this folder.
        if (::geteuid() == 0) conf += "user root root;\n";
        conf += "events { worker_connections 64; }\nhttp {\n  access_log " + m_dir / "access.log" +
                ";\n";
        // Every temporary body and proxy path is placed in the private folder as well, instead of
        // nginx's default locations.
        for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            conf += std::string("  ") + temp + "_temp_path " + m_dir / temp + ";\n";
        for (std::size_t i = 0; i < sites.size(); ++i) {
            // Ports are recorded in site order, so Port(i) belongs to sites[i].
            m_ports.push_back(FreePort());
            int changed = 0;
            const std::string site = SiteFrom(shipped, m_ports.back(), sites[i], backend, changed);
            // Any count other than 4 means the shipped block lacks one of the directives or
            // repeats a counted one, for example a second proxy_pass. Construction then stops with
            // failure set, and nginx is never started.
            if (changed != 4) {
                failure =
                    "the shipped configuration lacks listen, ssl_certificate, "
                    "ssl_certificate_key or proxy_pass";
                return;
            }
            const std::string file = m_dir / ("site" + std::to_string(i) + ".conf");
            WriteFile(file, site);
            conf += "  include " + file + ";\n";
        }
        conf += "}\n";
        WriteFile(m_dir / "nginx.conf", conf);

        // -p sets the prefix for relative paths. -e sends errors to the private log even before
        // the configuration is read, so the failure text below can include them.
        const std::vector<std::string> argv = {program,
                                               "-p",
                                               m_dir.path() + "/",
                                               "-c",
                                               m_dir / "nginx.conf",
                                               "-e",
                                               m_dir / "error.log"};
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // posix_spawn does not search PATH, so program must be a path that runs as given.
        if (::posix_spawn(&m_pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
            m_pid = -1;
            failure = "nginx could not be started";
            return;
        }
        // Polls up to 200 times with 50 ms pauses, about 10 s, until every site's port accepts. If
        // nginx exits in the meantime it is reaped and the wait ends early.
        for (int tries = 0; tries < 200; ++tries) {
            bool ready = true;
            for (uint16_t port : m_ports) ready = ready && Accepts(port);
            if (ready) return;
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Reached on a time-out or an early exit; the error log gives nginx's reason.
        failure = "nginx did not start listening:\n" + ReadFile(m_dir / "error.log");
    }
    ~CNginx() {
        // Nothing to stop when spawning failed, nginx already exited, or construction returned
        // before spawning.
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    CNginx(const CNginx&) = delete;
    CNginx& operator=(const CNginx&) = delete;

    // at() throws for a site index past the configured ones.
    uint16_t Port(std::size_t site) const { return m_ports.at(site); }
    // The constructor reports failures here instead of throwing, so each user must check this
    // field before relying on the ports.
    std::string failure;  // empty when it runs

private:
    CTempDir m_dir;
    std::vector<uint16_t> m_ports;
    pid_t m_pid = -1;
};

// A complete response with Content-Length, so the proxy and the tool know where the body ends. Its
// body reappears as the password in the account address the tool builds.
std::string Answer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The order matches the certificate list given to CNginx, so a Site value is also the site index
// passed to Port.
enum Site { kGood, kWrongName, kExpired, kUnknownAuthority };

class TlsOrderTest : public ::testing::Test {
protected:
    // One certificate set, one scripted service and one nginx with four sites are shared by every
    // test in the suite. A missing program sets skipped instead of failing, and SetUp then skips
    // each test.
    static void SetUpTestSuite() {
        const std::string nginx = FindProgram("nginx");
        const std::string openssl = FindProgram("openssl");
        if (nginx.empty() || openssl.empty()) {
            skipped = "needs nginx and openssl";
            return;
        }
        certificates = std::make_unique<CTestCertificates>(openssl);
        service = std::make_unique<CRawHttpServer>([](Connection& c) {
            // Every complete request gets the same answer and then the connection closes.
            if (c.ReadRequest()) c.Send(Answer("pw-tls"));
            c.Close();
        });
        front =
            std::make_unique<CNginx>(nginx,
                                     std::vector<CertificateFiles>{
                                         certificates->Good(), certificates->WrongName(),
                                         certificates->Expired(), certificates->UnknownAuthority()},
                                     service->Port());
    }
    static void TearDownTestSuite() {
        // Torn down in reverse order of creation: nginx stops before the service it proxies to,
        // and the certificate files it reads are removed last.
        front.reset();
        service.reset();
        certificates.reset();
    }
    void SetUp() override {
        if (!skipped.empty()) GTEST_SKIP() << skipped;
        // A start failure of nginx fails each test, with its reason.
        ASSERT_EQ(front->failure, "");
        // The tool trusts the test authority only while a test runs; CScopedEnv restores the
        // variable when trust is released after the test.
        trust =
            std::make_unique<CScopedEnv>("SSL_CERT_FILE", certificates->AuthorityFile().c_str());
        // Requests accumulate across the shared service, so each test remembers how many came
        // before it and looks only at later ones.
        requestsBefore = service->Requests().size();
    }

    // The settings' value for the site: https, the name the certificates are made for.
    static std::string Service(Site site) {
        return "https://localhost:" + std::to_string(front->Port(site));
    }
    // Requests that reached the service during this test.
    std::vector<std::string> NewRequests() const {
        const auto all = service->Requests();
        // Requests that came before SetUp are skipped.
        return std::vector<std::string>(all.begin() + static_cast<long>(requestsBefore), all.end());
    }

    static std::string skipped;
    static std::unique_ptr<CTestCertificates> certificates;
    static std::unique_ptr<CRawHttpServer> service;
    static std::unique_ptr<CNginx> front;
    std::unique_ptr<CScopedEnv> trust;
    std::size_t requestsBefore = 0;
};

std::string TlsOrderTest::skipped;
std::unique_ptr<CTestCertificates> TlsOrderTest::certificates;
std::unique_ptr<CRawHttpServer> TlsOrderTest::service;
std::unique_ptr<CNginx> TlsOrderTest::front;

TEST_F(TlsOrderTest, ShippedConfigurationKeepsUploadsWhole) {
    // Checks the shipped text itself, because the running sites replace its listen and proxy_pass
    // lines. The expected lines cover large unbuffered bodies, a long read time-out, and
    // forwarding the client's address and scheme.
    const std::string shipped = ReadFile(PV_NGINX_CONFIG);
    for (const char* line : {"client_max_body_size 8g;", "proxy_request_buffering off;",
                             "proxy_buffering off;", "proxy_read_timeout 300s;",
                             "proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;",
                             "proxy_set_header X-Forwarded-Proto $scheme;",
                             "proxy_pass http://127.0.0.1:8080;", "listen 443 ssl;"})
        EXPECT_NE(shipped.find(line), std::string::npos) << line;
}

TEST_F(TlsOrderTest, GoodCertificateCarriesTheBodyByteForByteAndGivesAnHttpsAddress) {
    CTempDir dir;
    const UploadRequest upload{ServiceAddressOf(Service(kGood).c_str()),
                               (dir / "order.txt").c_str(),
                               "Ann.Lee@example.com",
                               {5000, 5000, 5000},
                               {},
                               {},
                               {},
                               {}};
    std::string body;
    // 300000 bytes from a formula that runs through every byte value, so any change, cut or
    // re-encoding shows in the comparison below.
    for (int i = 0; i < 300000; ++i) body += static_cast<char>((i * 131 + i / 256) & 0xff);
    WriteFile(upload.bodyFile.str(), body);

    CRecordingWindow window;
    RequestContext context{&window, 0, 0, {}};
    CString accountUrl;
    try {
        accountUrl = PostBodyFile(upload, context, CMessages(LANG_ENGLISH));
    } catch (const CErrorText& e) {
        FAIL() << e.Text().str();
    }
    const auto requests = NewRequests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& request = requests[0];
    // The head ends at the first blank line, and everything after it must equal the body exactly.
    const std::size_t headEnd = request.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_TRUE(request.substr(headEnd + 4) == body) << "the body changed on the way";
    // Keeps the head's last CRLF, so every header, the last included, can be found as "\r\nName:
    // value\r\n".
    const std::string head = request.substr(0, headEnd + 2);
    EXPECT_EQ(head.rfind("POST /pvp.php HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nHost: localhost:" + std::to_string(front->Port(kGood)) + "\r\n"),
              std::string::npos)
        << head;
    // nginx adds these headers; the backend sees the https scheme and the loopback client address.
    EXPECT_NE(head.find("\r\nX-Forwarded-Proto: https\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nX-Forwarded-For: 127.0.0.1\r\n"), std::string::npos) << head;
    // The account address keeps the https scheme and port of the service setting, with the
    // scripted answer as the password.
    EXPECT_EQ(accountUrl.str(),
              Service(kGood) + "/glimmerprints.php?username=Ann.Lee@example.com&password=pw-tls");
    // Both progress counters end at the full body size.
    EXPECT_EQ(context.ullBytesSent, body.size());
    EXPECT_EQ(context.ullBytesTotal, body.size());
    // The body file remains after the upload.
    EXPECT_TRUE(Exists(upload.bodyFile.str()));
}

// Picture i of three: 4000 * i bytes of a pattern of its own.
std::vector<std::string> PictureBytes() {
    // Sizes 4000, 8000 and 12000 bytes. Adding i makes each picture's pattern its own, so each can
    // be found in the request separately.
    std::vector<std::string> pictures;
    for (int i = 1; i <= 3; ++i) {
        std::string bytes;
        for (int k = 0; k < 4000 * i; ++k) bytes += static_cast<char>((k * 5 + i) & 0xff);
        pictures.push_back(bytes);
    }
    return pictures;
}

TEST_F(TlsOrderTest, CertificateThatDoesNotVerifyEndsWithItsBoxAndKeepsTheOrder) {
    // Each reason is the verification error expected for that certificate, and the box must carry
    // it after the fixed prefix.
    const struct {
        const char* name;
        Site site;
        const char* reason;
    } cases[] = {
        {"wrong_host_name", kWrongName, "hostname mismatch"},
        {"expired", kExpired, "certificate has expired"},
        {"unknown_authority", kUnknownAuthority, "unable to get local issuer certificate"},
    };
    const std::vector<std::string> sent = PictureBytes();
    CExportedOrder order{sent};
    // A snapshot of the order's files; every failed attempt must leave it unchanged.
    const auto before = order.Files();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same order object goes through each certificate in turn, and then through the good
        // one below.
        order.UseService(Service(c.site));
        CRecordingWindow window;
        order.Dialog(window, {{5000, 5000, 5000}, {}, {}}, "Ann.Lee@Example.com")->OnBnClickedOk();
        ASSERT_TRUE(window.ended);
        // A failed verification ends the dialog as cancelled.
        EXPECT_EQ(window.endResult, IDCANCEL);
        ASSERT_FALSE(window.boxes.empty()) << "no box for the certificate";
        const std::string expected =
            std::string("The print service's certificate could not be verified: ") + c.reason;
        EXPECT_EQ(window.boxes.front().text, expected);
        const bool lost = order.Files() != before;
        EXPECT_FALSE(lost) << "an order file changed or vanished";
        // No address is saved when nothing was placed.
        EXPECT_EQ(order.SavedAddress(), "");
        // Nothing reached the service, because TLS failed before any request passed nginx.
        EXPECT_TRUE(NewRequests().empty()) << "the order went past a certificate that failed";
        reliability::AddTableRow("tls", c.name, 1, "box \"" + window.boxes.front().text + "\"",
                                 lost);
    }

    // The same order through the good certificate: placed, sent whole, opened over https.
    order.UseService(Service(kGood));
    CRecordingWindow window;
    order.Dialog(window, {{5000, 5000, 5000}, {}, {}}, "Ann.Lee@Example.com")->OnBnClickedOk();
    // The streamed text is only evaluated when the expectation fails, that is, when a box exists.
    EXPECT_TRUE(window.boxes.empty()) << window.boxes[0].text;
    EXPECT_EQ(window.endResult, IDOK);
    const auto requests = NewRequests();
    ASSERT_EQ(requests.size(), 1u);
    // Each picture's bytes must appear unbroken somewhere in the single request.
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_NE(requests[0].find(sent[i]), std::string::npos) << "picture " << i + 1;
    // The control file is gone once the order is placed.
    EXPECT_FALSE(Exists(order.ControlFile()));
    // The browser received exactly one address: the https account page.
    EXPECT_EQ(order.BrowserGot(), "[" + Service(kGood) +
                                      "/glimmerprints.php?username=Ann.Lee@Example.com&password="
                                      "pw-tls]");
    reliability::AddTableRow("tls", "good_certificate", 1, "placed once over https", false);
}

// A link that breaks between the tool and nginx, with the real service behind nginx: nginx
// passes the service's 104 on (as a head of its own, which the tool takes as the interim
// answer it is), and HEAD and PATCH through to the service, so the upload resumes there.
TEST(TlsResumeTest, ABrokenUploadThroughNginxResumesAtTheServicesOffset) {
    const std::string nginx = FindProgram("nginx");
    const std::string openssl = FindProgram("openssl");
    if (nginx.empty() || openssl.empty()) GTEST_SKIP() << "needs nginx and openssl";
    CTestCertificates certificates(openssl);
    gptest::TempDir data;
    // The real service this time, on a system-chosen port that its first output line names.
    gptest::Program service{{"--data", data.path().string(), "--listen", "127.0.0.1:0", "--quiet"}};
    const auto line = service.ReadLine(std::chrono::seconds(10));
    ASSERT_TRUE(line) << service.Stderr();
    const int port = gptest::PortOf(*line);
    // nginx proxies straight to the service's port, so HEAD and PATCH from the tool reach the
    // service itself.
    CNginx front(nginx, {certificates.Good()}, static_cast<uint16_t>(port));
    ASSERT_EQ(front.failure, "");
    // A home link of 20 MB/s: the 104 comes back long before the first break.
    CLinkOptions options;
    options.port = front.Port(0);
    options.rate = 20000000;
    // Breaks after 2 << 20 = 2097152 and 5 << 20 = 5242880 bytes, both inside the 9 MB of
    // pictures.
    options.breaksAt = {2 << 20, 5 << 20};
    CBreakingLink link(options);
    // The tool trusts the test authority for the rest of this test.
    CScopedEnv trust("SSL_CERT_FILE", certificates.AuthorityFile().c_str());

    std::vector<std::string> sent;
    // Sizes 1.5, 3 and 4.5 MB, 9000000 bytes together, each with a seed of its own.
    for (unsigned i = 1; i <= 3; ++i) sent.push_back(gptest::JpegBytes(1500000u * i, i));
    std::uint64_t pictureBytes = 0;
    for (const std::string& picture : sent) pictureBytes += picture.size();
    CExportedOrder order{sent};
    order.UseService("https://localhost:" + std::to_string(link.Port()));
    CRecordingWindow window;
    const ResumeOptions resume{{std::chrono::milliseconds(50)}, std::chrono::seconds(5)};
    order.Dialog(window, {{5000, 5000, 5000}, {}, resume}, "Ann.Lee@Example.com")->OnBnClickedOk();
    EXPECT_TRUE(window.boxes.empty()) << window.boxes[0].text;
    EXPECT_EQ(window.endResult, IDOK);
    EXPECT_EQ(link.Breaks(), 2u);
    // TLS adds its records; a body sent again from the start would add megabytes.
    EXPECT_LT(link.BytesUp(), pictureBytes + pictureBytes / 20);

    EXPECT_EQ(gptest::CountRows(data.path(), "orders"), 1);
    const auto rows = gptest::PictureRows(data.path());
    ASSERT_EQ(rows.size(), sent.size());
    std::size_t exact = 0;
    // Each stored file must equal the sent picture at its position, with positions counted from 1.
    for (const auto& row : rows)
        exact += gptest::ReadFile(row.file) == sent.at(static_cast<std::size_t>(row.position - 1));
    EXPECT_EQ(exact, sent.size());
    // An order that is not broken: nginx's head for the 104, then the service's answer.
    CExportedOrder whole{{gptest::JpegBytes(3000000, 9)}};
    // Straight to nginx, past the breaking link, to check that an unbroken order also completes.
    whole.UseService("https://localhost:" + std::to_string(front.Port(0)));
    CRecordingWindow second;
    whole.Dialog(second, {{5000, 5000, 5000}, {}, resume}, "Bo.Berg@Example.com")->OnBnClickedOk();
    EXPECT_TRUE(second.boxes.empty()) << second.boxes[0].text;
    EXPECT_EQ(second.endResult, IDOK);
    // The second order makes two rows, so the resumed upload was stored only once.
    EXPECT_EQ(gptest::CountRows(data.path(), "orders"), 2);
    // The row is marked lost when any picture differs or the broken order showed a box.
    reliability::AddTableRow("tls", "resumed_through_nginx", 1,
                             std::to_string(link.Breaks()) + " breaks, " + std::to_string(exact) +
                                 " of 3 pictures exact in one order, no box; an unbroken one too",
                             exact != sent.size() || !window.boxes.empty());
}

}  // namespace
