// Posts a body file to a print service with the tool's upload and prints the time and the
// peak memory.   bench_upload BODYFILE HOST:PORT EMAIL
// Output, one line: "body_bytes=<n> seconds=<s> cpu_s=<user+system s> peak_rss_kb=<k>"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "host/Catalogue.h"
#include "host/Messages.h"
#include "platform/ErrorText.h"
#include "submit/TransferStatus.h"
#include "submit/Upload.h"
#include "support/ConsoleWindow.h"
#include "support/RunReport.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_upload BODYFILE HOST:PORT EMAIL\n");
        return 2;
    }
    // The default waits, which the application uses.
    const UploadRequest upload{ServiceAddressOf(argv[2]), argv[1], argv[3], {}, {}, {}, {}, {}};
    // The status reports go to a window, as the dialog's do.
    CConsoleWindow window;
    RequestContext context{&window, 0, 0, {}};

    const auto start = std::chrono::steady_clock::now();
    try {
        PostBodyFile(upload, context, CMessages(LANG_ENGLISH));
    } catch (const CErrorText& e) {
        return ReportBoxes(e);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    ReportRun(std::filesystem::file_size(argv[1]), seconds);
    return 0;
}
