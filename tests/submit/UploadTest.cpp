/*
 * Runs the order upload against a local raw HTTP server. It checks, byte for byte, the request
 * that arrives, the account address built from the answer, the status and progress reports, and
 * the texts raised on failure. The UploadTest fixture keeps a temporary settings file naming the
 * service host, plus the body file, the customer's address and the dialog language. Post loads the
 * host, sends the body file through PostBodyFile, and splits a raised CErrorText into its own
 * boxes and its final text. One test drives CBodyUpload directly to send a body piece by piece,
 * and one checks how a host setting becomes a ServiceAddress.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/Catalogue.h"
#include "host/HostFiles.h"
#include "platform/ErrorText.h"
#include "submit/Upload.h"
#include "support/Compress.h"
#include "support/RawHttpServer.h"
#include "support/RecordingWindow.h"
#include "support/TempDir.h"

namespace {

// The fixed header lines the upload must send, in this order; Host, Content-Length and the rest
// follow them in each expected request.
const std::string kHeaders =
    "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/vnd.ms-powerpoint, "
    "application/vnd.ms-excel, application/msword, application/x-shockwave-flash, */*\r\n"
    "Accept-Language: en-us\r\n"
    "Content-Type: multipart/form-data; boundary=---------------------------7d4128363704e6\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; .NET CLR 1.0.3705; .NET "
    "CLR "
    "1.1.4322; Tablet PC 1.7)\r\n";

