// The glimmerprints program itself: start-up line, an order, a clean stop on SIGTERM, start-up
// failures, and the request log.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "AccountPage.h"
#include "Harness.h"
#include "Photos.h"
#include "Program.h"
#include "Thumbnail.h"
#include "Version.h"

namespace {

using namespace gptest;

// Two runs share one data folder: the first is stopped with SIGTERM and the second with SIGINT.
// The order is placed only in the first run, and the second run must still serve it.
TEST(Program, ServesAnOrderAndStopsOnSigterm) {
    TempDir temp;
    const std::string data = (temp.path() / "data").string();
    std::string password;
    // Each pass starts a new Program on the same data folder, so whatever the second pass sees was
    // written by the first run and survived its shutdown.
    for (int signal_number : {SIGTERM, SIGINT}) {
        // Port 0 lets the kernel pick a free port. ReadLine waits up to ten seconds for the
        // start-up line, and PortOf takes the chosen port from it; a line without a port fails the
        // ASSERT_GT.
        Program program({"--listen", "127.0.0.1:0", "--data", data, "--quiet"});
        auto line = program.ReadLine(std::chrono::seconds(10));
        ASSERT_TRUE(line);
        const int port = PortOf(*line);
        ASSERT_GT(port, 0) << *line;

        // The password is empty only on the first pass, so exactly one order is posted. The body
        // of its 200 answer is the password that the account page needs on both passes.
        if (password.empty()) {
            auto answer = PostOrder(port, BuildBody(OrderParts("ann@example.com", TwoPictures())));
            ASSERT_TRUE(answer);
            ASSERT_EQ(answer->status, 200) << answer->body;
            password = answer->body;
        }
        // The second run finds the first run's order.
        auto page = Get(port, AccountTarget("ann@example.com", password));
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
        // The search includes the surrounding > and <, so PV0001.jpg must appear as element text
        // on the page, not just anywhere in the markup.
        EXPECT_NE(page->body.find(">PV0001.jpg<"), std::string::npos);

        // Wait returning 0 means the signal led to an ordinary exit with status 0 rather than
        // death by the signal, for both SIGTERM and SIGINT.
        program.Signal(signal_number);
        EXPECT_EQ(program.Wait(std::chrono::seconds(10)), 0) << "signal " << signal_number;
    }
    // One row after two runs: the order persisted across a restart, and the second run added none.
    EXPECT_EQ(CountRows(temp.path() / "data", "orders"), 1);
}

// SIGTERM: a connection that has not sent a whole request is closed at once; an order whose
// body is still arriving is taken to its end and answered before the program exits.
TEST(Program, SigtermLetsRequestsInProgressFinish) {
    TempDir temp;
    const fs::path data = temp.path() / "data";
    Program program({"--listen", "127.0.0.1:0", "--data", data.string(), "--quiet"});
    auto line = program.ReadLine(std::chrono::seconds(10));
    ASSERT_TRUE(line);
    const int port = PortOf(*line);
    ASSERT_GT(port, 0) << *line;

    // This connection sends the first 10 bytes of a request line, with no line end. The service
    // therefore holds a request that is not yet whole when the signal arrives.
    const int waiting = OpenConnection(port);
    ASSERT_GE(waiting, 0);
    ASSERT_EQ(::send(waiting, "GET /glimm", 10, MSG_NOSIGNAL), 10);
    const std::string body = BuildBody(OrderParts("ann@example.com", TwoPictures()));
    // The head declares the whole body's length, but only half the body follows it now. The
    // service must keep reading after the signal to reach the end.
    const std::string head = OrderRequestHead(port, std::to_string(body.size()));
    const int ordering = OpenConnection(port);
    ASSERT_GE(ordering, 0);
    const std::string first = head + body.substr(0, body.size() / 2);
    ASSERT_EQ(::send(ordering, first.data(), first.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(first.size()));
    // The service has the order's head once its staging folder exists.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Poll every 5 ms, for at most ten seconds, until the staging folder under tmp is non-empty.
    // If the signal came before the service had the head, this connection would count as "not a
    // whole request" and be closed instead of answered.
    while (fs::is_empty(data / "tmp") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(fs::is_empty(data / "tmp"));

    program.Signal(SIGTERM);
    char byte;
    // recv returning 0 means an orderly close with no bytes sent. Any answer would return more
    // than 0, and a reset would return -1.
    EXPECT_EQ(::recv(waiting, &byte, 1, 0), 0) << "closed without an answer";
    ::close(waiting);
    // The rest of the body is sent only after SIGTERM, so the service must still accept input on a
    // request already in progress.
    const std::string rest = body.substr(body.size() / 2);
    ASSERT_EQ(::send(ordering, rest.data(), rest.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(rest.size()));
    std::string raw;
    char buffer[4096];
    // Reading until recv returns 0 or less collects everything up to the service's close, so
    // ParseAnswer sees the whole answer.
    for (ssize_t got; (got = ::recv(ordering, buffer, sizeof buffer, 0)) > 0;) {
        raw.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ordering);
    auto answer = ParseAnswer(raw);
    ASSERT_TRUE(answer) << raw;
    EXPECT_EQ(answer->status, 200) << answer->body;
    // Exit status 0 together with one stored order shows the program finished that order before it
    // stopped.
    EXPECT_EQ(program.Wait(std::chrono::seconds(10)), 0);
    EXPECT_EQ(CountRows(data, "orders"), 1);
}

// The first program must be up, with its start-up line read, before the second starts. The second
// must then fail with status 1 and an "in use" message, while the first still stops cleanly
// afterwards.
TEST(Program, OneProgramPerDataFolder) {
    TempDir temp;
    const std::string data = (temp.path() / "data").string();
    Program first({"--listen", "127.0.0.1:0", "--data", data, "--quiet"});
    ASSERT_TRUE(first.ReadLine(std::chrono::seconds(10)));
    Program second({"--listen", "127.0.0.1:0", "--data", data, "--quiet"});
    EXPECT_EQ(second.Wait(std::chrono::seconds(10)), 1);
    EXPECT_NE(second.Stderr().find("in use"), std::string::npos);
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(std::chrono::seconds(10)), 0);
}

// Every start-up failure ends the program with status 1 and one line that names the cause and
// the file or address concerned; nothing goes to stdout.
TEST(Program, StartupFailuresNameTheirCause) {
    TempDir temp;
    const fs::path file = temp.path() / "file";
    // A regular file: using it, or a path beneath it, as the data folder fails with "not a
    // directory".
    std::ofstream(file) << "a file, not a folder";
    const fs::path not_a_database = temp.path() / "not-a-database";
    fs::create_directories(not_a_database);
    // 4096 bytes of 'x' where the database file belongs: a file that exists but is not a database.
    std::ofstream(not_a_database / "glimmerprints.db") << std::string(4096, 'x');
    const fs::path database_folder = temp.path() / "database-folder";
    // A folder where the database file belongs, so opening it as a database fails.
    fs::create_directories(database_folder / "glimmerprints.db");
    const fs::path short_key = temp.path() / "short-key";
    fs::create_directories(short_key);
    // A key file of 10 bytes, which the expected message compares against the 32 it needs.
    std::ofstream(short_key / "secret.key") << "0123456789";
    // A data folder with an order, whose key was not restored with it.
    const fs::path lost_key = temp.path() / "lost-key";
    {
        // RunningService lives only in this block, so the service has stopped before the key is
        // removed and the folder holds an order whose key is gone.
        RunningService service(Config(lost_key));
        auto answer =
            PostOrder(service.port(), BuildBody(OrderParts("ann@example.com", TwoPictures())));
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 200);
    }
    fs::remove(lost_key / "secret.key");

    const std::string first_data = (temp.path() / "first").string();
    // This program runs for the whole case loop. It holds first_data and its port for the "data
    // folder in use" and "port in use" cases, and must still work after them.
    Program first({"--listen", "127.0.0.1:0", "--data", first_data, "--quiet"});
    auto line = first.ReadLine(std::chrono::seconds(10));
    ASSERT_TRUE(line);
    const int port = PortOf(*line);
    ASSERT_GT(port, 0) << *line;
    const std::string in_use = "127.0.0.1:" + std::to_string(port);

    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string message;
    } const kCases[] = {
        {"data folder not creatable",
         {"--data", (file / "data").string()},
         "cannot create the data folder " + (file / "data").string() + ": not a directory"},
        {"data folder is a file",
         {"--data", file.string()},
         "cannot create the data folder " + file.string() + ": not a directory"},
        {"database file not a database",
         {"--data", not_a_database.string()},
         (not_a_database / "glimmerprints.db").string() +
             " is not a database (file is not a database)"},
        {"database file a folder",
         {"--data", database_folder.string()},
         "cannot use the database " + (database_folder / "glimmerprints.db").string() +
             ": unable to open database file"},
        {"secret key of the wrong size",
         {"--data", short_key.string()},
         (short_key / "secret.key").string() +
             " is not a secret key: it holds 10 bytes instead of 32"},
        {"secret key missing while orders need it",
         {"--data", lost_key.string()},
         (lost_key / "secret.key").string() +
             " is missing, and the database holds orders whose passwords derive from it; "
             "restore it from the backup of the data folder"},
        {"data folder in use",
         {"--data", first_data},
         first_data + " is in use by another glimmerprints"},
        // The second service on the port must not start: the kernel would split the orders
        // between the two data folders.
        {"port in use",
         {"--data", (temp.path() / "second").string(), "--listen", in_use},
         "cannot listen on " + in_use + ": address already in use"},
        {"address not of this machine",
         {"--data", (temp.path() / "third").string(), "--listen", "192.0.2.1:8080"},
         "cannot listen on 192.0.2.1:8080: cannot assign requested address"},
    };
    // Each case starts a program with only its listed arguments. It must exit with 1, write
    // exactly "glimmerprints: ", the message and one newline to stderr, and write nothing to
    // stdout.
    for (const Case& c : kCases) {
        Program program(c.args);
        EXPECT_EQ(program.Wait(std::chrono::seconds(10)), 1) << c.what;
        EXPECT_EQ(program.Stderr(), "glimmerprints: " + c.message + "\n") << c.what;
        EXPECT_EQ(program.Stdout(), "") << c.what;
    }

    // The first service still takes every order on its port (five exports, each its own).
    for (int i = 0; i < 5; ++i) {
        std::vector<Picture> pictures = TwoPictures();
        // Suffixes .0 to .4 give each order file names that differ from the other four orders'.
        for (Picture& picture : pictures) picture.file_name += "." + std::to_string(i);
        auto answer = PostOrder(port, BuildBody(OrderParts("ann@example.com", pictures)));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200) << answer->body;
    }
    // All five orders landed in the first program's database, so none of the failed starts went on
    // listening and took a share of them.
    EXPECT_EQ(CountRows(first_data, "orders"), 5);
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(std::chrono::seconds(10)), 0);
}

