// Faults after the print service has stored the order: the tool never learns that it was
// placed, says the upload failed and keeps every file, and the order is sent again with the
// same order key. The real tool (its order road, in this process or a child) and the real
// service (the glimmerprints program) meet through a link that can lose the answer. Every such
// case ends with exactly one order, and every password the service handed out opens it. A
// deliberate repeat of the same export, and a body posted twice without a key, are two
// orders. Each case adds a row to $PV_RELIABILITY_TABLE when set.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"
#include "Program.h"
#include "Table.h"
#include "dialog/PrintServiceDlg.h"
#include "host/HostFiles.h"
#include "platform/ErrorText.h"
#include "submit/Upload.h"
#include "support/ExportedOrder.h"
#include "support/RawHttpServer.h"
#include "support/RecordingWindow.h"

namespace {

using Connection = CRawHttpServer::CConnection;
constexpr const char* kAddress = "Ann.Lee@Example.com";

// What the link does with the service's answer once the service has stored the order.
enum class AnswerFate {
    Forward,  // passes it on: the order completes
    Reset,    // resets the tool's connection instead: the answer is lost on the way back
    Late,     // passes it on after the tool's receive time-out
    Hold,     // keeps it until released, then resets
};

// Sends `request` to the service on 127.0.0.1:port and reads its whole answer (head and
// Content-Length body); empty when that fails.
std::string Exchange(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char buffer[64 * 1024];
        std::size_t wanted = std::string::npos;
        while (answer.size() < wanted) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            answer.append(buffer, static_cast<std::size_t>(n));
            // Interim answers (the 104 of a resumable upload) go before the final one.
            while (answer.size() >= 12 && answer.compare(0, 10, "HTTP/1.1 1") == 0 &&
                   answer.find("\r\n\r\n") != std::string::npos)
                answer.erase(0, answer.find("\r\n\r\n") + 4);
            const std::size_t head = answer.find("\r\n\r\n");
            if (wanted == std::string::npos && head != std::string::npos) {
                std::string lower = answer.substr(0, head);
                for (char& c : lower)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const std::size_t at = lower.find("\r\ncontent-length:");
                wanted =
                    head + 4 + (at == std::string::npos ? 0 : std::stoul(lower.substr(at + 17)));
            }
        }
    }
    if (fd >= 0) ::close(fd);
    return answer;
}

// The tool's link to the service: it passes the request on and deals with the answer as
// `fate` says, keeping every password it did not pass on.
class CLink {
public:
    CLink(int servicePort, AnswerFate fate, std::chrono::milliseconds late = {})
        : m_server([this, servicePort, fate, late](Connection& c) {
              if (!c.ReadRequest()) return;
              const std::string raw = Exchange(servicePort, c.Request());
              auto answer = gptest::ParseAnswer(raw);
              {
                  std::lock_guard lock(m_mutex);
                  if (answer && answer->status == 200 && fate != AnswerFate::Forward)
                      m_swallowed.push_back(answer->body);
              }
              m_answered = true;
              switch (fate) {
                  case AnswerFate::Forward:
                      c.Send(raw);
                      c.Close();
                      break;
                  case AnswerFate::Reset:
                      c.Reset();
                      break;
                  case AnswerFate::Late:
                      c.Pause(late);
                      c.Send(raw);
                      c.Close();
                      break;
                  case AnswerFate::Hold:
                      c.WaitFor(m_released);
                      c.Reset();
                      break;
              }
          }) {}
    ~CLink() { m_released = true; }

    std::string HostAndPort() const { return m_server.HostAndPort(); }
    // True once the service has answered (the order is stored), waiting at most `limit`.
    bool WaitForAnswer(std::chrono::milliseconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!m_answered && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return m_answered;
    }
    void Release() { m_released = true; }
    std::vector<std::string> Swallowed() const {
        std::lock_guard lock(m_mutex);
        return m_swallowed;
    }

private:
    std::atomic<bool> m_answered{false};
    std::atomic<bool> m_released{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_swallowed;
    CRawHttpServer m_server;  // last: its thread stops before the members above go
};

std::vector<std::string> PictureBytes() {
    std::vector<std::string> pictures;
    for (unsigned i = 1; i <= 3; ++i) pictures.push_back(gptest::JpegBytes(20000u * i, i));
    return pictures;
}

class ResendFaultTest : public ::testing::Test {
protected:
    gptest::TempDir data;
    gptest::Program service{{"--data", data.path().string(), "--listen", "127.0.0.1:0", "--quiet"}};
    int port = -1;
    const std::vector<std::string> sent = PictureBytes();
    CExportedOrder order{sent};