// Builds a 200 answer with a plain text type and an exact Content-Length. Extra headers, each
// ending in CRLF, go between the two.
std::string Answer(const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A port on 127.0.0.1 where nothing listens.
uint16_t ClosedPort() {
    // Binding to port 0 lets the system pick a free loopback port. The socket is closed without
    // ever listening, so nothing waits on that port afterwards.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Each test gets a new temporary directory and window, so settings, body file and recorded events
// carry over only between the Posts of one test.
class UploadTest : public ::testing::Test {
protected:
    CTempDir dir;
    CRecordingWindow window;
    const std::string settingsFile = dir / "pvprint.ini";
    const std::string bodyFile = dir / "order.txt";
    std::string email = "Ann.Lee@example.com";
    std::uint16_t language = LANG_ENGLISH;
    RequestContext context;
    CString accountUrl;                 // set by a completed network phase
    std::vector<std::string> ownBoxes;  // the boxes raised before the last, most general one

    UploadTest() { context.hDlg = &window; }

    // The settings file is rewritten whole, so each call replaces the previous host.
    void SetService(const std::string& host) {
        WriteFile(settingsFile, "[Service]\nHost=" + host + "\n");
    }

    // Runs the network phase; returns the last raised text ("" when it completed) and keeps
    // the boxes before it in ownBoxes.
    std::string Post() {
        // Cleared first, so the boxes of an earlier Post in the same test do not remain.
        ownBoxes.clear();
        const UploadRequest upload{ServiceAddressOf(LoadServiceHost(settingsFile.c_str())),
                                   bodyFile.c_str(),
                                   email.c_str(),
                                   {2000, 2000, 400},
                                   CString(),
                                   {},
                                   {},
                                   {}};
        // accountUrl is assigned only when PostBodyFile returns, so after a failure it keeps what
        // it held before. The failure tests rely on this by setting it to "previous".
        try {
            accountUrl = PostBodyFile(upload, context, CMessages(language));
        } catch (const CErrorText& e) {
            // The condition i + 1 < size stops before the last box, and an error without boxes
            // adds nothing.
            for (std::size_t i = 0; i + 1 < e.Boxes().size(); ++i)
                ownBoxes.push_back(e.Boxes()[i].text.str());
            return e.Text().str();
        }
        return "";
    }

    const std::vector<std::string>& Boxes() const { return ownBoxes; }

    // Collects the status label's texts from the window's events, dropping the ten-character
    // prefix.
    std::vector<std::string> StatusTexts() const {
        std::vector<std::string> out;
        for (const auto& e : window.events)
            if (e.rfind("text 1002 ", 0) == 0) out.push_back(e.substr(10));
        return out;
    }
};

// 2920 bytes are exactly two 1460-byte blocks. The whole request is compared as received, head and
// body, and the answer "S3cret" ends the account address as its password.
TEST_F(UploadTest, SendsTheExactRequestAndBuildsTheAccountAddress) {
    const std::string body = std::string(1460, 'a') + std::string(1460, 'b');  // a multiple of 1460
    WriteFile(bodyFile, body);
    CRawHttpServer server([](CRawHttpServer::CConnection& c) {
        if (c.ReadRequest()) c.Send(Answer("S3cret"));
        c.Close();
    });
    SetService(server.HostAndPort());

    ASSERT_EQ(Post(), "");
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(
        server.Requests()[0],
        "POST /pvp.php HTTP/1.1\r\n" + kHeaders + "Host: " + server.HostAndPort() +
            "\r\nContent-Length: 2920\r\nConnection: Keep-Alive\r\nUpload-Complete: ?1\r\n\r\n" +
            body);
    EXPECT_EQ(accountUrl, ("http://" + server.HostAndPort() +
                           "/glimmerprints.php?username=Ann.Lee@example.com&password=S3cret")
                              .c_str());
    // Both counts end at the body size.
    EXPECT_EQ(context.ullBytesSent, 2920u);
    EXPECT_EQ(context.ullBytesTotal, 2920u);
    EXPECT_TRUE(Boxes().empty());
}

// The body file is read in pieces of many blocks and sent in 1460-byte blocks: every byte
// arrives in order whatever the size, around the blocks' and the pieces' edges, and the
// blocks are whole but the last, which is empty when the body ends on a block's edge.
TEST_F(UploadTest, TheBodyGoesWholeInBlocksAcrossEveryEdge) {
    // 180 blocks of 1460 bytes, 262800 bytes. The sizes below sit one byte before, on and after
    // this edge and the 1460-byte one.
    constexpr std::size_t kPiece = 180 * 1460;  // the reader's piece
    std::string received;
    CRawHttpServer server([&received](CRawHttpServer::CConnection& c) {
        if (c.ReadRequest()) {
            received = c.Request().substr(c.Request().find("\r\n\r\n") + 4);
            c.Send(Answer("pw"));
        }
        c.Close();
    });
    SetService(server.HostAndPort());
    // Counts REQUEST_SENT reports, one after each write.
    const auto blocksSent = [this] {
        std::size_t n = 0;
        for (const std::string& text : StatusTexts()) n += text == " REQUEST_SENT";
        return n;
    };
    // An empty body gives the reports that every post makes whatever its size, including the empty
    // last block. Later counts subtract them, leaving one report per whole block.
    WriteFile(bodyFile, "");
    ASSERT_EQ(Post(), "");
    const std::size_t emptyBody = blocksSent();

    // For 2 * kPiece + 1000 = 526600 bytes, 360 whole blocks are counted and the last 1000 bytes
    // take the place of the empty block. 1459 bytes add none, and 1460 add one.
    for (const std::size_t size : {std::size_t{1}, std::size_t{1459}, std::size_t{1460}, kPiece - 1,
                                   kPiece, kPiece + 1, 2 * kPiece + 1000}) {
        std::string body(size, '\0');
        // The bytes depend on their position, so the comparison checks order as well as length.
        for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + i / 7) % 251);
        WriteFile(bodyFile, body);
        // Cleared so that blocksSent counts only this post's reports.
        window.events.clear();
        ASSERT_EQ(Post(), "") << size;
        EXPECT_TRUE(received == body) << size << " bytes: the service got " << received.size();
        EXPECT_EQ(blocksSent() - emptyBody, size / 1460) << size;
        EXPECT_EQ(context.ullBytesSent, size);
    }
}

