/*
 * Calls the transfer status callback directly, with a recording window standing in for the dialog,
 * and checks the text it sends to the status label and the position it gives the progress bar. The
 * callback reaches its RequestContext through the context value, so each test sets the window and
 * the byte counts before calling it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "submit/TransferStatus.h"
#include "support/RecordingWindow.h"

namespace {

// The callback takes its context as an integer, so the RequestContext's address is passed as one.
uintptr_t Context(RequestContext& ctx) {
    return reinterpret_cast<uintptr_t>(&ctx);
}

// Each known code has its own name with a leading blank. Any other code is reported with its
// number printed as a signed value, so 4294967295 appears as -1. None of these calls moves the
// bar.
TEST(TransferStatus, TextsByCode) {
    CRecordingWindow window;
    RequestContext ctx;
    ctx.hDlg = &window;
    struct Case {
        uint32_t code;
        const char* text;
    } cases[] = {
        {10, " RESOLVING_NAME"},
        {11, " NAME_RESOLVED"},
        {20, " CONNECTING_TO_SERVER"},
        {21, " CONNECTED_TO_SERVER"},
        {30, " SENDING_REQUEST"},
        {31, " REQUEST_SENT"},
        {40, " RECEIVING_RESPONSE"},
        {41, " RESPONSE_RECEIVED"},
        {50, " CLOSING_CONNECTION"},
        {51, " CONNECTION_CLOSED"},
        {60, " HANDLE_CREATED"},
        {70, " HANDLE_CLOSING"},
        {100, " REQUEST_COMPLETE"},
        {110, " REDIRECT"},
        {120, " INTERMEDIATE_RESPONSE"},
        {200, " STATE_CHANGE"},
        {320, " Unknown Status 320 Given"},
        {0, " Unknown Status 0 Given"},
        {4294967295u, " Unknown Status -1 Given"},
    };
    for (const auto& c : cases) {
        TransferStatusCallback(nullptr, Context(ctx), c.code, nullptr, 0);
        EXPECT_EQ(window.texts[IDC_STATUS], c.text) << c.code;
    }
    EXPECT_TRUE(window.progress.empty());
}

// One report per call: two calls with the same code are two texts sent to the label.
TEST(TransferStatus, EveryCallSendsItsText) {
    CRecordingWindow window;
    RequestContext ctx;
    ctx.hDlg = &window;
    for (uint32_t code : {30u, 31u, 30u, 31u, 30u})
        TransferStatusCallback(nullptr, Context(ctx), code, nullptr, 0);
    std::vector<std::string> texts;
    // Label texts are recorded as "text 1002 " followed by the text, and substr drops those ten
    // characters.
    for (const auto& e : window.events)
        if (e.rfind("text 1002 ", 0) == 0) texts.push_back(e.substr(10));
    EXPECT_EQ(texts,
              (std::vector<std::string>{" SENDING_REQUEST", " REQUEST_SENT", " SENDING_REQUEST",
                                        " REQUEST_SENT", " SENDING_REQUEST"}));
}

// In the rows with a zero count, either sent or total, the bar is left alone. Otherwise the share
// is truncated, not rounded: 1 of 3 gives 33, and counts beyond 32 bits, 5e9 of 1e10, still give
// 50.
TEST(TransferStatus, ProgressIsTheTruncatedShare) {
    struct Case {
        uint64_t sent, total;
        int position;  // -1: the bar is left alone
    } cases[] = {
        {0, 2920, -1},    {1460, 0, -1},
        {1460, 2920, 50}, {2920, 2920, 100},
        {29, 100, 28},  // 29 / 100 * 100 is just below 29 in double precision
        {1, 3, 33},       {5'000'000'000ull, 10'000'000'000ull, 50},
    };
    for (const auto& c : cases) {
        // A fresh window for each row, so a row sees only its own progress reports.
        CRecordingWindow window;
        RequestContext ctx;
        ctx.hDlg = &window;
        ctx.ullBytesSent = c.sent;
        ctx.ullBytesTotal = c.total;
        // Every row reports code 31, the text REQUEST_SENT.
        TransferStatusCallback(nullptr, Context(ctx), 31, nullptr, 0);
        if (c.position < 0) {
            EXPECT_TRUE(window.progress.empty()) << c.sent << "/" << c.total;
        } else {
            // ASSERT stops the row before progress[0] is read when no report came.
            ASSERT_EQ(window.progress.size(), 1u);
            EXPECT_EQ(window.progress[0], c.position) << c.sent << "/" << c.total;
        }
    }
}

}  // namespace
