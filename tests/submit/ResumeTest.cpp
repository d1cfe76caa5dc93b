// Resuming an upload that broke off, against a scripted service that speaks resumable
// upload: the 104 with the upload resource, the offset (HEAD) and the append (PATCH).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "host/Catalogue.h"
#include "platform/ErrorText.h"
#include "platform/WaitHook.h"
#include "submit/Upload.h"
#include "submit/UploadResource.h"
#include "support/RawHttpServer.h"
#include "support/RecordingWindow.h"
#include "support/TempDir.h"

namespace {

using Connection = CRawHttpServer::CConnection;

// 4 << 20 is 4194304 bytes (4 MiB), so a service holding 3 MiB puts the progress bar at exactly
// 75.
constexpr std::size_t kBodySize = 4 << 20;
// The scripted 104 answers hand out this path, and the tests expect it back in the HEAD and PATCH
// request lines and in the kept list.
const std::string kResource = "/uploads/0123456789abcdef0123456789abcdef";
const std::string kPassword = "pw-7Kq";

// Each byte is (i * 131 + 7) % 251, so byte 0 is 7 and byte 1 is 138. A resume at the wrong offset
// sends different bytes unless the error is a multiple of 251.
std::string Body() {
    std::string body(kBodySize, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + 7) % 251);
    return body;
}

// This is the text before the first space. A request with no space comes back whole.
std::string Method(const std::string& request) {
    return request.substr(0, request.find(' '));
}

// This takes the head through the blank line. With no blank line, find gives npos, npos + 4 wraps
// to 3, and only the first three characters come back.
std::string HeadOf(const std::string& request) {
    return request.substr(0, request.find("\r\n\r\n") + 4);
}

// BodyOf uses the same wrap: without a blank line it returns everything from the fourth character
// on.
std::string BodyOf(const std::string& request) {
    return request.substr(request.find("\r\n\r\n") + 4);
}

// The Location header of this interim answer is where the client later sends its HEAD and PATCH.
// The answer has no body.
std::string Interim(const std::string& location) {
    return "HTTP/1.1 104 Upload Resumption Supported\r\nLocation: " + location + "\r\n\r\n";
}

// For example, Offset(3145728) yields "Upload-Offset: 3145728" and "Upload-Complete: ?0", the
// structured-field boolean for false.
std::string Offset(std::uint64_t offset, bool complete = false) {
    return "HTTP/1.1 204 No Content\r\nUpload-Offset: " + std::to_string(offset) +
           "\r\nUpload-Complete: " + (complete ? "?1" : "?0") + "\r\n\r\n";
}

// Content-Length is set to the password's exact size so the client reads all of it. The upload's
// result address ends with this password.
std::string Password() {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(kPassword.size()) + "\r\n\r\n" + kPassword;
}

// The POST's 104, then `taken` bytes of its body, then a reset.
void PostBreaksAfter(Connection& c, std::size_t taken, const std::string& location = kResource) {
    // Each step runs only if the one before it succeeded. If the client drops out while the body
    // is being skipped, no reset is sent.
    if (c.ReadHead() && c.Send(Interim(location)) && c.Skip(taken)) c.Reset();
}

class ResumeTest : public ::testing::Test {
protected:
    CTempDir dir;
    CRecordingWindow window;
    const std::string bodyFile = dir / "order.txt";
    const std::string body = Body();
    // Pointing hDlg at the recording window makes every progress update land in window.events,
    // where Progress reads them.
    RequestContext context;
    // The callback in Request appends here.
    std::vector<std::string> kept;  // every resource the upload asked to keep

    ResumeTest() {
        context.hDlg = &window;
        WriteFile(bodyFile, body);
    }

    // The last member records each resource the upload asks to keep. The resume pair here is 20 ms
    // and 2 s; later tests shrink it to 50 ms and 600 ms.
    UploadRequest Request(const std::string& hostAndPort) {
        UploadRequest upload{ServiceAddressOf(hostAndPort.c_str()),
                             bodyFile.c_str(),
                             "ann@example.com",
                             {2000, 2000, 2000},
                             "0123456789abcdef0123456789abcdef",
                             {{std::chrono::milliseconds(20)}, std::chrono::seconds(2)},
                             {},
                             [this](const std::string& r) { kept.push_back(r); }};
        return upload;
    }

