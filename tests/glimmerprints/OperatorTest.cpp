// The operator's commands (orders, orders show, orders export, backup) on the data folder of
// a running service.

#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Harness.h"
#include "OperatorCommands.h"
#include "Program.h"

namespace {

using namespace gptest;

// `status` stays -1 unless the command ran and returned.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs an operator command in this process, with string streams standing in for stdout and stderr.
Outcome Operator(const std::vector<std::string>& args) {
    std::ostringstream out;
    std::ostringstream err;
    Outcome run;
    run.status = glimmer::RunOperatorCommand(args, out, err);
    run.out = out.str();
    run.err = err.str();
    return run;
}

// Posts an order and expects 200. The answer body is returned, and the backup test passes it as
// the order's password.
std::string Place(int port, const std::string& email, const std::vector<Picture>& pictures) {
    const std::optional<Answer> answer = PostOrder(port, BuildBody(OrderParts(email, pictures)));
    EXPECT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
    return answer ? answer->body : std::string();
}

// Reads orders.created for one order straight from glimmerprints.db, opened read-only. The result
// is empty when there is no such row.
std::string CreatedOf(const fs::path& data, std::int64_t order) {
    sqlite3* db = nullptr;
    sqlite3_open_v2((data / "glimmerprints.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT created FROM orders WHERE id = ?", -1, &stmt, nullptr);
    sqlite3_bind_int64(stmt, 1, order);
    std::string created;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        created = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return created;
}

// Splits on '\n'; a final newline adds no empty line.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(OperatorCommands, ListAndShowWhileTheServiceRuns) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    RunningService service(Config(data));
    Place(service.port(), "ann@example.com", TwoPictures());
    Place(service.port(), "bob@example.com",
          {{"D:\\Fotos\\line\tbreak.jpg", "13x18", "5", JpegBytes(1234, 7)}});
    Place(service.port(), "Ann@Example.com", {{"x.jpg", "4x6", "1", JpegBytes(100, 8)}});
    const std::string created = CreatedOf(data, 1);

    // The list is newest first: a header, then orders 3, 2 and 1.
    const Outcome list = Operator({"orders", "--data", data.string()});
    ASSERT_EQ(list.status, 0) << list.err;
    const std::vector<std::string> lines = Lines(list.out);
    ASSERT_EQ(lines.size(), 4u) << list.out;
    EXPECT_EQ(lines[0], "order\tcreated (UTC)\tpictures\tprints\tbytes\taddress");
    EXPECT_EQ(lines[1].substr(0, 2), "3\t");
    EXPECT_EQ(lines[2].substr(0, 2), "2\t");
    EXPECT_EQ(lines[2].substr(lines[2].find('\t', 2)), "\t1\t5\t1234\tbob@example.com");
    // The 2 pictures, 3 prints and 9500 bytes of order 1 are the totals of TwoPictures.
    EXPECT_EQ(lines[3], "1\t" + created + "\t2\t3\t9500\tann@example.com");

    // --limit 1 keeps the header and the newest order only.
    const Outcome limited = Operator({"orders", "--data", data.string(), "--limit", "1"});
    EXPECT_EQ(Lines(limited.out).size(), 2u);
    // Addresses compare without regard to letter case: one account, two orders.
    const Outcome ann =
        Operator({"orders", "--data=" + data.string(), "--email", "ANN@example.COM"});
    ASSERT_EQ(Lines(ann.out).size(), 3u) << ann.out;
    EXPECT_EQ(Lines(ann.out)[1].substr(0, 2), "3\t");
    EXPECT_EQ(Lines(ann.out)[2].substr(0, 2), "1\t");

    const Outcome show = Operator({"orders", "--data", data.string(), "show", "2"});
    ASSERT_EQ(show.status, 0) << show.err;
    // Order 1 stored two pictures and order 2 one, so rows[2] is order 2's picture.
    const std::vector<PictureRow> rows = PictureRows(data);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_NE(show.out.find("address  bob@example.com\n"), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("pictures 1, prints 5, 1234 bytes\n"), std::string::npos);
    // The tab the customer's name held is shown, not obeyed.
    EXPECT_NE(show.out.find("  file      D:\\Fotos\\line?break.jpg\n"), std::string::npos);
    EXPECT_NE(show.out.find("  format    13x18\n  quantity  5\n  size      1234 bytes\n"),
              std::string::npos);
    EXPECT_NE(show.out.find("  stored    " + rows[2].file.string() + "\n"), std::string::npos);

    // Through the program, beside the service that holds the folder's lock.
    Program program({"orders", "--data", data.string(), "--limit", "2"});
    // A separate process reading while the service holds the folder's lock must print the header
    // and the two newest rows, the same as the in-process list.
    EXPECT_EQ(program.Stdout(), Lines(list.out)[0] + "\n" + lines[1] + "\n" + lines[2] + "\n");
    EXPECT_EQ(program.Wait(std::chrono::seconds(10)), 0);
}

TEST(OperatorCommands, BadCommandLinesAndFailures) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    { RunningService service(Config(data)); }
    const std::string d = data.string();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const Case kCases[] = {
        {{"orders"}, 2, "--data DIR is required"},
        {{"orders", "--data", d, "--data", d}, 2, "--data given twice"},
        {{"orders", "--data", d, "--frob", "1"}, 2, "unknown option --frob for orders"},
        {{"orders", "--data", d, "--limit", "0"}, 2, "bad --limit: 0"},
        {{"orders", "--data", d, "show"}, 2, "orders show needs an order number"},
        {{"orders", "--data", d, "show", "x1"}, 2, "bad order number: x1"},
        {{"orders", "--data", d, "export", "1"},
         2,
         "orders export needs an order number and a folder"},
        {{"orders", "--data", d, "delete", "1"}, 2, "unknown orders command delete"},
        {{"backup", "--data", d}, 2, "backup needs one target folder"},
        {{"orders", "--data", d, "show", "7"}, 1, "no order 7 in " + d},
        {{"orders", "--data", (dir.path() / "none").string()},
         1,
         "no database at " + (dir.path() / "none" / "glimmerprints.db").string() +
             " (is --data the service's data folder?)"},
    };
    // Usage errors exit 2 and add the --help hint, other failures exit 1 without it, and nothing
    // is written to stdout.
    for (const Case& c : kCases) {
        const Outcome run = Operator(c.args);
        EXPECT_EQ(run.status, c.status) << c.message;
        std::string expected = "glimmerprints: " + c.message + "\n";
        if (c.status == 2) expected += "Try 'glimmerprints --help' for more information.\n";
        EXPECT_EQ(run.err, expected);
        EXPECT_EQ(run.out, "");
    }
    // A bad command line makes the program exit 2 without creating the backup folder.
    Program program({"backup", "--data", d, "--data", d, (dir.path() / "b").string()});
    EXPECT_EQ(program.Stderr(),
              "glimmerprints: --data given twice\nTry 'glimmerprints --help' for more "
              "information.\n");
    EXPECT_EQ(program.Wait(std::chrono::seconds(10)), 2);
    EXPECT_FALSE(fs::exists(dir.path() / "b"));
}

