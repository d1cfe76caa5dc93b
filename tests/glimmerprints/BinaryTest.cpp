// The glimmerprints program itself: start-up line, an order, a clean stop on SIGTERM, start-up
// failures, and the request log.

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "Harness.h"
#include "Program.h"

namespace {

using namespace gptest;

TEST(Program, ServesAnOrderAndStopsOnSigterm) {
    TempDir temp;
    const std::string data = (temp.path() / "data").string();
    std::string password;
    for (int signal_number : {SIGTERM, SIGINT}) {
        Program program({"--listen", "127.0.0.1:0", "--data", data, "--quiet"});
        auto line = program.ReadLine(std::chrono::seconds(10));
        ASSERT_TRUE(line);
        const int port = PortOf(*line);
        ASSERT_GT(port, 0) << *line;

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
        EXPECT_NE(page->body.find(">PV0001.jpg<"), std::string::npos);

        program.Signal(signal_number);
        EXPECT_EQ(program.Wait(std::chrono::seconds(10)), 0) << "signal " << signal_number;
    }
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

    const int waiting = OpenConnection(port);
    ASSERT_GE(waiting, 0);
    ASSERT_EQ(::send(waiting, "GET /glimm", 10, MSG_NOSIGNAL), 10);
    const std::string body = BuildBody(OrderParts("ann@example.com", TwoPictures()));
    const std::string head = OrderRequestHead(port, std::to_string(body.size()));
    const int ordering = OpenConnection(port);
    ASSERT_GE(ordering, 0);
    const std::string first = head + body.substr(0, body.size() / 2);
    ASSERT_EQ(::send(ordering, first.data(), first.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(first.size()));
    // The service has the order's head once its staging folder exists.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fs::is_empty(data / "tmp") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(fs::is_empty(data / "tmp"));

    program.Signal(SIGTERM);
    char byte;
    EXPECT_EQ(::recv(waiting, &byte, 1, 0), 0) << "closed without an answer";
    ::close(waiting);
    const std::string rest = body.substr(body.size() / 2);
    ASSERT_EQ(::send(ordering, rest.data(), rest.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(rest.size()));
    std::string raw;
    char buffer[4096];
    for (ssize_t got; (got = ::recv(ordering, buffer, sizeof buffer, 0)) > 0;) {
        raw.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ordering);
    auto answer = ParseAnswer(raw);
    ASSERT_TRUE(answer) << raw;
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(program.Wait(std::chrono::seconds(10)), 0);
    EXPECT_EQ(CountRows(data, "orders"), 1);
}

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
    std::ofstream(file) << "a file, not a folder";
    const fs::path not_a_database = temp.path() / "not-a-database";
    fs::create_directories(not_a_database);
    std::ofstream(not_a_database / "glimmerprints.db") << std::string(4096, 'x');
    const fs::path database_folder = temp.path() / "database-folder";
    fs::create_directories(database_folder / "glimmerprints.db");

    const std::string first_data = (temp.path() / "first").string();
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
    for (const Case& c : kCases) {
        Program program(c.args);
        EXPECT_EQ(program.Wait(std::chrono::seconds(10)), 1) << c.what;
        EXPECT_EQ(program.Stderr(), "glimmerprints: " + c.message + "\n") << c.what;
        EXPECT_EQ(program.Stdout(), "") << c.what;
    }

    // The first service still takes every order on its port.
    for (int i = 0; i < 5; ++i) {
        auto answer = PostOrder(port, BuildBody(OrderParts("ann@example.com", TwoPictures())));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200) << answer->body;
    }
    EXPECT_EQ(CountRows(first_data, "orders"), 5);
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(std::chrono::seconds(10)), 0);
}

// Without --quiet, one line per request goes to stderr: time, client, method, path (never the
// query with its password), status, and for a refused order the reason the client was told.
TEST(Program, LogsOneLinePerRequest) {
    TempDir temp;
    Program program({"--listen", "127.0.0.1:0", "--data", (temp.path() / "data").string()});
    auto line = program.ReadLine(std::chrono::seconds(10));
    ASSERT_TRUE(line);
    const int port = PortOf(*line);
    ASSERT_GT(port, 0) << *line;

    auto order = PostOrder(port, BuildBody(OrderParts("ann@example.com", TwoPictures())));
    ASSERT_TRUE(order);
    ASSERT_EQ(order->status, 200);
    const std::string password = order->body;
    std::vector<Part> broken = OrderParts("ann@example.com", TwoPictures());
    broken.erase(broken.begin() + 1);  // the email field
    auto refused = PostOrder(port, BuildBody(broken));
    ASSERT_TRUE(refused);
    ASSERT_EQ(refused->status, 400);
    auto page = Get(port, AccountTarget("ann@example.com", password));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    auto denied = Get(port, "/picture?username=ann%40example.com&password=wrong&id=1");
    ASSERT_TRUE(denied);
    ASSERT_EQ(denied->status, 403);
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
    EXPECT_EQ(log.find(password), std::string::npos) << log;
    EXPECT_EQ(log.find("wrong"), std::string::npos) << log;
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string text; std::getline(in, text);) lines.push_back(text);
    const std::string time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z 127\.0\.0\.1 )";
    const std::vector<std::string> kExpected = {
        "POST /pvp.php 200",
        "POST /pvp.php 400 missing field email",
        "GET /glimmerprints.php 200",
        "GET /picture 403",
        "- - 400",
    };
    ASSERT_EQ(lines.size(), kExpected.size()) << log;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(time + kExpected[i]))) << lines[i];
    }
}

TEST(Program, HelpAndBadCommandLines) {
    {
        Program help({"--help"});
        EXPECT_EQ(help.Wait(std::chrono::seconds(10)), 0);
        EXPECT_NE(help.Stdout().find("usage: "), std::string::npos);
    }
    const std::vector<std::vector<std::string>> kBad = {
        {},
        {"--data", "/tmp/x", "--frobnicate"},
        {"--data", "/tmp/x", "--listen", "127.0.0.1"},
        {"--data", "/tmp/x", "--max-body", "lots"},
        {"--listen", "127.0.0.1:0"},
    };
    for (const auto& args : kBad) {
        Program program(args);
        EXPECT_EQ(program.Wait(std::chrono::seconds(10)), 2) << ::testing::PrintToString(args);
        const std::string err = program.Stderr();
        EXPECT_NE(err.find("glimmerprints: "), std::string::npos) << err;
        EXPECT_EQ(program.Stdout(), "");
    }
}

}  // namespace
