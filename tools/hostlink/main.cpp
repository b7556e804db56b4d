// hostlink: talks HostLink to the host processor from a shell (set, get, subscribe,
// unsubscribe, monitor) and decodes captures of the link.  Built on libtethra's public
// interface: a physical layer chosen by name, a transport over it, the name tables and the
// printer.
//
// Exit status: 0 done, 1 failed (no answer, refused, device error), 2 usage error.
#include <log4cplus/initializer.h>

#include <string>
#include <vector>

#include "Commands.h"
#include "Options.h"
#include "ToolMain.h"

int main(int argc, char** argv) {
    using namespace hostlinktool;
    log4cplus::Initializer logging;
    const std::string help = mainHelp();
    std::vector<std::string> commandHelps;  // kept whole while the tool runs
    const std::vector<const Command*> rows = allCommands();
    for (const Command* row : rows) commandHelps.push_back(commandHelp(*row));

    toolcli::Tool tool{"hostlink", help.c_str(), {}, commandLineOptions()};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Command& row = *rows[i];
        toolcli::Command command{row.name, {}, commandHelps[i].c_str(), nullptr, true};
        if (row.run) {
            command.run = [&row](const toolcli::Options& given) {
                const Options options = optionsFrom(given, row.name);
                setUpLogging(options);
                return row.run(options);
            };
        }
        tool.commands.push_back(command);
    }
    return toolcli::runTool(tool, argc, argv);
}