TEST(OperatorCommands, ExportCopiesThePicturesUnderTheCustomersNames) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const std::vector<Picture> pictures = {
        {"C:\\Users\\ann\\IMG_1.jpg", "10x15", "2", JpegBytes(3000, 1)},
        {"/home/ann/IMG_1.jpg", "13x18", "1", JpegBytes(4000, 2)},
        {"..hidden", "4x6", "3", PngBytes(5000, 3)},
        {"manifest.csv", "4x6", "1", PngBytes(600, 4)},
        {"a,\"b\".jpg", "9x13, glossy", "1", JpegBytes(700, 5)},
        {"folder\\", "4x6", "1", JpegBytes(800, 6)},
        // Texts a spreadsheet would run as formulas.
        {"@sum.jpg", "=HYPERLINK(\"http://x\")", "1", JpegBytes(900, 7)},
    };
    // Expected export names in picture order. Repeated base names gain " (2)", leading dots are
    // dropped and an extension is added from the bytes, a clash with manifest.csv is renamed, and
    // a name with nothing left becomes picture.jpg.
    const char* const kNames[] = {"IMG_1.jpg",   "IMG_1 (2).jpg", "hidden.png", "manifest (2).csv",
                                  "a,\"b\".jpg", "picture.jpg",   "@sum.jpg"};
    {
        RunningService service(Config(data));
        Place(service.port(), "ann@example.com", TwoPictures());
        Place(service.port(), "ann@example.com", pictures);
    }
    const fs::path target = dir.path() / "print" / "order2";
    const Outcome run =
        Operator({"orders", "--data", data.string(), "export", "2", target.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "exported order 2 (7 pictures) to " + target.string() + "\n");

    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(target)) {
        files.insert(entry.path().filename().string());
    }
    // One file per picture plus manifest.csv.
    EXPECT_EQ(files.size(), pictures.size() + 1);
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_EQ(ReadFile(target / kNames[i]), pictures[i].content) << kNames[i];
    }
    const std::string created = CreatedOf(data, 2);
    // The manifest is CSV: fields with commas or quotes are quoted with their quotes doubled, and
    // a field starting with '@' or '=' gets a leading apostrophe.
    EXPECT_EQ(ReadFile(target / "manifest.csv"),
              "position,file,format,quantity,address,date\n"
              "1,IMG_1.jpg,10x15,2,ann@example.com," +
                  created + "\n" + "2,IMG_1 (2).jpg,13x18,1,ann@example.com," + created + "\n" +
                  "3,hidden.png,4x6,3,ann@example.com," + created + "\n" +
                  "4,manifest (2).csv,4x6,1,ann@example.com," + created + "\n" +
                  "5,\"a,\"\"b\"\".jpg\",\"9x13, glossy\",1,ann@example.com," + created + "\n" +
                  "6,picture.jpg,4x6,1,ann@example.com," + created + "\n" +
                  "7,'@sum.jpg,\"'=HYPERLINK(\"\"http://x\"\")\",1,ann@example.com," + created +
                  "\n");

    // A folder with anything in it is refused and left as it was.
    const Outcome again =
        Operator({"orders", "--data", data.string(), "export", "1", target.string()});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err,
              "glimmerprints: " + target.string() + " is not empty; give a new or empty folder\n");
    EXPECT_EQ(ReadFile(target / "IMG_1.jpg"), pictures[0].content);
    // An empty one is taken.
    fs::create_directories(dir.path() / "empty");
    EXPECT_EQ(Operator({"orders", "--data", data.string(), "export", "1",
                        (dir.path() / "empty").string()})
                  .status,
              0);
    // An existing but empty folder is accepted; order 1's first picture is exported there as
    // PV0001.jpg.
    EXPECT_EQ(ReadFile(dir.path() / "empty" / "PV0001.jpg"), TwoPictures()[0].content);
}

