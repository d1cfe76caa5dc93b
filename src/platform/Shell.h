#pragma once
// Starting programs without any shell (ShellExecuteA).

#include "platform/CString.h"

// With `parameters`, runs `file` with `parameters` as its one argument; without, opens
// `file` (an address) with `xdg-open`. Returns a value above 32 when the program was
// started, 32 or less when it could not be (a failed exec included). xdg-open counts as
// started only when it has not ended with an error within its first 3 seconds (no browser
// configured); still running then counts as started. Nothing is ever pasted into a shell
// command line, and a started program is never waited for beyond that.
int ShellExecuteA(const char* file, const char* parameters);
