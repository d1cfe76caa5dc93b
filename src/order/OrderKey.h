#pragma once
// The order key: a random name for one order's body, sent with every POST of that body (as
// the Idempotency-Key header field), so that the print service stores an order sent again
// once. It is kept beside the order's files with the fingerprint of the body it was made for,
// and goes with them in the clean-up: a new export gets a new key even when the host reuses
// its file names, and a body that changed (another address, other pictures) gets a new key.

#include <string>

#include "platform/CString.h"

// The key file of the body file `bodyFile`: its path with ".key" appended. It can never be
// the control file or the body file.
CString OrderKeyFilePath(const CString& bodyFile);

// A new key: 128 random bits as 32 lowercase hex digits. Empty when the kernel gives no
// random bytes.
CString NewOrderKey();

// What a key file holds: the key, the fingerprint of the body it was made for, and the
// upload resource where the service holds part of that body (to resume there).
struct CKeptOrderKey {
    CString key;  // empty: no key kept (no file, or not of the key file's form)
    CString fingerprint;
    std::string resource;  // empty: none
};
CKeptOrderKey KeptOrderKey(const CString& keyFile);

// The key to send with a body that is still to be written: `kept`'s, else a new one, which
// KeepOrderKey keeps once the body's fingerprint is known. Raises CErrorText, naming
// `keyFile`, when no new key can be made.
CString OrderKeyToSend(const CKeptOrderKey& kept, const CString& keyFile);

// Keeps `key` for the body of `fingerprint` in `keyFile`, with the upload `resource` of that
// body when there is one (user-only mode, replaced atomically). Raises CErrorText when it
// cannot be kept.
void KeepOrderKey(const CString& keyFile, const CString& key, const CString& fingerprint,
                  const std::string& resource = {});

// The key for the body whose fingerprint is `fingerprint`: the one in `keyFile` when it was
// made for that body, else a new one, written to `keyFile` (user-only mode, replaced
// atomically). Raises CErrorText when a new key cannot be made or kept.
CString OrderKeyFor(const CString& keyFile, const CString& fingerprint);
