#pragma once
// The handle that every HINTERNET points to, and its status reports. Private to the HTTP
// layer: only src/platform includes it.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Internet.h"

namespace internet {

enum class HandleKind { Session, Connection, Request };

}  // namespace internet

// A session, connection or request. It belongs to the thread that opened its session, as do
// the handles under it (see the handle table).
struct InternetHandle {
    explicit InternetHandle(internet::HandleKind k) : kind(k) {}
    virtual ~InternetHandle() = default;
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;

    // Calls the status callback, for a handle with a non-zero context only.
    void Notify(uint32_t status, void* info = nullptr, uint32_t infoLength = 0);
    // Status information as NUL-terminated text; its length counts the NUL.
    void NotifyText(uint32_t status, const std::string& text);
    // Status information as a uint32_t, capped at its largest value.
    void NotifyCount(uint32_t status, uint64_t count);

    const internet::HandleKind kind;
    uintptr_t context = 0;
    INTERNET_STATUS_CALLBACK callback = nullptr;
    InternetTimeouts timeouts;
    InternetHandle* parent = nullptr;
    std::vector<InternetHandle*> children;  // owned; closed with this handle
};