    // The upload's result: the account address, or the text of its last box.
    std::string Post(const UploadRequest& upload) {
        // Success becomes the address string, and a CErrorText becomes "box: " plus its text, so
        // each test tells the outcome by that prefix alone.
        try {
            return PostBodyFile(upload, context, CMessages(LANG_ENGLISH)).str();
        } catch (const CErrorText& e) {
            return "box: " + e.Text().str();
        }
    }

    // "progress 1001 " is 14 characters, so "progress 1001 75" yields 75.
    std::vector<int> Progress() const {
        std::vector<int> out;
        for (const auto& e : window.events)
            if (e.rfind("progress 1001 ", 0) == 0) out.push_back(std::stoi(e.substr(14)));
        return out;
    }
};

TEST_F(ResumeTest, ABreakMidBodyResumesAtTheServicesOffsetAndSendsOnlyTheRest) {
    // 3 << 20 is 3145728, three quarters of the body.
    constexpr std::size_t kHeld = 3 << 20;
    // The counter is shared with the server's handler and picks the script for each new
    // connection.
    std::atomic<int> connection{0};
    CRawHttpServer server([&](Connection& c) {
        switch (connection++) {
            case 0:
                // The service reads 1000 bytes beyond the offset it reports on the next
                // connection. The client must resume from the HEAD's answer, not from what it
                // sent.
                return PostBreaksAfter(c, kHeld + 1000);
            case 1:  // the service holds less than it read: what it has on disk
                if (c.ReadHead()) c.Send(Offset(kHeld));
                return c.Close();
            default:
                if (c.ReadRequest()) c.Send(Password());
                return c.Close();
        }
    });
    const std::string result = Post(Request(server.HostAndPort()));
    ASSERT_EQ(result, "http://" + server.HostAndPort() +
                          "/glimmerprints.php?username=ann@example.com&password=" + kPassword);
    const auto requests = server.Requests();
    // The three requests are the broken POST, the HEAD asking for the offset, and one PATCH
    // carrying the rest.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(Method(requests[0]), "POST");
    // The first POST already declares the whole body as the complete upload.
    EXPECT_NE(HeadOf(requests[0]).find("\r\nUpload-Complete: ?1\r\n\r\n"), std::string::npos);
    EXPECT_EQ(HeadOf(requests[1]),
              "HEAD " + kResource + " HTTP/1.1\r\nHost: " + server.HostAndPort() + "\r\n\r\n");
    // Content-Length here is 4194304 - 3145728 = 1048576.
    EXPECT_EQ(HeadOf(requests[2]),
              "PATCH " + kResource + " HTTP/1.1\r\nHost: " + server.HostAndPort() +
                  "\r\nContent-Type: application/partial-upload\r\nUpload-Offset: " +
                  std::to_string(kHeld) + "\r\nUpload-Complete: ?1\r\nContent-Length: " +
                  std::to_string(kBodySize - kHeld) + "\r\n\r\n");
    // The comparison sits inside EXPECT_TRUE so that a failure prints this note instead of a
    // megabyte of bytes.
    EXPECT_TRUE(BodyOf(requests[2]) == body.substr(kHeld)) << "the rest of the body, byte for byte";
    EXPECT_EQ(kept.front(), kResource);
    // From the break on, the bar shows what the service holds: never back to zero.
    const std::vector<int> progress = Progress();
    ASSERT_FALSE(progress.empty());
    // 3145728 * 100 / 4194304 = 75.
    const auto atBreak = std::find(progress.begin(), progress.end(), 75);
    ASSERT_NE(atBreak, progress.end()) << "the bar at the service's offset, 3 of 4 MiB";
    // From the first 75 onward, no value drops below it.
    EXPECT_TRUE(std::all_of(atBreak, progress.end(), [](int p) { return p >= 75; }));
    EXPECT_EQ(progress.back(), 100);
}

