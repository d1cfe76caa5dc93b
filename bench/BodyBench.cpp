// Writes the upload body of an exported order, as the OK workflow does (the control file read
// once, then head, order fields, pictures, close), and prints the time and the peak memory.
//   bench_body CONTROLFILE BODYFILE
// Output, one line: "body_bytes=<n> seconds=<s> cpu_s=<user+system s> peak_rss_kb=<k>"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "host/Catalogue.h"
#include "host/Messages.h"
#include "order/BodyFile.h"
#include "order/ControlFile.h"
#include "platform/ErrorText.h"
#include "platform/OutFile.h"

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
        for (const CBoxText& box : e.Boxes())
            std::fprintf(stderr, "box: %s\n", box.text.GetString());
        return 1;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("body_bytes=%llu seconds=%.4f cpu_s=%.3f peak_rss_kb=%ld\n",
                static_cast<unsigned long long>(std::filesystem::file_size(argv[2])), seconds, cpu,
                usage.ru_maxrss);
    return 0;
}
