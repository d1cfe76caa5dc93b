#pragma once
// The customer's account page in the browser.

#include "platform/CString.h"

// The browser's executable from the registered http open command: an empty `holder` is
// filled from the registry first, then cut to the program's path. Returns the holder.
CString GetDefaultBrowserPath(CString& holder);

// Opens `url` in the registered browser, else with xdg-open. False when neither could be
// started; the caller then shows UrlNotOpenedText so the customer can open it by hand.
bool OpenUrlInBrowser(const CString& url);

// The box text for an address no browser opened: in English whatever the host's language,
// and with the whole address, however long: its end holds the password, which the customer
// finds nowhere else.
CString UrlNotOpenedText(const CString& url);