// A body sent while it is written goes out as the writer hands it over, in pieces of any
// size (small ones gathered into larger writes), but its last 1460-byte block waits for Complete: a
// body that fails on the way never reaches the service whole. Every byte arrives once and in order,
// around every edge.
TEST_F(UploadTest, AStreamedBodyHoldsBackItsLastBlockUntilItIsCompleted) {
    const std::vector<std::vector<std::size_t>> cases = {
        {1000},                                // shorter than a block: all of it waits
        {1460},                                // exactly one block
        {1461},                                // one byte goes
        {100, 3000, 7},                        // the last block spans pieces
        {70000, 1, 1459, 1460},                // a large piece, then small ones up to the end
        {256 * 1024, 256 * 1024, 300},         // a picture's pieces and a closing text
        {3 * 1024 * 1024 + 11},                // one piece larger than a single write
        {64 * 1024 - 1, 64 * 1024, 64 * 1024}  // on and around the gathering's size
    };
    for (const std::vector<std::size_t>& pieces : cases) {
        std::size_t size = 0;
        for (const std::size_t piece : pieces) size += piece;
        std::string body(size, '\0');
        for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + i / 7) % 251);
        // The part that must wait for Complete: the whole body when it is shorter than a block,
        // else its last 1460 bytes.
        const std::size_t held = std::min<std::size_t>(size, 1460);

        // taken tells the server that all pieces have been handed over. checked tells the test
        // thread that the server has measured what came early, or has given up.
        std::atomic<bool> taken{false};
        std::atomic<bool> checked{false};
        std::string early, late;
        CRawHttpServer server([&](CRawHttpServer::CConnection& c) {
            // The server reads the head and waits until every piece is taken. Whatever then
            // arrives within 100 ms is kept as early, and the rest can only follow Complete.
            if (c.ReadHead() && c.WaitFor(taken) &&
                c.Read(c.UnreadAfter(std::chrono::milliseconds(100)), early)) {
                checked = true;
                // Reads exactly the remaining bytes before answering with the password.
                if (c.Read(size - early.size(), late)) c.Send(Answer("pw"));
            }
            // Set on every path, a failed read included, so the loop below does not run its full
            // five seconds for nothing.
            checked = true;
            c.Close();
        });
        SetService(server.HostAndPort());
        const UploadRequest upload{ServiceAddressOf(LoadServiceHost(settingsFile.c_str())),
                                   bodyFile.c_str(),
                                   email.c_str(),
                                   {2000, 2000, 2000},
                                   CString(),
                                   {},
                                   {},
                                   {}};
        WriteFile(bodyFile, body);
        // The same descriptor is passed to every Take, one piece after another.
        const int file = ::open(bodyFile.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(file, 0);
        CBodyUpload sending(upload, context, CMessages(language));
        // Begin is given the full size before any piece.
        sending.Begin(size);
        for (const std::size_t piece : pieces) sending.Take(file, piece);
        ::close(file);
        // Only after every piece is taken and the descriptor closed may the server measure the
        // early bytes.
        taken = true;
        for (int i = 0; i < 500 && !checked; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Complete runs after the server has recorded early, so late holds only what Complete
        // released.
        ASSERT_TRUE(sending.HasWholeBody());
        EXPECT_EQ(sending.Complete(),
                  ("http://" + server.HostAndPort() +
                   "/glimmerprints.php?username=Ann.Lee@example.com&password=pw")
                      .c_str())
            << size;
        // Small pieces are gathered into 64 KiB writes: less than that may wait with the last
        // block, but none of the last block goes early.
        EXPECT_LE(early.size(), size - held) << size << ": bytes of the last block went early";
        // For pieces 70000, 1, 1459 and 1460 the size is 72920 and 71460 bytes may go early. More
        // than 71460 - 65536 = 5924 of them must have gone.
        EXPECT_GT(early.size() + 64 * 1024, size - held) << size << ": bytes waited needlessly";
        EXPECT_TRUE(early + late == body)
            << size << ": the service got " << early.size() + late.size() << " bytes";
        EXPECT_EQ(context.ullBytesSent, size);
    }
}

