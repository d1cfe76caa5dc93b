#pragma once
// The last line of a benchmark program's run: what it did and what it cost, and its boxes
// when it failed.

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>

#include "platform/ErrorText.h"

// Every box of `failure` on stderr; the exit status of a failed run.
inline int ReportBoxes(const CErrorText& failure) {
    for (const CBoxText& box : failure.Boxes())
        std::fprintf(stderr, "box: %s\n", box.text.GetString());
    return 1;
}

// "body_bytes=<n> seconds=<s> cpu_s=<user+system seconds> peak_rss_kb=<k>" on stdout.
inline void ReportRun(std::uint64_t bodyBytes, double seconds) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("body_bytes=%llu seconds=%.4f cpu_s=%.3f peak_rss_kb=%ld\n",
                static_cast<unsigned long long>(bodyBytes), seconds, cpu, usage.ru_maxrss);
}