// Without --quiet, one line per request goes to stderr: time, client, method, path (never the
// query with its password), status, and for a refused order the reason the client was told.
// Behind a trusted proxy the log names the client it forwards; anyone else's forwarding line
// is ignored.
TEST(Program, LogsTheForwardedClientOfATrustedProxyOnly) {
    TempDir temp;
    Program program({"--listen", "127.0.0.1:0", "--data", (temp.path() / "data").string(),
                     "--trusted-proxy", "127.0.0.2"});
    auto line = program.ReadLine(std::chrono::seconds(10));
    ASSERT_TRUE(line);
    const int port = PortOf(*line);
    ASSERT_GT(port, 0) << *line;
    auto proxied = GetFromWith("127.0.0.2", port, "/", {"X-Forwarded-For: 203.0.113.7"});
    ASSERT_TRUE(proxied) << "no connection from 127.0.0.2";
    EXPECT_EQ(proxied->status, 200);
    auto forged = GetFromWith("127.0.0.1", port, "/favicon.ico", {"X-Forwarded-For: 198.51.100.1"});
    ASSERT_TRUE(forged);
    EXPECT_EQ(forged->status, 200);
    program.Signal(SIGTERM);
    ASSERT_EQ(program.Wait(std::chrono::seconds(10)), 0);
    const std::string log = program.Stderr();
    // The pattern starts at the Z that ends the timestamp and ends at the newline, so client,
    // method, path and status must be the whole rest of the line.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(Z 203\.0\.113\.7 GET / 200\n)"))) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(Z 127\.0\.0\.1 GET /favicon\.ico 200\n)")))
        << log;
    // The forwarded address from the other client must not appear anywhere in the log, not even
    // partly.
    EXPECT_EQ(log.find("198.51.100.1"), std::string::npos) << log;
}