    void SetUp() override {
        const auto line = service.ReadLine(std::chrono::seconds(10));
        ASSERT_TRUE(line) << service.Stderr();
        port = gptest::PortOf(*line);
        ASSERT_GT(port, 0) << *line;
    }

    // One press of OK with the service reached at `hostAndPort`.
    std::unique_ptr<CRecordingWindow> PressOk(const std::string& hostAndPort,
                                              const InternetTimeouts& timeouts = {3000, 3000,
                                                                                  3000}) {
        order.UseService(hostAndPort);
        auto window = std::make_unique<CRecordingWindow>();
        order.Dialog(*window, {timeouts, {}, {}}, kAddress)->OnBnClickedOk();
        return window;
    }

    // The password in the account address the browser got.
    std::string BrowserPassword() const {
        const std::string got = order.BrowserGot();
        const std::size_t at = got.find("&password=");
        return at == std::string::npos ? "" : got.substr(at + 10, got.size() - at - 11);
    }

    // The order sent again to the working service: it completes. Then the account holds one
    // order of the three pictures, and every password handed out is that order's and opens
    // it alone. Adds the table row.
    void ResendAndCheck(const char* name, std::vector<std::string> passwords, bool filesKept) {
        auto again = PressOk("127.0.0.1:" + std::to_string(port));
        EXPECT_TRUE(again->boxes.empty()) << again->boxes[0].text;
        EXPECT_EQ(again->endResult, IDOK);
        passwords.push_back(BrowserPassword());
        const auto orders = gptest::CountRows(data.path(), "orders");
        const auto pictures = gptest::CountRows(data.path(), "pictures");
        EXPECT_EQ(orders, 1);
        EXPECT_EQ(pictures, 3);
        std::size_t opening = 0;
        for (const std::string& password : passwords) {
            auto page = gptest::Get(port, gptest::AccountTarget(kAddress, password));
            const bool opens = page && page->status == 200 &&
                               gptest::CountOf(page->body, "<section class=\"order\">") == 1 &&
                               gptest::CountOf(page->body, "<img src=\"thumbnail?") == 3;
            EXPECT_TRUE(opens) << "password " << password;
            opening += opens;
        }
        // A resend is the same order, so it is answered with the same password.
        const bool onePassword =
            std::all_of(passwords.begin(), passwords.end(),
                        [&](const std::string& password) { return password == passwords[0]; });
        EXPECT_TRUE(onePassword);
        const bool lost = !filesKept || orders != 1 || pictures != 3 ||
                          opening != passwords.size() || !onePassword;
        reliability::AddTableRow("resend", name, static_cast<long>(passwords.size()),
                                 std::to_string(orders) + (orders == 1 ? " order, " : " orders, ") +
                                     std::to_string(opening) + " of " +
                                     std::to_string(passwords.size()) +
                                     " answers, one password, opens it",
                                 lost);
    }
};

TEST_F(ResendFaultTest, AnswerLostAfterTheOrderWasStored) {
    const auto before = order.Files();
    CLink link(port, AnswerFate::Reset);
    auto window = PressOk(link.HostAndPort());
    EXPECT_EQ(window->endResult, IDCANCEL);
    ASSERT_FALSE(window->boxes.empty());
    EXPECT_EQ(gptest::CountRows(data.path(), "orders"), 1);  // stored, yet never told
    const bool kept = order.Files() == before;
    EXPECT_TRUE(kept);
    ASSERT_EQ(link.Swallowed().size(), 1u);
    ResendAndCheck("answer_lost_after_store", link.Swallowed(), kept);
}

TEST_F(ResendFaultTest, TheToolsReceiveTimeOutWhileTheServiceStillWorks) {
    const auto before = order.Files();
    CLink link(port, AnswerFate::Late, std::chrono::milliseconds(2500));
    auto window = PressOk(link.HostAndPort(), {3000, 3000, 1000});
    EXPECT_EQ(window->endResult, IDCANCEL);
    ASSERT_FALSE(window->boxes.empty());
    const bool kept = order.Files() == before;
    EXPECT_TRUE(kept);
    ASSERT_TRUE(link.WaitForAnswer(std::chrono::seconds(10)));
    ResendAndCheck("receive_timeout_while_service_works", link.Swallowed(), kept);
}

// The tool is killed after the service stored the order and before it read the answer.
TEST_F(ResendFaultTest, TheToolKilledBeforeItReadTheAnswer) {
    const auto before = order.Files();
    CLink link(port, AnswerFate::Hold);
    order.UseService(link.HostAndPort());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // On a thread of its own: the network state of this thread (its event queue) came
        // with the fork and is shared with the parent's.
        std::thread([this] {
            CRecordingWindow window;
            order.Dialog(window, {{3000, 3000, 60000}, {}, {}}, kAddress)->OnBnClickedOk();
        }).join();
        ::_exit(0);
    }
    const bool answered = link.WaitForAnswer(std::chrono::seconds(20));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    link.Release();
    ASSERT_TRUE(answered);
    EXPECT_TRUE(WIFSIGNALED(status));
    const bool kept = order.Files() == before;
    EXPECT_TRUE(kept);
    ResendAndCheck("killed_after_store", link.Swallowed(), kept);
}

