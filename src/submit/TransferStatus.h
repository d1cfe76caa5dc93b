#pragma once
// The transfer status: the HTTP layer's reports shown in the status line and progress bar.

#include <cstdint>
#include <string>

#include "platform/Internet.h"
#include "platform/Window.h"

// The record handed to the HTTP layer as the context of the connection and the request;
// the status callback reads it. Byte counts are 64-bit so bodies of any size count right.
struct RequestContext {
    IDialogWindow* hDlg = nullptr;    // the window that shows the status and progress
    std::uint64_t ullBytesSent = 0;   // body bytes read from the body file so far
    std::uint64_t ullBytesTotal = 0;  // the body file's size
    // The Location of the service's 104 (Upload Resumption Supported) interim answer to the
    // current request: where the body can be resumed. Empty: none offered.
    std::string strUploadLocation;
};

// Turns each step the HTTP layer reports into the status line (control 1002) and moves the
// progress bar (control 1001) to the share of the body sent; keeps the upload resource that
// a 104 interim answer names. `context` is the address of
// the dialog's RequestContext.
void TransferStatusCallback(HINTERNET hInternet, uintptr_t context, uint32_t status, void* info,
                            uint32_t infoLength);