TEST(OperatorCommands, ExportNames) {
    const std::string png = PngBytes(64, 1);
    const std::string jpeg = JpegBytes(64, 1);
    const struct {
        std::string sent;
        std::string bytes;
        std::string name;
    } kCases[] = {
        {"C:\\a\\b.JPG", jpeg, "b.JPG"},
        {"/x/y/scan", png, "scan.png"},
        {"scan.", jpeg, "scan..jpg"},
        {"...", jpeg, "picture.jpg"},
        {"../../etc/passwd", jpeg, "passwd.jpg"},
        {"tab\there.tiff", png, "tab_here.tiff"},
        {"photo.jpeg-old", png, "photo.jpeg-old.png"},
        {"", "GIF89a....", "picture.gif"},
        {std::string(300, 'a') + ".jpg", jpeg, std::string(200, 'a') + ".jpg"},
        // A cut never splits a UTF-8 character.
        {std::string(199, 'a') + "\xc3\xa9" + "x", jpeg, std::string(199, 'a') + ".jpg"},
    };
    for (const auto& c : kCases) {
        // The cases expect the base name after the last slash or backslash, with leading dots
        // stripped and tabs turned into '_'. An extension taken from the bytes is added when the
        // name lacks one, and a long name is cut to 200 bytes before the extension.
        EXPECT_EQ(glimmer::ExportName(c.sent, c.bytes), c.name) << c.sent;
    }
}