TEST(ServiceAddressTest, SchemeChoosesTlsAndIsLeftOutOfHostAndPort) {
    const struct {
        const char* value;
        bool secure;
        const char* hostAndPort;
    } cases[] = {
        {"prints.example", false, "prints.example"},
        {"prints.example:8080", false, "prints.example:8080"},
        {"[::1]:8080", false, "[::1]:8080"},
        {"http://prints.example:8080", false, "prints.example:8080"},
        {"https://prints.example", true, "prints.example"},
        {"https://prints.example:8443/", true, "prints.example:8443"},
        {"HTTPS://Prints.Example", true, "Prints.Example"},
        {"https://[::1]:8443", true, "[::1]:8443"},
        // Not a scheme: left as it is, and refused by the connection as a bad name.
        {"https:/prints.example", false, "https:/prints.example"},
        {"ftp://prints.example", false, "ftp://prints.example"},
    };
    for (const auto& c : cases) {
        const ServiceAddress address = ServiceAddressOf(c.value);
        EXPECT_EQ(address.secure, c.secure) << c.value;
        EXPECT_EQ(address.hostAndPort, c.hostAndPort) << c.value;
    }
}

TEST_F(UploadTest, HttpSchemeSendsTheRequestOfAHostWithoutOne) {
    const std::string body(3000, 'h');
    WriteFile(bodyFile, body);
    CRawHttpServer server([](CRawHttpServer::CConnection& c) {
        if (c.ReadRequest()) c.Send(Answer("pw"));
        c.Close();
    });
    SetService("http://" + server.HostAndPort());

    ASSERT_EQ(Post(), "");
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(
        server.Requests()[0],
        "POST /pvp.php HTTP/1.1\r\n" + kHeaders + "Host: " + server.HostAndPort() +
            "\r\nContent-Length: 3000\r\nConnection: Keep-Alive\r\nUpload-Complete: ?1\r\n\r\n" +
            body);
    EXPECT_EQ(accountUrl, ("http://" + server.HostAndPort() +
                           "/glimmerprints.php?username=Ann.Lee@example.com&password=pw")
                              .c_str());
}

// The server writes a plain 400 answer at once, without reading, so the secure connection fails
// and no request is recorded. One box of the request's own gives a reason after the prefix, and
// the body file is left as it was.
TEST_F(UploadTest, HttpsToAServiceWithoutTlsShowsTheSecureConnectionBoxAndKeepsTheBody) {
    const std::string body(5000, 's');
    WriteFile(bodyFile, body);
    CRawHttpServer server([](CRawHttpServer::CConnection& c) {
        c.Send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        c.Close();
    });
    SetService("https://" + server.HostAndPort());

    EXPECT_EQ(Post(), "UseHttpSendReqEx failed 12157");
    const std::string prefix = "The secure connection to the print service failed: ";
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].rfind(prefix, 0), 0u) << Boxes()[0];
    EXPECT_GT(Boxes()[0].size(), prefix.size()) << "no reason given";
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(ReadFile(bodyFile), body);
}

