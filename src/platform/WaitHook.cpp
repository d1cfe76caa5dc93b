/*
 * Keeps one hook per thread, swapped in and back by CWaitHook and called by RunWaitHook under a
 * re-entry flag.
 */
#include "platform/WaitHook.h"

#include <utility>

namespace {
thread_local std::function<void()> t_hook;
thread_local bool t_running = false;
}  // namespace

CWaitHook::CWaitHook(std::function<void()> hook)
    : m_previous(std::exchange(t_hook, std::move(hook))) {}

CWaitHook::~CWaitHook() {
    t_hook = std::move(m_previous);
}

void RunWaitHook() {
    if (!t_hook || t_running) return;
    t_running = true;
    try {
        t_hook();
    } catch (...) {
        // Cleared before rethrowing so that a throwing hook still runs on later waits.
        t_running = false;
        throw;
    }
    t_running = false;
}
