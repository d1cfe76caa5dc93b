// The order key on the road of an order: sent with every POST of one body, kept while the
// order is not placed, gone with the order's files once it is.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "dialog/PrintServiceDlg.h"
#include "support/ExportedOrder.h"
#include "support/RawHttpServer.h"
#include "support/RecordingWindow.h"
#include "support/TempDir.h"

namespace {

// Answers the orders with the statuses in `statuses`, one after the other (200: a password).
class CScriptedService {
public:
    explicit CScriptedService(std::vector<int> statuses)
        : m_server([this, statuses](CRawHttpServer::CConnection& c) {
              if (!c.ReadRequest()) return;
              const int status = statuses.at(m_count++ % statuses.size());
              if (status == 200)
                  c.Send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\npw-123");
              else
                  c.Send("HTTP/1.1 " + std::to_string(status) +
                         " Error\r\nContent-Length: 0\r\n\r\n");
              c.Close();
          }) {}
    std::string HostAndPort() const { return m_server.HostAndPort(); }
    std::vector<std::string> Requests() const { return m_server.Requests(); }

private:
    std::size_t m_count = 0;
    CRawHttpServer m_server;
};

// The key of a request: its Idempotency-Key line, which must come right after the
// design's last header line and before the announcement of resumable upload; "" when the
// line is missing or elsewhere.
std::string KeyOf(const std::string& request) {
    static const std::regex line(
        "\r\nConnection: Keep-Alive\r\nIdempotency-Key: \"([0-9a-f]{32})\"\r\n"
        "Upload-Complete: \\?1\r\n\r\n");
    std::smatch match;
    const std::string head = request.substr(0, request.find("\r\n\r\n") + 4);
    return std::regex_search(head, match, line) ? match[1].str() : "";
}

class OrderKeyRoadTest : public ::testing::Test {
protected:
    // Presses OK in a new dialog of the order, typing `address`.
    void PressOk(const std::string& address) {
        CRecordingWindow window;
        auto dlg = order->Dialog(window, {{2000, 2000, 2000}, {}, {}}, address);
        dlg->OnBnClickedOk();
        ended = window.endResult;
    }
    std::string KeyFile() const { return order->BodyFile() + ".key"; }

    std::unique_ptr<CExportedOrder> order =
        std::make_unique<CExportedOrder>(std::vector<std::string>{"one", "two"});
    int ended = 0;
};

TEST_F(OrderKeyRoadTest, EverySendOfOneBodyCarriesOneKeyUntilTheOrderIsPlaced) {
    CScriptedService service({500, 503, 200});
    order->UseService(service.HostAndPort());
    for (int attempt = 0; attempt < 3; ++attempt) PressOk("ann@example.com");
    EXPECT_EQ(ended, IDOK);

    const auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::string key = KeyOf(requests[0]);
    ASSERT_FALSE(key.empty()) << requests[0].substr(0, requests[0].find("\r\n\r\n"));
    EXPECT_EQ(KeyOf(requests[1]), key);
    EXPECT_EQ(KeyOf(requests[2]), key);
    EXPECT_FALSE(Exists(KeyFile()));  // gone with the order's files
}

TEST_F(OrderKeyRoadTest, AnotherBodyOrANewExportGetsANewKey) {
    CScriptedService service({500, 500, 200, 200});
    order->UseService(service.HostAndPort());
    PressOk("ann@example.com");
    EXPECT_TRUE(Exists(KeyFile()));
    PressOk("bob@example.com");  // another address: another body
    PressOk("bob@example.com");  // placed
    // The host exports the same pictures again under the same names: a new order.
    order.reset();  // its environment goes first
    order = std::make_unique<CExportedOrder>(std::vector<std::string>{"one", "two"});
    order->UseService(service.HostAndPort());
    PressOk("bob@example.com");

    const auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 4u);
    std::vector<std::string> keys;
    for (const auto& r : requests) keys.push_back(KeyOf(r));
    for (const auto& k : keys) ASSERT_FALSE(k.empty());
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_EQ(keys[1], keys[2]);
    EXPECT_NE(keys[3], keys[2]);
}

}  // namespace
