#pragma once
// pvhost's commands, with their output and exit codes.

#include <ostream>
#include <string>
#include <vector>

#include "pvhost/CommandLine.h"

namespace pvhost {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
// The line after a usage error.
inline constexpr const char* kUsagePointer = "Try 'pvhost --help' for more information.\n";

// "install": 0, or 1 after an error on `err`.
int RunInstall(const InstallOptions& options, const std::string& selfExecutable, std::ostream& out,
               std::ostream& err);

// "order": 0 when the order was placed (the tool removed its control file); otherwise the
// tool's exit code when it is not 0, else 1 (also when the tool was not found or not started,
// or nothing could be exported: then nothing of the export is left). 0 after starting the
// tool with --no-wait.
int RunOrder(const OrderOptions& options, const std::string& selfExecutable, std::ostream& out,
             std::ostream& err);

// The whole program on the arguments after its name. Help goes to `out`; a usage error is
// one line and a pointer to --help on `err`, exit code 2.
int Main(const std::vector<std::string>& args, const std::string& selfExecutable, std::ostream& out,
         std::ostream& err);

}  // namespace pvhost
