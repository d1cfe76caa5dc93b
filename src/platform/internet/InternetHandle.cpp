/*
 * Forwards status reports to the handle's callback, shaping text and counts into the info pointer
 * and length it receives.
 */
#include "platform/internet/InternetHandle.h"

#include <algorithm>

void InternetHandle::Notify(uint32_t status, void* info, uint32_t infoLength) {
    if (context != 0 && callback != nullptr && callback != INTERNET_INVALID_STATUS_CALLBACK)
        callback(this, context, status, info, infoLength);
}

void InternetHandle::NotifyText(uint32_t status, const std::string& text) {
    Notify(status, const_cast<char*>(text.c_str()), static_cast<uint32_t>(text.size() + 1));
}

void InternetHandle::NotifyCount(uint32_t status, uint64_t count) {
    // Counts above UINT32_MAX, such as 5 GiB received, are reported as UINT32_MAX.
    uint32_t value = static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
    Notify(status, &value, sizeof value);
}