// The answers a service gives on the resume road, and what the upload then does.
struct ResumeCase {
    const char* name;
    std::vector<CRawHttpServer::Script> after;  // the connections after the broken POST
    std::vector<std::string> methods;           // every request, the POST included
    bool completes;
};

// Only the head is read, since a HEAD carries no body.
void HeadAnswers(Connection& c, const std::string& answer) {
    if (c.ReadHead()) c.Send(answer);
    c.Close();
}

// The whole request, body included, is read before the answer is sent, so a PATCH's bytes are
// consumed first.
void Answers(Connection& c, const std::string& answer) {
    if (c.ReadRequest()) c.Send(answer);
    c.Close();
}

// Each case's methods list must match the requests seen exactly, so the cases also pin down how
// many attempts follow each answer.
const ResumeCase kCases[] = {
    {"whole_body_arrived_answer_lost",  // an empty append at the end gets the answer
     {[](Connection& c) { HeadAnswers(c, Offset(kBodySize, true)); },
      [](Connection& c) { Answers(c, Password()); }},
     {"POST", "HEAD", "PATCH"},
     true},
    {"offset_conflict_appends_at_the_right_offset",
     {[](Connection& c) { HeadAnswers(c, Offset(1 << 20)); },
      [](Connection& c) {
          // The 409 names 2097152 (2 MiB), not the 1 MiB from the HEAD. The second PATCH shows the
          // client retries at the offset from the conflict answer.
          Answers(c,
                  "HTTP/1.1 409 Conflict\r\nUpload-Offset: 2097152\r\nContent-Length: 0\r\n\r\n");
      },
      [](Connection& c) { Answers(c, Password()); }},
     {"POST", "HEAD", "PATCH", "PATCH"},
     true},
    {"resource_gone_starts_again_with_a_post",
     {[](Connection& c) { HeadAnswers(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"); },
      [](Connection& c) { Answers(c, Password()); }},
     {"POST", "HEAD", "POST"},
     true},
    {"busy_service_is_asked_again",
     {[](Connection& c) {
          // Retry-After 1 is followed by a second HEAD rather than a PATCH or a box.
          HeadAnswers(c, "HTTP/1.1 503 Busy\r\nRetry-After: 1\r\nContent-Length: 0\r\n\r\n");
      },
      [](Connection& c) { HeadAnswers(c, Offset(0)); },
      [](Connection& c) { Answers(c, Password()); }},
     {"POST", "HEAD", "HEAD", "PATCH"},
     true},
    {"a_refusal_of_the_append_is_the_last_word",
     {[](Connection& c) { HeadAnswers(c, Offset(0)); },
      [](Connection& c) {
          // "key reused!!\n" is 13 bytes, matching Content-Length. Because completes is false, the
          // result must start with "box: " and no further request may follow.
          Answers(c,
                  "HTTP/1.1 422 Unprocessable\r\nContent-Type: text/plain\r\nContent-Length: "
                  "13\r\n\r\nkey reused!!\n");
      }},
     {"POST", "HEAD", "PATCH"},
     false},
};

class ResumeCaseTest : public ResumeTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(ResumeCaseTest, EndsAsTheServiceSays) {
    const ResumeCase& c = GetParam();
    std::atomic<std::size_t> connection{0};
    CRawHttpServer server([&](Connection& conn) {
        const std::size_t n = connection++;
        // Connection 0 is the breaking POST, so n - 1 indexes the scripts. Connections beyond the
        // list are closed without reading.
        if (n == 0) return PostBreaksAfter(conn, 1 << 20);
        if (n - 1 < c.after.size()) return c.after[n - 1](conn);
        conn.Close();
    });
    const std::string result = Post(Request(server.HostAndPort()));
    // completes is true exactly when the result lacks the "box: " prefix.
    EXPECT_EQ(result.rfind("box: ", 0) != 0, c.completes) << result;
    std::vector<std::string> methods;
    for (const std::string& r : server.Requests()) methods.push_back(Method(r));
    EXPECT_EQ(methods, c.methods);
    // Connections that sent nothing still count here, so any extra attempt fails this check even
    // though Requests would not show it.
    EXPECT_EQ(connection.load(), c.methods.size()) << "no attempt beyond these";
}

// Case names become test names, which is why they use underscores and no spaces.
INSTANTIATE_TEST_SUITE_P(Answers, ResumeCaseTest, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(ResumeTest, AnUploadWithoutProgressGivesUpWithTheLastBoxAfterItsStretch) {
    std::atomic<int> connection{0};
    CRawHttpServer server([&](Connection& c) {
        if (connection++ == 0) return PostBreaksAfter(c, 1 << 20);
        // Each later attempt is reset before anything is read.
        c.Reset();  // every later attempt breaks at once
    });
    UploadRequest upload = Request(server.HostAndPort());
    // Attempts pause 50 ms, and the run is expected to give up after at least 600 ms.
    upload.resume = {{std::chrono::milliseconds(50)}, std::chrono::milliseconds(600)};
    int hooks = 0;  // the window's turns while the upload waits
    const CWaitHook hook([&hooks] { ++hooks; });
    const auto started = std::chrono::steady_clock::now();
    const std::string result = Post(upload);
    const auto took = std::chrono::steady_clock::now() - started;
    // At least half as many hook calls as wait slices fit in 600 ms are required.
    EXPECT_GE(hooks, 600 / kWaitSliceMs / 2) << "the window answers during the pauses";
    EXPECT_EQ(result.rfind("box: ", 0), 0u) << result;
    EXPECT_GE(took, std::chrono::milliseconds(600));
    // The upper bound guards against waiting much longer than the stretch.
    EXPECT_LT(took, std::chrono::seconds(5));
    // Four connections are the POST plus at least three later attempts.
    EXPECT_GE(connection.load(), 4) << "attempts with pauses between them";
}

// A service that names a new resource at every POST and forgets each before it is asked
// never holds more of the body: that is no progress, and the upload gives up in its time.
TEST_F(ResumeTest, NewResourcesWithoutProgressAreGivenUpOnToo) {
    std::atomic<int> posts{0};
    CRawHttpServer server([&](Connection& c) {
        if (!c.ReadHead()) return;
        if (Method(c.Request()) == "POST") {
            // The locations run /uploads/0, /uploads/1 and so on, so every POST names a fresh
            // resource.
            const std::string location = "/uploads/" + std::to_string(posts++);
            if (c.Send(Interim(location)) && c.Skip(1 << 20)) c.Reset();
            return;
        }
        // Every HEAD gets 404, so no resource ever holds any of the body.
        c.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        c.Close();
    });
    UploadRequest upload = Request(server.HostAndPort());
    upload.resume = {{std::chrono::milliseconds(50)}, std::chrono::milliseconds(600)};
    const auto started = std::chrono::steady_clock::now();
    const std::string result = Post(upload);
    EXPECT_EQ(result.rfind("box: ", 0), 0u) << result;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_GE(posts.load(), 2) << "the POST went again once a resource was gone";
}

TEST_F(ResumeTest, AServiceThatOffersNoResumptionGetsOnePostAndABox) {
    CRawHttpServer server([](Connection& c) {
        // No 104 is sent, so the client never learns a resource: one request, and nothing kept.
        if (c.ReadHead() && c.Skip(1 << 20)) c.Reset();
    });
    const std::string result = Post(Request(server.HostAndPort()));
    EXPECT_EQ(result.rfind("box: ", 0), 0u) << result;
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_TRUE(kept.empty());
}

TEST_F(ResumeTest, AResourceOnAnotherServerIsNeverUsed) {
    CRawHttpServer server([](Connection& c) {
        // The absolute Location names another host. UploadResourceOf rejects such a location, as
        // the last test shows, so no HEAD follows.
        PostBreaksAfter(c, 1 << 20, "http://elsewhere.example:8080" + kResource);
    });
    const std::string result = Post(Request(server.HostAndPort()));
    EXPECT_EQ(result.rfind("box: ", 0), 0u) << result;
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(ResumeTest, AKeptResourceIsResumedWithoutAPost) {
    CRawHttpServer server([](Connection& c) {
        // With the resource preset, the first request is the HEAD. It reports 10 bytes missing,
        // and the PATCH's 10 bytes are skipped before the password is sent.
        if (!c.ReadHead()) return c.Close();
        if (Method(c.Request()) == "HEAD")
            c.Send(Offset(kBodySize - 10));
        else if (c.Skip(10))
            c.Send(Password());
        c.Close();
    });
    UploadRequest upload = Request(server.HostAndPort());
    upload.resource = kResource;
    EXPECT_EQ(Post(upload).rfind("http://", 0), 0u);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(Method(requests[0]), "HEAD");
    EXPECT_EQ(Method(requests[1]), "PATCH");
    EXPECT_NE(requests[1].find("\r\nUpload-Offset: " + std::to_string(kBodySize - 10) + "\r\n"),
              std::string::npos);
}

// The resource of an interim answer, and the fields' values.
TEST(UploadResourceTest, LocationsAndFieldValues) {
    const ServiceAddress plain = ServiceAddressOf("127.0.0.1:8080");
    const ServiceAddress secure = ServiceAddressOf("https://prints.example");
    struct Case {
        std::string head;
        const ServiceAddress* service;
        std::optional<std::string> resource;
    };
    // The header name is matched regardless of case, and surrounding spaces are trimmed. An
    // absolute location counts only with the service's scheme, host and port. Spaces, relative or
    // network paths, a length of kMaxUploadResource + 1, any status other than 104, or a missing
    // Location give nothing.
    const Case cases[] = {
        {Interim("/uploads/ab12"), &plain, "/uploads/ab12"},
        {"HTTP/1.1 104 Upload Resumption Supported\r\nlocation:   /u/1  \r\n", &plain, "/u/1"},
        {Interim("http://127.0.0.1:8080/uploads/ab12"), &plain, "/uploads/ab12"},
        {Interim("HTTPS://PRINTS.example/uploads/ab12"), &secure, "/uploads/ab12"},
        {Interim("http://prints.example/uploads/ab12"), &secure, std::nullopt},  // not TLS
        {Interim("http://127.0.0.1:8081/uploads/ab12"), &plain, std::nullopt},   // another port
        {Interim("//elsewhere.example/uploads/ab12"), &plain, std::nullopt},
        {Interim("/uploads/a b"), &plain, std::nullopt},
        {Interim("/" + std::string(kMaxUploadResource, 'a')), &plain, std::nullopt},
        {Interim("uploads/ab12"), &plain, std::nullopt},
        {"HTTP/1.1 100 Continue\r\nLocation: /uploads/ab12\r\n", &plain, std::nullopt},
        {"HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n", &plain, std::nullopt},
        {"HTTP/1.1 104 Upload Resumption Supported\r\n", &plain, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<std::string> location = UploadLocationOf(c.head);
        const std::optional<std::string> resource =
            location ? UploadResourceOf(*location, *c.service) : std::nullopt;
        EXPECT_EQ(resource, c.resource) << c.head;
    }

    // Spaces around the number are accepted, and only decimal digits count. Fifteen digits
    // (999999999999999) pass, while sixteen (1000000000000000) fail.
    EXPECT_EQ(SfOffsetOf(" 0 "), 0u);
    EXPECT_EQ(SfOffsetOf("999999999999999"), 999999999999999u);
    for (const char* bad : {"", "-1", "1.5", "1e3", "0x10", "1000000000000000", "12 3"})
        EXPECT_EQ(SfOffsetOf(bad), std::nullopt) << bad;
    // Only ?1 and ?0 are accepted, with a leading space allowed. A parameter such as ";a" makes
    // the value invalid.
    EXPECT_EQ(SfBooleanOf("?1"), true);
    EXPECT_EQ(SfBooleanOf(" ?0"), false);
    for (const char* bad : {"", "1", "true", "?", "?2", "?1;a"})
        EXPECT_EQ(SfBooleanOf(bad), std::nullopt) << bad;
}

}  // namespace
