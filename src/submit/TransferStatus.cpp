/*
 * Turns the HTTP layer's status reports into the dialog's status line and progress bar, and keeps
 * the upload resource that a 104 interim answer names. Texts of the sixteen named statuses are
 * formatted once, into a static table built on first use; any other status is formatted on each
 * report with its number. The callback reads and writes the RequestContext whose address is the
 * context value.
 */
#include "submit/TransferStatus.h"

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "platform/Format.h"
#include "submit/UploadResource.h"

namespace {

constexpr int kStatusTextSize = 80;

const char* StatusFormat(uint32_t status) {
    switch (status) {
        case 10:
            return "%s RESOLVING_NAME";
        case 11:
            return "%s NAME_RESOLVED";
        case 20:
            return "%s CONNECTING_TO_SERVER";
        case 21:
            return "%s CONNECTED_TO_SERVER";
        case 30:
            return "%s SENDING_REQUEST";
        case 31:
            return "%s REQUEST_SENT";
        case 40:
            return "%s RECEIVING_RESPONSE";
        case 41:
            return "%s RESPONSE_RECEIVED";
        case 50:
            return "%s CLOSING_CONNECTION";
        case 51:
            return "%s CONNECTION_CLOSED";
        case 60:
            return "%s HANDLE_CREATED";
        case 70:
            return "%s HANDLE_CLOSING";
        case 100:
            return "%s REQUEST_COMPLETE";
        case 110:
            return "%s REDIRECT";
        case 120:
            return "%s INTERMEDIATE_RESPONSE";
        case 200:
            return "%s STATE_CHANGE";
        default:
            return "%s Unknown Status %d Given";
    }
}

constexpr std::array<uint32_t, 16> kNamedStatuses = {10, 11, 20, 21, 30,  31,  40,  41,
                                                     50, 51, 60, 70, 100, 110, 120, 200};

// The status line's text: the status's name after an empty prefix, so it starts with a space.
CString StatusText(uint32_t status) {
    // The empty string fills the leading %s; only the default format uses the number. Example:
    // status 999 gives " Unknown Status 999 Given", bounded to 80 bytes.
    return FormatBounded(kStatusTextSize, StatusFormat(status), "", static_cast<int>(status));
}

// The text of a named status. The layer reports twice per block written, so these texts are
// formatted once, not per report.
const CString* NamedStatusText(uint32_t status) {
    // A function-local static is built once, on the first call; its entries follow kNamedStatuses
    // index by index.
    static const auto kTexts = [] {
        std::array<CString, kNamedStatuses.size()> texts;
        for (std::size_t i = 0; i < texts.size(); ++i) texts[i] = StatusText(kNamedStatuses[i]);
        return texts;
    }();
    for (std::size_t i = 0; i < kNamedStatuses.size(); ++i)
        if (kNamedStatuses[i] == status) return &kTexts[i];
    return nullptr;
}

}  // namespace

void TransferStatusCallback(HINTERNET, uintptr_t context, uint32_t status, void* info,
                            uint32_t infoLength) {
    auto* ctx = reinterpret_cast<RequestContext*>(context);
    if (!ctx) return;
    if (status == INTERNET_STATUS_INTERMEDIATE_RESPONSE && info != nullptr && infoLength > 0) {
        // The last byte of the reported length is left out of the head; the check above keeps
        // infoLength - 1 from wrapping.
        const std::string_view head(static_cast<const char*>(info), infoLength - 1);
        if (auto location = UploadLocationOf(head)) ctx->strUploadLocation = std::move(*location);
    }
    // The Location is kept even when no window shows the status.
    if (!ctx->hDlg) return;
    const CString* named = NamedStatusText(status);
    ctx->hDlg->SetItemText(IDC_STATUS, named ? *named : StatusText(status));
    // The bar moves only once both counts are known; the share is truncated, so 1 of 3 bytes gives
    // 33.
    if (ctx->ullBytesSent > 0 && ctx->ullBytesTotal > 0) {
        double share =
            static_cast<double>(ctx->ullBytesSent) / static_cast<double>(ctx->ullBytesTotal);
        ctx->hDlg->SetProgressPos(IDC_PROGRESS, static_cast<int>(share * 100.0));
    }
}
