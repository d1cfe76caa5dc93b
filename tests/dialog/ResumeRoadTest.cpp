// The order's road when the link breaks and the service offers to resume: the upload
// resource is kept beside the order key, and the next OK resumes there instead of sending
// the whole body again.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "dialog/PrintServiceDlg.h"
#include "support/ExportedOrder.h"
#include "support/RawHttpServer.h"
#include "support/RecordingWindow.h"
#include "support/TempDir.h"

namespace {

using Connection = CRawHttpServer::CConnection;

// The same resource is named in every 104 answer, so both the kept key file and the resumed
// requests can be matched against it.
const std::string kResource = "/uploads/00112233445566778899aabbccddeeff";

// The request line's first word: "PATCH /uploads/..." gives "PATCH".
std::string Method(const std::string& request) {
    return request.substr(0, request.find(' '));
}

TEST(ResumeRoadTest, TheNextOkResumesWhereTheServiceHoldsTheBody) {
    // A 5 MiB body, so a break after 1 MiB leaves most of it still to send.
    CExportedOrder order({std::string(3 << 20, 'a'), std::string(2 << 20, 'b')});
    const std::string keyFile = order.BodyFile() + ".key";
    // These are atomic because both the server's handler and the test body touch them.
    std::atomic<bool> serviceBack{false};
    std::atomic<std::size_t> held{0};
    std::string rest;  // what the append brought
    CRawHttpServer server([&](Connection& c) {
        // Until the service is back, every connection is reset, the first OK's resume attempts
        // included, so that OK gives up and ends with IDCANCEL.
        if (!serviceBack) {
            // The first POST breaks off after 1 MiB; then the service is out of reach.
            if (c.ReadHead() && Method(c.Request()) == "POST" &&
                c.Send("HTTP/1.1 104 Upload Resumption Supported\r\nLocation: " + kResource +
                       "\r\n\r\n") &&
                c.Skip(1 << 20))
                held = 1 << 20;
            return c.Reset();
        }
        if (!c.ReadHead()) return;
        if (Method(c.Request()) == "HEAD") {
            // The HEAD answer tells the client how much the service holds, here 1048576 bytes, and
            // that the body is not yet complete.
            c.Send("HTTP/1.1 204 No Content\r\nUpload-Offset: " + std::to_string(held) +
                   "\r\nUpload-Complete: ?0\r\n\r\n");
        } else if (Method(c.Request()) == "PATCH") {
            const std::string request = c.Request();
            const std::size_t length =
                std::stoul(request.substr(request.find("Content-Length: ") + 16));
            if (c.Skip(length)) c.Send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\npw-123");
        }
        c.Close();
    });
    order.UseService(server.HostAndPort());
    // Resume pauses of 20 ms and giving up after 300 ms without progress keep the failing first OK
    // short.
    CPrintServiceDlg::COptions options{
        {2000, 2000, 2000}, {}, {{std::chrono::milliseconds(20)}, std::chrono::milliseconds(300)}};

    CRecordingWindow first;
    order.Dialog(first, options, "ann@example.com")->OnBnClickedOk();
    EXPECT_EQ(first.endResult, IDCANCEL);
    const std::string kept = ReadFile(keyFile);
    // The resource is kept on a line of its own beside the order key, and the body file stays for
    // the next OK.
    EXPECT_NE(kept.find("\n" + kResource + "\n"), std::string::npos) << kept;
    EXPECT_TRUE(Exists(order.BodyFile()));

    serviceBack = true;
    const std::size_t before = server.Requests().size();
    CRecordingWindow second;
    order.Dialog(second, options, "ann@example.com")->OnBnClickedOk();
    EXPECT_EQ(second.endResult, IDOK);
    std::vector<std::string> methods;
    const auto requests = server.Requests();
    for (std::size_t i = before; i < requests.size(); ++i) methods.push_back(Method(requests[i]));
    // The second OK asks for the offset and then appends from it: no new POST and no second HEAD.
    EXPECT_EQ(methods, (std::vector<std::string>{"HEAD", "PATCH"}));
    ASSERT_EQ(requests.size(), before + 2);
    // 1048576 is 1 << 20, the count the HEAD reported as held.
    EXPECT_NE(requests.back().find("\r\nUpload-Offset: 1048576\r\n"), std::string::npos);
    EXPECT_FALSE(Exists(keyFile));  // gone with the order's files
}

TEST(ResumeRoadTest, AnotherAddressGetsANewKeyAndNoResume) {
    CExportedOrder order({std::string(2 << 20, 'a')});
    const std::string keyFile = order.BodyFile() + ".key";
    std::atomic<int> connection{0};
    CRawHttpServer server([&](Connection& c) {
        // Only the first connection is broken after 1 MiB. The counter rises on every connection,
        // so every later connection is answered with a password.
        if (connection++ == 0 && c.ReadHead() &&
            c.Send("HTTP/1.1 104 Upload Resumption Supported\r\nLocation: " + kResource +
                   "\r\n\r\n") &&
            c.Skip(1 << 20))
            return c.Reset();
        if (c.ReadRequest()) c.Send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\npw-123");
        c.Close();
    });
    order.UseService(server.HostAndPort());
    // Every attempt after the break fails at once and the upload gives up quickly.
    CPrintServiceDlg::COptions options{
        {2000, 2000, 2000}, {}, {{std::chrono::milliseconds(20)}, std::chrono::milliseconds(0)}};
    CRecordingWindow first;
    order.Dialog(first, options, "ann@example.com")->OnBnClickedOk();
    ASSERT_NE(ReadFile(keyFile).find(kResource), std::string::npos);

    CRecordingWindow second;
    // The address is part of the body, so the resource kept for the first body does not apply
    // here.
    order.Dialog(second, options, "bob@example.com")->OnBnClickedOk();  // another body
    EXPECT_EQ(second.endResult, IDOK);
    const auto requests = server.Requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(Method(requests.back()), "POST");
    // No request from either OK may be an append: the new body went out with a POST.
    for (const auto& r : requests) EXPECT_NE(Method(r), "PATCH");
}

}  // namespace