TEST(Program, LogsOneLinePerRequest) {
    TempDir temp;
    Program program({"--listen", "127.0.0.1:0", "--data", (temp.path() / "data").string()});
    auto line = program.ReadLine(std::chrono::seconds(10));
    ASSERT_TRUE(line);
    const int port = PortOf(*line);
    ASSERT_GT(port, 0) << *line;

    // The five requests that follow are made in the order of kExpected; each is expected to leave
    // one log line.
    auto order = PostOrder(port, BuildBody(OrderParts("ann@example.com", TwoPictures())));
    ASSERT_TRUE(order);
    ASSERT_EQ(order->status, 200);
    const std::string password = order->body;
    std::vector<Part> broken = OrderParts("ann@example.com", TwoPictures());
    // With element 1 removed the order is refused with 400, and the log line carries the reason
    // "missing field email".
    broken.erase(broken.begin() + 1);  // the email field
    auto refused = PostOrder(port, BuildBody(broken));
    ASSERT_TRUE(refused);
    ASSERT_EQ(refused->status, 400);
    auto page = Get(port, AccountTarget("ann@example.com", password));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    // A wrong password gives 403. The later check that "wrong" is absent shows the query string is
    // not logged.
    auto denied = Get(port, "/picture?username=ann%40example.com&password=wrong&id=1");
    ASSERT_TRUE(denied);
    ASSERT_EQ(denied->status, 403);
    // Bytes that are not HTTP at all get a 400. The log shows "-" for the method and the path,
    // since neither could be read. The loop below drains the answer until the service closes.
    int fd = OpenConnection(port);
    ASSERT_GE(fd, 0);
    const std::string garbage = "NOT HTTP\r\n\r\n";
    ASSERT_EQ(::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(garbage.size()));
    char buffer[512];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);

    program.Signal(SIGTERM);
    ASSERT_EQ(program.Wait(std::chrono::seconds(10)), 0);
    const std::string log = program.Stderr();
    // The real password was sent in the account page's query, so its absence shows that query is
    // not logged either.
    EXPECT_EQ(log.find(password), std::string::npos) << log;
    EXPECT_EQ(log.find("wrong"), std::string::npos) << log;
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string text; std::getline(in, text);) lines.push_back(text);
    // An ISO-8601 UTC time with milliseconds, such as 2024-01-02T03:04:05.678Z, followed by the
    // client address and a space.
    const std::string time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z 127\.0\.0\.1 )";
    const std::vector<std::string> kExpected = {
        "POST /pvp.php 200",
        "POST /pvp.php 400 missing field email",
        "GET /glimmerprints.php 200",
        "GET /picture 403",
        "- - 400",
    };
    // stderr must hold exactly these five lines and nothing else, with no start-up or shutdown
    // text.
    ASSERT_EQ(lines.size(), kExpected.size()) << log;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // regex_match must cover the whole line, so no extra text before or after, such as a
        // query, may appear.
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(time + kExpected[i]))) << lines[i];
    }
}

