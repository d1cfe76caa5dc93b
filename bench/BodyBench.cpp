// Writes the upload body of an exported order, as the OK workflow does (the control file read
// once, then head, order fields, pictures, close), and prints the time and the peak memory.
//   bench_body CONTROLFILE BODYFILE
// Output, one line: "body_bytes=<n> seconds=<s> cpu_s=<user+system s> peak_rss_kb=<k>"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "host/Catalogue.h"
#include "host/Messages.h"
#include "order/BodyFile.h"
#include "order/ControlFile.h"
#include "platform/ErrorText.h"
#include "platform/OutFile.h"
#include "support/RunReport.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_body CONTROLFILE BODYFILE\n");
        return 2;
    }
    const CMessages messages(LANG_ENGLISH);

    const auto start = std::chrono::steady_clock::now();
    try {
        const Order order = ReadControlFile(argv[1], messages);
        COutFile body;
        WriteBodyFile(body, argv[2], order, "bench@example.com", messages);
    } catch (const CErrorText& e) {
        return ReportBoxes(e);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    ReportRun(std::filesystem::file_size(argv[2]), seconds);
    return 0;
}
