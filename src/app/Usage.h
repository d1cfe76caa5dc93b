#pragma once
// pvprint's --help and --version. Its whole command line is otherwise the control file's
// path, so only "--help" or "--version" as the one argument asks for them; anything else is
// a path.

// True for exactly one argument, "--help".
bool IsHelpRequest(int argc, const char* const* argv);

// True for exactly one argument, "--version".
bool IsVersionRequest(int argc, const char* const* argv);

// The text --help prints on stdout.
const char* UsageText();