// --help on stdout with status 0; a bad command line as one line and a pointer to --help on
// stderr with status 2. The program names itself glimmerprints, not by the path it was
// started with.
TEST(Program, HelpAndBadCommandLines) {
    {
        Program help({"--help"});
        EXPECT_EQ(help.Wait(std::chrono::seconds(10)), 0);
        const std::string out = help.Stdout();
        // rfind with start position 0 returns 0 only if the output begins with the given usage
        // line.
        EXPECT_EQ(out.rfind("usage: glimmerprints --data DIR", 0), 0u) << out;
        // The help must also give usage lines for the orders and backup forms of the command.
        EXPECT_NE(out.find("\nusage: glimmerprints orders --data DIR"), std::string::npos);
        EXPECT_NE(out.find("glimmerprints backup --data DIR TARGET\n"), std::string::npos);
        EXPECT_NE(out.find("  --version "), std::string::npos) << out;
        EXPECT_EQ(help.Stderr(), "");
    }
    // --version needs no --data and wins over the options around it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, {"--listen", "127.0.0.1:0", "--version"}}) {
        Program version(args);
        EXPECT_EQ(version.Wait(std::chrono::seconds(10)), 0);
        // PV_VERSION comes from Version.h and is pasted into the literal, so the test always
        // expects the version the program was built with.
        EXPECT_EQ(version.Stdout(), "glimmerprints " PV_VERSION "\n");
        EXPECT_EQ(version.Stderr(), "");
    }
    const std::string kPointer = "Try 'glimmerprints --help' for more information.\n";
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } const kBad[] = {
        {{}, "--data DIR is required"},
        {{"--data", "/tmp/x", "--frobnicate"}, "unknown option --frobnicate"},
        {{"--data", "/tmp/x", "--listen", "127.0.0.1"}, "bad value for --listen: 127.0.0.1"},
        {{"--data", "/tmp/x", "--max-body", "lots"}, "bad value for --max-body: lots"},
        {{"--listen", "127.0.0.1:0"}, "--data DIR is required"},
        {{"--data"}, "--data needs a value"},
        {{"--data", "/tmp/x", "--data", "/tmp/y"}, "--data given twice"},
    };
    // Each bad command line must exit with 2 and print exactly one error line plus kPointer, with
    // nothing on stdout.
    for (const Case& c : kBad) {
        Program program(c.args);
        EXPECT_EQ(program.Wait(std::chrono::seconds(10)), 2) << ::testing::PrintToString(c.args);
        EXPECT_EQ(program.Stderr(), "glimmerprints: " + c.error + "\n" + kPointer);
        EXPECT_EQ(program.Stdout(), "");
    }
}