// The backup is taken while a client keeps placing orders. Every order answered before it
// began is in it, none sent after it ended is, and a service started on it opens every
// order it holds with that order's password.
TEST(OperatorCommands, BackupDuringUploadsStartsAndOpensEveryOrder) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path backup = dir.path() / "backup";
    struct Placed {
        std::string email;
        std::string password;
        bool after_backup;
    };
    std::vector<Placed> placed;
    std::mutex mutex;
    std::atomic<bool> backup_done{false};
    std::atomic<bool> stop{false};
    Outcome run;
    std::size_t answered_before = 0;
    {
        RunningService service(Config(data));
        // `after` is read before posting, so an order marked after_backup was sent only once the
        // backup command had returned.
        auto place = [&](int i) {
            const bool after = backup_done;
            const std::string email = "c" + std::to_string(i % 3) + "@example.com";
            const std::string password =
                Place(service.port(), email,
                      {{"IMG_" + std::to_string(i) + ".jpg", "4x6", "1",
                        JpegBytes(20000 + static_cast<std::size_t>(i), static_cast<unsigned>(i))},
                       {"b.png", "10x15", "2", PngBytes(30000, static_cast<unsigned>(i))}});
            std::lock_guard<std::mutex> lock(mutex);
            placed.push_back({email, password, after});
        };
        // Three orders are placed before the uploader thread starts.
        for (int i = 0; i < 3; ++i) place(i);
        std::thread uploader([&] {
            for (int i = 3; !stop; ++i) place(i);
        });
        // Waits until at least 8 orders are answered; all of those were answered before the backup
        // began.
        while (true) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::lock_guard<std::mutex> lock(mutex);
            if (placed.size() >= 8) {
                answered_before = placed.size();
                break;
            }
        }
        // The backup runs while the uploader keeps posting.
        run = Operator({"backup", "--data", data.string(), backup.string()});
        backup_done = true;
        // Keeps uploading until an order sent after the backup has been answered, then stops the
        // uploader and joins it.
        while (true) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::lock_guard<std::mutex> lock(mutex);
            if (placed.back().after_backup) break;
        }
        stop = true;
        uploader.join();
    }
    ASSERT_EQ(run.status, 0) << run.err;
    // The backup's order count must match the number its output reports.
    const std::int64_t orders = CountRows(backup, "orders");
    EXPECT_NE(run.out.find("backed up " + std::to_string(orders) + " orders"), std::string::npos)
        << run.out;
    EXPECT_EQ(IntegrityCheck(backup), "ok");
    EXPECT_EQ(ReadFile(backup / "secret.key"), ReadFile(data / "secret.key"));
    // Only the owner may read, write or enter the backup folder.
    EXPECT_EQ(fs::status(backup).permissions() & fs::perms::all, fs::perms::owner_all);
    // Each picture in the backup has its recorded size and the same bytes as the file at the same
    // relative path in the data folder.
    for (const PictureRow& row : PictureRows(backup)) {
        const std::string bytes = ReadFile(row.file);
        EXPECT_EQ(bytes.size(), static_cast<std::size_t>(row.size));
        EXPECT_EQ(bytes, ReadFile(data / fs::relative(row.file, backup)));
    }

    glimmer::ServiceConfig config = Config(backup);
    config.login_failures = 1000;
    RunningService restored(config);
    std::int64_t opened = 0;
    // Orders answered before the backup must open, and orders sent after it must be refused; those
    // in between may go either way. The number that open must equal the rows in the backup.
    for (std::size_t i = 0; i < placed.size(); ++i) {
        const std::optional<Answer> page =
            Get(restored.port(), AccountTarget(placed[i].email, placed[i].password));
        ASSERT_TRUE(page);
        if (i < answered_before) {
            EXPECT_EQ(page->status, 200) << "order answered before, " << i;
        }
        if (placed[i].after_backup) {
            EXPECT_EQ(page->status, 403) << "order sent after, " << i;
        }
        opened += page->status == 200;
    }
    EXPECT_EQ(opened, orders);
}

TEST(OperatorCommands, BackupRefusesAFolderInUseAndAMissingKey) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    {
        RunningService service(Config(data));
        Place(service.port(), "ann@example.com", TwoPictures());
    }
    fs::create_directories(dir.path() / "full");
    std::ofstream(dir.path() / "full" / "keep") << "mine";
    // A target folder that already holds a file is refused with status 1, and its file is left as
    // it was.
    const Outcome full =
        Operator({"backup", "--data", data.string(), (dir.path() / "full").string()});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(ReadFile(dir.path() / "full" / "keep"), "mine");

    // With secret.key moved away, the backup fails with status 1, the error names the missing
    // key's path, and no target folder is created.
    fs::rename(data / "secret.key", dir.path() / "key");
    const Outcome keyless =
        Operator({"backup", "--data", data.string(), (dir.path() / "b").string()});
    EXPECT_EQ(keyless.status, 1);
    EXPECT_NE(keyless.err.find((data / "secret.key").string()), std::string::npos) << keyless.err;
    EXPECT_FALSE(fs::exists(dir.path() / "b"));
}

}  // namespace
