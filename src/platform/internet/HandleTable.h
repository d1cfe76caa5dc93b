#pragma once
// The calling thread's table of live handles. Private to the HTTP layer.
//
// A session and every handle under it belong to the thread that opened the session
// (Internet.h). The table is therefore one per thread and needs no lock: a handle is valid
// from its creation until it is closed, on its own thread only. Passed to another thread it
// is refused as an invalid handle instead of being used by two threads at once, which its
// handles (sockets, buffers, the caller's callback) are not made for. Handles still open when
// their thread ends are not closed for the caller: they stay unreachable, as a leaked file
// handle would.

#include <optional>

#include "platform/internet/InternetHandle.h"

namespace internet {

// Makes `h` valid on this thread, under `parent` (null for a session); a child takes its
// parent's callback and time-outs. `parent` must be a live handle of this thread.
void RegisterHandle(InternetHandle* h, InternetHandle* parent);

// `h` when it is a live handle of this thread of that kind (of any kind without one); else
// null, with ERROR_INVALID_HANDLE as the last error.
InternetHandle* FindHandle(HINTERNET h, std::optional<HandleKind> kind);

template <class T>
T* Find(HINTERNET h) {
    return static_cast<T*>(FindHandle(h, T::kKind));
}

// Closes `h` and everything under it, children first: a connection reports 50 and 51, every
// handle 70; then it leaves the table and is deleted.
void CloseHandleTree(InternetHandle* h);

}  // namespace internet