// Modes of everything under `dir` that are not `file_mode` (files) or 0700 (folders), one text
// each.
std::vector<std::string> NotPrivate(const fs::path& dir, mode_t file_mode = 0600) {
    std::vector<std::string> found;
    struct stat info {};
    // The top folder itself must be 0700. If stat fails, info stays zero-filled, and the folder is
    // reported with mode 0.
    if (::stat(dir.c_str(), &info) != 0 || (info.st_mode & 07777) != 0700) {
        found.push_back(dir.filename().string() + " " + std::to_string(info.st_mode & 07777));
    }
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        // lstat judges a symbolic link by its own mode, not its target's. Entries that cannot be
        // read are skipped.
        if (::lstat(entry.path().c_str(), &info) != 0) continue;
        // For example, a file at 0644 checked with the default 0600 yields "name 0644", with the
        // path relative to dir and the mode in four-digit octal.
        const mode_t want = S_ISDIR(info.st_mode) ? 0700 : file_mode;
        if ((info.st_mode & 07777) != want) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", info.st_mode & 07777);
            found.push_back(fs::relative(entry.path(), dir).string() + " " + mode);
        }
    }
    return found;
}

// The data folder holds addresses and photographs: whatever the umask the service starts
// with, everything it makes there is its user's alone, and a folder that an earlier version
// left open to others is closed, with everything in it.
TEST(Program, DataFolderIsPrivateWhateverTheUmask) {
    TempDir temp;
    const fs::path data = temp.path() / "data";
    const fs::path old = temp.path() / "old";
    // A data folder as an earlier version left it under the umask 022.
    {
        // A first run creates the old data folder and stores one order in it, so the folder holds
        // a database, pictures and a key.
        Program earlier({"--listen", "127.0.0.1:0", "--data", old.string(), "--quiet"});
        auto line = earlier.ReadLine(std::chrono::seconds(10));
        ASSERT_TRUE(line);
        auto answer =
            PostOrder(PortOf(*line), BuildBody(OrderParts("ann@example.com", TwoPictures())));
        ASSERT_TRUE(answer && answer->status == 200);
        earlier.Signal(SIGTERM);
        ASSERT_EQ(earlier.Wait(std::chrono::seconds(10)), 0);
    }
    // Every entry is opened up to 0755 or 0644, the modes that umask 022 would give.
    for (const auto& entry : fs::recursive_directory_iterator(old)) {
        fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
    }
    fs::permissions(old, fs::perms(0755));
    // The check that the setup took effect: at least one entry must differ from 0700, even with
    // 0644 allowed for files.
    ASSERT_FALSE(NotPrivate(old, 0644).empty());

    // With umask 0, a service that relied on the umask would create files readable and writable by
    // everyone. Both programs start while it is in force. The old umask is restored on both paths,
    // including before the rethrow, so the rest of the test process is unaffected.
    const mode_t umask_before = ::umask(0);
    std::unique_ptr<Program> fresh;
    std::unique_ptr<Program> upgraded;
    try {
        fresh = std::make_unique<Program>(std::vector<std::string>{
            "--listen", "127.0.0.1:0", "--data", data.string(), "--quiet"});
        upgraded = std::make_unique<Program>(
            std::vector<std::string>{"--listen", "127.0.0.1:0", "--data", old.string(), "--quiet"});
    } catch (...) {
        ::umask(umask_before);
        throw;
    }
    ::umask(umask_before);
    auto line = fresh->ReadLine(std::chrono::seconds(10));
    ASSERT_TRUE(line);
    const int port = PortOf(*line);
    // The upgraded program reaching its start-up line shows it has dealt with the opened-up folder
    // before the check below.
    ASSERT_TRUE(upgraded->ReadLine(std::chrono::seconds(10)));

    // An order, its page and its thumbnail: database, pictures and thumbnail on disk.
    const std::vector<Picture> pictures = {{"a.jpg", "4x6", "1", PhotoBytes(640, 480, ".jpg")}};
    auto answer = PostOrder(port, BuildBody(OrderParts("ann@example.com", pictures)));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
    // The thumbnail target uses the returned password and the id of the first stored picture row.
    const std::string thumbnail =
        PictureTarget("/thumbnail", "ann@example.com", answer->body, PictureRows(data).front().id);
    auto image = Get(port, thumbnail);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->headers["content-type"], "image/jpeg");
    // Fetching the thumbnail must leave its file on disk, so the privacy check below covers it
    // too.
    EXPECT_TRUE(fs::exists(glimmer::ThumbnailPath(PictureRows(data).front().file)));

    // Checked with the default file mode 0600: every file in both folders must be 0600, and every
    // folder 0700.
    EXPECT_EQ(NotPrivate(data), std::vector<std::string>{});
    EXPECT_EQ(NotPrivate(old), std::vector<std::string>{});
    fresh->Signal(SIGTERM);
    upgraded->Signal(SIGTERM);
    EXPECT_EQ(fresh->Wait(std::chrono::seconds(10)), 0);
    EXPECT_EQ(upgraded->Wait(std::chrono::seconds(10)), 0);
}

}  // namespace