TEST_F(UploadTest, StatusLineAndProgressFollowTheTransfer) {
    WriteFile(bodyFile, std::string(2920, 'x'));
    CRawHttpServer server([](CRawHttpServer::CConnection& c) {
        if (c.ReadRequest()) c.Send(Answer("pw"));
        c.Close();
    });
    SetService(server.HostAndPort());
    ASSERT_EQ(Post(), "");

    // Two handles are created before the name is resolved, and the head is sent and reported
    // before any body write.
    const std::vector<std::string> head = {
        " HANDLE_CREATED",       " HANDLE_CREATED",      " RESOLVING_NAME",  " NAME_RESOLVED",
        " CONNECTING_TO_SERVER", " CONNECTED_TO_SERVER", " SENDING_REQUEST", " REQUEST_SENT"};
    auto texts = StatusTexts();
    // Eight head reports, six for the writes and at least two for the answer.
    ASSERT_GE(texts.size(), head.size() + 6);
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 8), head);
    // Three writes (1460, 1460 and 0 bytes), each reported before and after.
    for (size_t i = 8; i < 14; ++i)
        EXPECT_EQ(texts[i], i % 2 == 0 ? " SENDING_REQUEST" : " REQUEST_SENT");
    EXPECT_EQ(texts[14], " RECEIVING_RESPONSE");
    EXPECT_EQ(texts[15], " RESPONSE_RECEIVED");
    EXPECT_EQ(texts.back(), " HANDLE_CLOSING");

    // The bar is untouched until the first block is counted, then shows 50, then 100.
    ASSERT_FALSE(window.progress.empty());
    // 1460 of 2920 gives 50 and 2920 of 2920 gives 100. The empty third write adds no bytes, so no
    // other value appears.
    EXPECT_EQ(window.progress.front(), 50);
    EXPECT_EQ(window.progress.back(), 100);
    // window.events holds texts and progress in one order, so counting status texts before the
    // first progress event shows when the bar first moves.
    size_t firstProgress = 0;
    while (window.events[firstProgress].rfind("progress", 0) != 0) ++firstProgress;
    int statusBefore = 0;
    for (size_t i = 0; i < firstProgress; ++i)
        statusBefore += window.events[i].rfind("text 1002", 0) == 0;
    EXPECT_EQ(statusBefore, 9);  // the head's eight reports and the first write's "sending"
    for (int p : window.progress) EXPECT_TRUE(p == 50 || p == 100) << p;
}

// The same password comes out of chunked, gzip, close-delimited and 201 answers alike, and it is
// then percent-encoded into the address.
TEST_F(UploadTest, AnswersOfEveryShapeBecomeThePassword) {
    const std::string long600(600, 'p');
    struct Case {
        const char* name;
        std::string answer;
        std::string password;  // as it stands in the address
    } cases[] = {
        {"499 bytes", Answer(std::string(499, 'q')), std::string(499, 'q')},
        // Only the first 500 bytes are read: a NUL there ends the answer.
        {"NUL before a long rest", Answer("pw" + std::string(1, '\0') + long600), "pw"},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n",
         "abcdefg"},
        {"gzip", Answer(Gzip("zipped-pw"), "Content-Encoding: gzip\r\n"), "zipped-pw"},
        {"until close", "HTTP/1.0 200 OK\r\n\r\nclosed-pw", "closed-pw"},
        // Bytes that would break the address are percent-encoded, UTF-8 included.
        {"special", Answer("a b&c#d%e+f"), "a%20b%26c%23d%25e%2Bf"},
        {"UTF-8", Answer("gr\xC3\xBC\xC3\x9F"), "gr%C3%BC%C3%9F"},
        // The answer is a text: it ends at its first NUL byte.
        {"nul", Answer(std::string("pw\0rest", 7)), "pw"},
        {"201", "HTTP/1.1 201 Created\r\nContent-Length: 7\r\n\r\ncreated", "created"},
    };
    // One body file serves every row; only the answer differs.
    WriteFile(bodyFile, "body");
    for (const auto& c : cases) {
        // The server's script runs while this iteration's c is alive, and the server ends with the
        // row.
        CRawHttpServer server([&](CRawHttpServer::CConnection& conn) {
            if (conn.ReadRequest()) conn.Send(c.answer);
            conn.Close();
        });
        SetService(server.HostAndPort());
        EXPECT_EQ(Post(), "") << c.name;
        EXPECT_EQ(accountUrl.str(),
                  "http://" + server.HostAndPort() +
                      "/glimmerprints.php?username=Ann.Lee@example.com&password=" + c.password)
            << c.name;
    }
    EXPECT_TRUE(Boxes().empty());
}

