#pragma once
// An optional record of what the program shows, for the real-window tests and for support:
// with PVPRINT_TRACE=<file> in the environment every caption, control text, progress step,
// message box and dialog end is appended to that file, one line each, as it happens. The
// status line of a transfer, which changes twice per block sent, is folded (see
// CTraceFold). Without the variable nothing is written.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// True when PVPRINT_TRACE names a trace file; callers skip building details otherwise.
bool TraceEnabled();

// Appends "<kind> <detail>" as one line; line breaks and backslashes in `detail` are
// written as \n, \r and \\ so that every event stays on its line. A folded line held back
// is written first.
void TraceEvent(std::string_view kind, std::string_view detail);

// Like TraceEvent, for a line that repeats fast: folded by the trace's CTraceFold.
void TraceFolded(std::string_view kind, std::string_view detail);

// Decides which of a fast stream of lines are written: a line is written the first time
// its text appears and otherwise at most once a second; a line held back is kept as the
// latest and is written before the next line of any other kind (a box, the end), so the
// trace still shows every text and the state at every event that follows.
class CTraceFold {
public:
    // The lines to write for a folded `line` at `nowMs` (a steady clock's milliseconds).
    std::vector<std::string> Take(const std::string& line, int64_t nowMs);
    // The line held back, if any, to be written now; forgets it.
    std::vector<std::string> Release();

private:
    // Distinct texts remembered; past this many, only the time lets a line through.
    static constexpr std::size_t kMaxSeen = 512;

    std::set<std::string> m_seen;
    std::string m_held;
    int64_t m_lastWrittenMs = 0;
    bool m_wroteAny = false;
};
