#pragma once
// What the calling thread does between the short slices of a long wait. The order's road
// runs on the window's thread; while it waits for the network or writes a large body file,
// it calls this hook so that the window keeps answering the desktop (paint, the window
// manager's ping). The dialog installs it for the road; elsewhere there is none.

#include <functional>

// Installs `hook` on the calling thread for the lifetime of the object; the one installed
// before comes back afterwards.
class CWaitHook {
public:
    explicit CWaitHook(std::function<void()> hook);
    ~CWaitHook();
    CWaitHook(const CWaitHook&) = delete;
    CWaitHook& operator=(const CWaitHook&) = delete;

private:
    std::function<void()> m_previous;
};

// Calls the calling thread's hook, if one is installed. A hook is never re-entered: a call
// from inside the hook does nothing.
void RunWaitHook();

// The longest a wait runs between two calls of the hook.
inline constexpr int kWaitSliceMs = 20;