// A 100-character address and a 499-byte password make an address longer than 600 characters, and
// both are kept whole. The last 509 characters are the 10 of "&password=" and the 499 of the
// password.
TEST_F(UploadTest, AnAddressOfAnyLengthIsEncodedWhole) {
    email = std::string(96, 'a') + "@b.c";
    WriteFile(bodyFile, "body");
    CRawHttpServer server([](CRawHttpServer::CConnection& c) {
        if (c.ReadRequest()) c.Send(Answer(std::string(499, 'z')));
        c.Close();
    });
    SetService(server.HostAndPort());
    ASSERT_EQ(Post(), "");
    EXPECT_GT(accountUrl.GetLength(), 600);
    EXPECT_EQ(accountUrl.Right(509).str(), "&password=" + std::string(499, 'z'));
    // The address has only letters, '@' and '.', so it appears unencoded.
    EXPECT_NE(accountUrl.Find(std::string(96, 'a') + "@b.c"), -1);
}

// A failure row. Without a script no server runs and host is the service setting. boxPrefixes and
// raisedPrefix are compared whole with the boxes and the raised text.
struct FailureCase {
    const char* name;
    std::function<void(CRawHttpServer::CConnection&)> script;  // null: no server
    std::string host;                                          // used without a server
    std::vector<std::string> boxPrefixes;                      // the request's own box
    std::string raisedPrefix;
};

// Every row shows one box of the request's own, naming the failing call and a code, and raises the
// general text with the same code. The account address and the body file stay untouched.
TEST_F(UploadTest, FailuresShowTheirTextsAndKeepTheBodyFile) {
    const std::string body(100000, 'b');
    const FailureCase cases[] = {
        {"refused",
         nullptr,
         "127.0.0.1:" + std::to_string(ClosedPort()),
         {"Error on HttpSendRequestEx 12029\n"},
         "UseHttpSendReqEx failed 12029"},
        {"unresolvable",
         nullptr,
         "print-service.invalid",
         {"Error on HttpSendRequestEx 12007\n"},
         "UseHttpSendReqEx failed 12007"},
        {"never answers",
         [](CRawHttpServer::CConnection& c) {
             c.ReadRequest();
             // Keeps the connection open without answering until the client gives up and closes
             // it.
             c.WaitForPeerClose();
         },
         "",
         {"Error on HttpEndRequest 12002 \n"},
         "UseHttpSendReqEx failed 12002"},
        {"reset after the request",
         [](CRawHttpServer::CConnection& c) {
             c.ReadRequest();
             // Ends the connection abruptly once the request has been read.
             c.Reset();
         },
         "",
         {"Error on HttpEndRequest 12031 \n"},
         "UseHttpSendReqEx failed 12031"},
        {"garbage answer",
         [](CRawHttpServer::CConnection& c) {
             // The status line is not HTTP.
             if (c.ReadRequest()) c.Send("NONSENSE\r\n\r\n");
             c.Close();
         },
         "",
         {"Error on HttpEndRequest 12152 \n"},
         "UseHttpSendReqEx failed 12152"},
    };
    for (const auto& c : cases) {
        WriteFile(bodyFile, body);
        // A marker value, so a failed post can be seen to leave the address alone.
        accountUrl = "previous";
        std::unique_ptr<CRawHttpServer> server;
        if (c.script) {
            // The server lives only for this row; the unique_ptr destroys it at the end of the
            // iteration.
            server = std::make_unique<CRawHttpServer>(c.script);
            SetService(server->HostAndPort());
        } else {
            SetService(c.host);
        }
        std::string raised = Post();
        EXPECT_EQ(raised, c.raisedPrefix) << c.name;
        EXPECT_EQ(Boxes(), c.boxPrefixes) << c.name;
        EXPECT_EQ(accountUrl, "previous") << c.name;
        EXPECT_EQ(ReadFile(bodyFile), body) << c.name;
    }
}

