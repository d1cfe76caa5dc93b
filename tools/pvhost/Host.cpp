/*
 * Runs pvhost's commands and turns their results into printed lines and exit codes. Main parses
 * the arguments and dispatches; RunInstall reports what Install wrote and where the print service
 * comes from. RunOrder finds the tool, exports the order, starts the tool on the control file and,
 * unless told not to wait, waits for it and inspects what it left behind. An export or start that
 * fails leaves no export behind: a failed start removes the export again.
 */
#include "pvhost/Host.h"

#include <cstring>

#include "Version.h"
#include "pvhost/Export.h"
#include "pvhost/Install.h"
#include "pvhost/Launch.h"

namespace pvhost {

int RunInstall(const InstallOptions& options, const std::string& selfExecutable, std::ostream& out,
               std::ostream& err) {
    InstallResult result;
    std::string error;
    if (!Install(options, selfExecutable, result, error)) {
        err << "pvhost: " << error << "\n";
        return kExitFailure;
    }
    out << "relax.ini: " << result.relaxIni << " (Language=" << options.language << ")\n";
    out << "registry:  " << result.registryFile << " (IniFilePath = " << result.relaxIni << ")\n";
    if (!result.browserCommand.empty())
        out << "browser:   " << result.browserCommand << "\n";
    else if (result.browserKept)
        out << "browser:   registration kept\n";
    out << "service:   " << result.service;
    switch (result.serviceSource) {
        case ServiceSource::Given:
            out << " (stored in " << result.settingsFile << ")\n";
            break;
        case ServiceSource::Kept:
            out << " (kept from " << result.settingsFile << ")\n";
            break;
        case ServiceSource::Default:
            out << " (the tool's built-in default; --service HOST[:PORT] sets another)\n";
            break;
    }
    return 0;
}

int RunOrder(const OrderOptions& options, const std::string& selfExecutable, std::ostream& out,
             std::ostream& err) {
    std::string tool = options.tool;
    // Without --tool, the tool is searched next to pvhost's own executable, in a build tree and on
    // PATH; the places searched become the error message.
    if (tool.empty()) {
        ToolSearch search = FindDefaultTool(selfExecutable);
        if (search.found.empty()) {
            err << "pvhost: " << DescribeMissingTool(search) << "\n";
            err << "pvhost: nothing exported; give the tool's path with --tool\n";
            return kExitFailure;
        }
        tool = search.found;
    }

    ExportRequest request;
    request.pictures = options.pictures;
    request.format = options.format;
    request.quantity = options.quantity;
    request.exportDir = options.exportDir;
    ExportedOrder order;
    std::string error;
    // ExportOrder removes whatever it created on failure, so the tool is never started on a
    // partial export.
    if (!ExportOrder(request, order, error)) {
        err << "pvhost: " << error << "\n";
        err << "pvhost: nothing exported, the tool was not started\n";
        return kExitFailure;
    }
    out << "exported " << order.tempFiles.size()
        << (order.tempFiles.size() == 1 ? " picture" : " pictures") << " to " << order.imagesFolder
        << "\n";
    out << "control file: " << order.controlFile << "\n";

    out << "starting " << tool << " " << order.controlFile << "\n";
    // Flushing first puts pvhost's pending lines out before anything the started tool writes.
    out.flush();
    err.flush();
    StartResult started = StartTool(tool, order.controlFile);
    if (started.pid < 0) {
        err << "pvhost: cannot start " << tool << ": " << std::strerror(started.error) << "\n";
        // The tool never ran, so the export is removed rather than left for an order nobody will
        // send.
        RemoveExport(order);
        err << "pvhost: export removed again\n";
        return kExitFailure;
    }
    // With --no-wait the export is neither inspected nor removed, and exit code 0 only says the
    // tool was started.
    if (!options.wait) {
        out << tool << " started (process " << started.pid << "); not waiting. The order is in "
            << order.folder << "\n";
        return 0;
    }

    ToolEnd end = WaitTool(started.pid);
    out << DescribeEnd(tool, end) << "\n";
    ExportState state = InspectExport(order);
    out << DescribeState(order, state) << "\n";
    // The folder is removed only when neither the control file nor any temporary picture remains;
    // RemoveEmptyExport also leaves a folder the export did not create.
    if (!state.controlFile && state.pictures == 0 && RemoveEmptyExport(order))
        out << "export folder removed: " << order.folder << "\n";
    // The tool removes the control file last, after a completed upload: while it is there,
    // the order was not placed.
    int code = ExitCodeOf(end);
    if (state.controlFile) {
        err << "pvhost: the order was not placed; its files are kept in " << order.folder << "\n";
        // A tool that exits 0 but leaves the control file still fails with 1; a tool ended by
        // signal 15 gives 143 whether or not files remain.
        if (code == 0) code = kExitFailure;
    }
    return code;
}

int Main(const std::vector<std::string>& args, const std::string& selfExecutable, std::ostream& out,
         std::ostream& err) {
    CommandLine line;
    std::string error;
    if (!ParseCommandLine(args, line, error)) {
        err << "pvhost: " << error << "\n" << kUsagePointer;
        return kExitUsage;
    }
    switch (line.command) {
        case Command::Install:
            return RunInstall(line.install, selfExecutable, out, err);
        case Command::Order:
            return RunOrder(line.order, selfExecutable, out, err);
        case Command::Version:
            out << "pvhost " PV_VERSION "\n";
            return 0;
        case Command::Help:
            // Help leaves the switch and falls through to the usage text on `out` with exit code
            // 0.
            break;
    }
    out << UsageText();
    return 0;
}

}  // namespace pvhost
