#pragma once
// pvprint's --help. Its whole command line is otherwise the control file's path, so only
// "--help" as the one argument asks for help; anything else is a path.

// True for exactly one argument, "--help".
bool IsHelpRequest(int argc, const char* const* argv);

// The text --help prints on stdout.
const char* UsageText();