// Posts the body file kept from an earlier press with `key` (none when empty); the password
// of the answer, or "" when the post failed.
std::string PostKeptBody(const CExportedOrder& order, const std::string& key) {
    const UploadRequest upload{ServiceAddressOf(LoadServiceHost(order.SettingsFile().c_str())),
                               order.BodyFile().c_str(),
                               kAddress,
                               {3000, 3000, 3000},
                               key.c_str(),
                               {},
                               {},
                               {}};
    RequestContext context;
    std::string url;
    try {
        url = PostBodyFile(upload, context, CMessages(LANG_ENGLISH)).str();
    } catch (const CErrorText&) {
        return "";
    }
    return url.substr(url.find("&password=") + 10);
}

// Two copies of the same order at the same moment (a host that sends again while the first
// is still on its way): one order. The later may be told that the first is still in
// progress; every password handed out opens the one order.
TEST_F(ResendFaultTest, TwoIdenticalOrdersAtTheSameMoment) {
    const auto before = order.Files();
    // A first press to a closed port writes the body file and its key, and keeps them.
    PressOk(CRawHttpServer([](Connection&) {}).HostAndPort());
    ASSERT_TRUE(Exists(order.BodyFile()));
    const std::string key = ReadFile(order.BodyFile() + ".key").substr(0, 32);
    order.UseService("127.0.0.1:" + std::to_string(port));
    std::vector<std::string> passwords(2);
    std::vector<std::thread> senders;
    std::atomic<int> ready{0};
    for (std::string& password : passwords) {
        senders.emplace_back([&] {
            ++ready;
            while (ready < 2) std::this_thread::yield();
            password = PostKeptBody(order, key);
        });
    }
    for (std::thread& sender : senders) sender.join();
    EXPECT_EQ(gptest::CountRows(data.path(), "orders"), 1);
    std::erase(passwords, "");
    EXPECT_FALSE(passwords.empty());
    const bool kept = order.Files() == before;
    ResendAndCheck("identical_orders_at_once", passwords, kept);
}

// The same customer orders the same export again, and the host reuses its file names: the
// body is the same byte for byte, yet it is a second order.
TEST_F(ResendFaultTest, ADeliberateRepeatOfTheSameExportIsASecondOrder) {
    std::vector<std::pair<std::string, std::string>> files{
        {order.ControlFile(), ReadFile(order.ControlFile())}};
    for (const auto& picture : order.Pictures()) files.emplace_back(picture, ReadFile(picture));
    const std::string address = "127.0.0.1:" + std::to_string(port);

    auto first = PressOk(address);
    EXPECT_EQ(first->endResult, IDOK);
    for (const auto& [path, bytes] : files) {
        MakeDirs(path.substr(0, path.rfind('/')));
        WriteFile(path, bytes);
    }
    auto second = PressOk(address);
    EXPECT_EQ(second->endResult, IDOK);
    const auto orders = gptest::CountRows(data.path(), "orders");
    const auto pictures = gptest::CountRows(data.path(), "pictures");
    EXPECT_EQ(orders, 2);
    EXPECT_EQ(pictures, 6);
    reliability::AddTableRow("resend", "deliberate_repeat_same_export", 2,
                             std::to_string(orders) + " orders of " + std::to_string(pictures) +
                                 " pictures for 2 placed",
                             orders != 2 || pictures != 6);
}

// A body posted twice without a key (a client that does not know keys): two orders, as a
// service without keys would store.
TEST_F(ResendFaultTest, ABodyPostedTwiceWithoutAKeyIsTwoOrders) {
    PressOk(CRawHttpServer([](Connection&) {}).HostAndPort());
    ASSERT_TRUE(Exists(order.BodyFile()));
    order.UseService("127.0.0.1:" + std::to_string(port));
    const std::string first = PostKeptBody(order, "");
    const std::string second = PostKeptBody(order, "");
    EXPECT_FALSE(first.empty());
    EXPECT_FALSE(second.empty());
    const auto orders = gptest::CountRows(data.path(), "orders");
    EXPECT_EQ(orders, 2);
    reliability::AddTableRow("resend", "unkeyed_post_twice", 2,
                             std::to_string(orders) + " orders for 2 posts without a key",
                             orders != 2 || first.empty() || second.empty());
}

}  // namespace
