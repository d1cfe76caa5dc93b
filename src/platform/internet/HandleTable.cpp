/*
 * Tracks this thread's live handles in a set, so FindHandle refuses freed or foreign handles;
 * RegisterHandle links a child into its parent's list, and CloseHandleTree unlinks and deletes a
 * tree bottom-up.
 */
#include "platform/internet/HandleTable.h"

#include <algorithm>
#include <unordered_set>

#include "platform/LastError.h"

namespace internet {
namespace {

thread_local std::unordered_set<const InternetHandle*> t_handles;

}  // namespace

void RegisterHandle(InternetHandle* h, InternetHandle* parent) {
    t_handles.insert(h);
    if (parent == nullptr) return;
    // If the parent's list cannot grow, the handle leaves the set again so nothing half-registered
    // stays valid.
    try {
        parent->children.push_back(h);
    } catch (...) {
        t_handles.erase(h);
        throw;
    }
    h->parent = parent;
    h->callback = parent->callback;
    h->timeouts = parent->timeouts;
}

InternetHandle* FindHandle(HINTERNET h, std::optional<HandleKind> kind) {
    if (h != nullptr && t_handles.contains(h) && (!kind || *kind == h->kind)) return h;
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

void CloseHandleTree(InternetHandle* h) {
    while (!h->children.empty()) CloseHandleTree(h->children.front());
    if (h->kind == HandleKind::Connection) {
        h->Notify(INTERNET_STATUS_CLOSING_CONNECTION);
        h->Notify(INTERNET_STATUS_CONNECTION_CLOSED);
    }
    HINTERNET self = h;
    h->Notify(INTERNET_STATUS_HANDLE_CLOSING, &self, sizeof self);
    if (h->parent != nullptr) {
        auto& siblings = h->parent->children;
        siblings.erase(std::find(siblings.begin(), siblings.end(), h));
    }
    t_handles.erase(h);
    delete h;
}

}  // namespace internet
