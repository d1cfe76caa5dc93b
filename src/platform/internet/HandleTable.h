#pragma once
// The table of live handles. Private to the HTTP layer.

#include <optional>

#include "platform/internet/InternetHandle.h"

namespace internet {

// Makes `h` valid, under `parent` (null for a session); a child takes its parent's callback
// and time-outs.
void RegisterHandle(InternetHandle* h, InternetHandle* parent);

// `h` when it is a live handle of that kind (of any kind without one); else null, with
// ERROR_INVALID_HANDLE as the last error.
InternetHandle* FindHandle(HINTERNET h, std::optional<HandleKind> kind);

template <class T>
T* Find(HINTERNET h) {
    return static_cast<T*>(FindHandle(h, T::kKind));
}

// Closes `h` and everything under it, children first: a connection reports 50 and 51, every
// handle 70; then it leaves the table and is deleted.
void CloseHandleTree(InternetHandle* h);

}  // namespace internet
