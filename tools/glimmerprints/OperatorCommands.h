#pragma once
// The operator's commands on a data folder, safe while the service runs on it: they never
// take the folder's lock, read the database through a read-only SQLite connection inside one
// read transaction (a consistent snapshot beside the service's writes in WAL mode), and change
// nothing of its orders. (With the service stopped, the read-only connection makes the
// database's -wal and -shm files, as any SQLite reader does.)
//
//   glimmerprints orders --data DIR [--limit N] [--email ADDRESS]   the orders, newest first
//   glimmerprints orders --data DIR show N                          one order and its pictures
//   glimmerprints orders --data DIR export N TARGET                 its pictures for printing
//   glimmerprints backup --data DIR TARGET                          a copy that starts as is

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace glimmer {

// True when `word`, the first argument, names an operator command.
bool IsOperatorCommand(std::string_view word);

// Runs the command of `args` (its name first). Output goes to `out`; a usage error is one
// line and a pointer to --help on `err` (status 2), a failure one line (status 1).
int RunOperatorCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The usage of the operator commands, for --help.
std::string OperatorUsage(std::string_view program);

// The name a picture gets in an export: the last part of the name the customer sent (after
// the last '/' or '\'), control characters as '_', without leading dots, at most 200 bytes,
// "picture" when nothing is left, and an extension from `first_bytes` when it has none.
std::string ExportName(std::string_view sent_name, std::string_view first_bytes);

}  // namespace glimmer