// A refused order and an answer that is no password raise one box of their own: neither the
// request's own box nor the general 160 comes with it.
TEST_F(UploadTest, AnswersThatExplainTheFailureRaiseOneTextAndShowNoBox) {
    const std::string body(100000, 'b');
    // A refusal shows at most the first line of its body, cut to 200 characters. An image or an
    // empty body shows only the status. A 200 whose body is markup, and a 204 without a body,
    // raise their own texts about the missing password.
    const struct {
        const char* name;
        std::string answer;
        std::string raised;
    } cases[] = {
        {"500 answer", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\noops!",
         "The print service did not accept the order (status 500):\n\noops!"},
        {"404 without a body", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
         "The print service did not accept the order (status 404)."},
        {"403 as an image",
         "HTTP/1.1 403 Forbidden\r\nContent-Type: image/gif\r\n"
         "Content-Length: 6\r\n\r\nGIF89a",
         "The print service did not accept the order (status 403)."},
        // The reason is read up to 4 KiB: a long first line is shown cut, the rest unread.
        {"long reason",
         "HTTP/1.1 429 Too Many\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'r'),
         "The print service did not accept the order (status 429):\n\n" + std::string(200, 'r')},
        {"gzip reason",
         "HTTP/1.1 409 Conflict\r\nContent-Encoding: gzip\r\nContent-Length: " +
             std::to_string(Gzip("Order already placed\n").size()) + "\r\n\r\n" +
             Gzip("Order already placed\n"),
         "The print service did not accept the order (status 409):\n\nOrder already placed"},
        {"200 with a page", Answer("<html>gone</html>"),
         "The print service's answer was not a password (status 200):\n\n<html>gone</html>"},
        {"204 without a body", "HTTP/1.1 204 No Content\r\n\r\n",
         "The print service answered without a password (status 204)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(bodyFile, body);
        accountUrl = "previous";
        CRawHttpServer server([&c](CRawHttpServer::CConnection& conn) {
            // The server waits for the client to close, so the whole answer is read before the
            // connection ends.
            if (conn.ReadRequest() && conn.Send(c.answer)) conn.WaitForPeerClose();
        });
        SetService(server.HostAndPort());
        // Post returns the raised text, and the empty Boxes show that it comes alone.
        EXPECT_EQ(Post(), c.raised);
        EXPECT_TRUE(Boxes().empty());
        EXPECT_EQ(accountUrl, "previous");
        EXPECT_EQ(ReadFile(bodyFile), body);
    }
}

// The server never reads. It closes after 20 ms, while the 8 MiB body is still being sent.
TEST_F(UploadTest, ServerClosingMidBodyFailsTheTransfer) {
    WriteFile(bodyFile, std::string(8 << 20, 'm'));
    CRawHttpServer server([](CRawHttpServer::CConnection& c) {
        c.Pause(std::chrono::milliseconds(20));
        c.Close();  // after the head, in the middle of the body
    });
    SetService(server.HostAndPort());
    std::string raised = Post();
    ASSERT_EQ(Boxes().size(), 1u);
    const std::string& box = Boxes()[0];
    // Where the loss shows depends on the socket buffers: a write or the end of the request.
    bool known =
        box == "InternetWriteFile failed 12030" || box == "InternetWriteFile failed 12031" ||
        box == "Error on HttpEndRequest 12030 \n" || box == "Error on HttpEndRequest 12031 \n";
    EXPECT_TRUE(known) << box;
    // Only the common start is checked, so either of the two codes is accepted.
    EXPECT_EQ(raised.rfind("UseHttpSendReqEx failed 1203", 0), 0u) << raised;
    // Only the file's existence is checked here, not its content.
    EXPECT_TRUE(Exists(bodyFile));
}

// A service that refuses the order as soon as the head arrives stops taking the body: the
// failed write then finds its answer, and the customer reads the refusal, not a line fault.
TEST_F(UploadTest, AnEarlyRefusalReachesTheCustomerWhenTheBodyCannotBeSent) {
    // A 32 MiB body, far more than the refusing server takes in.
    const std::string body(32 << 20, 'e');
    const std::string reason = "body larger than 1 MB";
    // Content-Length counts the trailing newline, which ShownFirstLine drops as the end of the
    // first line.
    const std::string refusal =
        "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(reason.size() + 1) + "\r\n\r\n" + reason + "\n";
    using Connection = CRawHttpServer::CConnection;
    const struct {
        const char* name;
        std::function<void(Connection&)> script;
    } cases[] = {
        {"answer after the head, then close",
         [&](Connection& c) {
             if (c.ReadHead() && c.Send(refusal)) c.Close();
         }},
        {"some body read, answer, body dropped for a while, then close",
         [&](Connection& c) {
             // Reads 200000 body bytes before answering, then drains single bytes for 300 ms
             // before closing.
             if (!c.ReadHead() || !c.Skip(200000) || !c.Send(refusal)) return;
             const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
             while (std::chrono::steady_clock::now() < end && c.Skip(1)) {
             }
             c.Close();
         }},
        {"answer after the head, then reset",
         [&](Connection& c) {
             if (c.ReadHead() && c.Send(refusal)) c.Reset();
         }},
        {"answer after the head, then no more reading",
         [&](Connection& c) {
             // Keeps the connection open but reads nothing more for five seconds.
             if (c.ReadHead() && c.Send(refusal)) c.Pause(std::chrono::seconds(5));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(bodyFile, body);
        accountUrl = "previous";
        CRawHttpServer server(c.script);
        SetService(server.HostAndPort());
        // However the connection ends, the 413 refusal with its reason is the only text raised.
        EXPECT_EQ(Post(), "The print service did not accept the order (status 413):\n\n" + reason);
        EXPECT_TRUE(Boxes().empty());
        EXPECT_EQ(accountUrl, "previous");
        EXPECT_EQ(ReadFile(bodyFile), body);
    }
}

// No body file is written, so opening it fails, and the server closes any connection at once. The
// raised code is 2, the box names the path after a line break, and accountUrl keeps the fixture's
// empty value.
TEST_F(UploadTest, MissingBodyFileShowsItsPath) {
    CRawHttpServer server([](CRawHttpServer::CConnection& c) { c.Close(); });
    SetService(server.HostAndPort());
    EXPECT_EQ(Post(), "UseHttpSendReqEx failed 2");
    EXPECT_EQ(Boxes(), std::vector<std::string>{"\nFailed to open local file " + bodyFile + "."});
    EXPECT_EQ(accountUrl, "");
}

// The dialog language selects the texts. With 1031 the same codes come in German texts. The second
// case expects another language's text for an answer whose control byte, escaped as \x01, makes it
// no password.
TEST_F(UploadTest, TextsFollowTheDialogLanguage) {
    language = 1031;
    SetService("127.0.0.1:" + std::to_string(ClosedPort()));
    WriteFile(bodyFile, "b");
    EXPECT_EQ(Post(), "'UseHttpSendReqEx' fehlgeschlagen 12029");
    EXPECT_EQ(Boxes(), std::vector<std::string>{"Fehler bei 'HttpSendRequestEx' 12029\n"});

    language = 1036;
    CRawHttpServer server([](CRawHttpServer::CConnection& c) {
        if (c.ReadRequest() && c.Send(Answer("pw\x01"))) c.WaitForPeerClose();
    });
    SetService(server.HostAndPort());
    EXPECT_EQ(Post(),
              "La r\xC3\xA9ponse du service d'impression n'\xC3\xA9tait pas un mot de passe "
              "(statut 200) :\n\npw\\x01");
}

}  // namespace
