/*
 * Lazily opens the trace file once and appends escaped lines to it, flushing after each batch. One
 * process-wide CTraceFold is shared by both entry points: TraceFolded passes its line through the
 * fold, which may hold it back, while TraceEvent first writes any held line so that line comes
 * before the event's own.
 */
#include "app/Trace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int64_t kFoldIntervalMs = 1000;

// The trace file, opened on first use and kept open for the life of the process.
std::FILE* TraceFile() {
    // Initialised once; an unset or empty PVPRINT_TRACE leaves this null, so every later call
    // returns at once.
    static std::FILE* const file = [] {
        const char* path = std::getenv("PVPRINT_TRACE");
        return (path && *path) ? std::fopen(path, "a") : nullptr;
    }();
    return file;
}

CTraceFold& Fold() {
    static CTraceFold fold;
    return fold;
}

std::string Line(std::string_view kind, std::string_view detail) {
    std::string line(kind);
    // The separating space is added only for a non-empty detail, so TraceEvent("shown", "") writes
    // just "shown".
    if (!detail.empty()) line += ' ';
    for (char c : detail) {
        switch (c) {
            case '\n':
                line += "\\n";
                break;
            case '\r':
                line += "\\r";
                break;
            case '\\':
                line += "\\\\";
                break;
            default:
                line += c;
        }
    }
    return line;
}

void Write(std::FILE* file, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        std::fwrite(line.data(), 1, line.size(), file);
        std::fputc('\n', file);
    }
    // Flushed at once: a test reads the file while the program still runs.
    if (!lines.empty()) std::fflush(file);
}

}  // namespace

std::vector<std::string> CTraceFold::Take(const std::string& line, int64_t nowMs) {
    // Once m_seen holds kMaxSeen texts, insert is skipped and every line counts as repeated.
    // Example: a repeated line last written at 1000 ms is held at 1500 and written at 2000.
    const bool fresh = m_seen.size() < kMaxSeen && m_seen.insert(line).second;
    if (!fresh && m_wroteAny && nowMs - m_lastWrittenMs < kFoldIntervalMs) {
        m_held = line;
        return {};
    }
    m_held.clear();
    m_lastWrittenMs = nowMs;
    m_wroteAny = true;
    return {line};
}

std::vector<std::string> CTraceFold::Release() {
    if (m_held.empty()) return {};
    std::vector<std::string> out{std::move(m_held)};
    // Clears the moved-from string so m_held is surely empty.
    m_held.clear();
    return out;
}

bool TraceEnabled() {
    return TraceFile() != nullptr;
}

void TraceEvent(std::string_view kind, std::string_view detail) {
    std::FILE* file = TraceFile();
    if (!file) return;
    std::vector<std::string> lines = Fold().Release();
    lines.push_back(Line(kind, detail));
    Write(file, lines);
}

void TraceFolded(std::string_view kind, std::string_view detail) {
    std::FILE* file = TraceFile();
    if (!file) return;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    // Take may return no lines, and Write then skips the flush.
    Write(file, Fold().Take(Line(kind, detail), now.count()));
}
