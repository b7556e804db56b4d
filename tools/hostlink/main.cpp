// hostlink: talks HostLink to the host processor from a shell (set, get, subscribe,
// unsubscribe, monitor) and decodes captures of the link.  Built on libtethra's public
// interface: a physical layer chosen by name, a transport over it, the name tables and the
// printer.
//
// Exit status: 0 done, 1 failed (no answer, refused, device error), 2 usage error.
#include <log4cplus/initializer.h>

#include <cstdio>
#include <exception>

#include "Commands.h"
#include "Options.h"
#include "ToolError.h"

namespace {

using namespace hostlinktool;

int run(const Options& o) {
    if (o.version) {
        std::printf("hostlink version %s\n", TETHRA_VERSION);
        return 0;
    }
    if (o.command.empty()) {
        if (!o.help) usageError("no command given (try 'hostlink --help')");
        std::fputs(mainHelp().c_str(), stdout);
        return 0;
    }
    const Command* command = findCommand(o.command);
    if (!command) usageError("unknown command '" + o.command + "' (try 'hostlink --help')");
    if (o.help) {
        std::fputs(commandHelp(*command).c_str(), stdout);
        return 0;
    }
    return command->run(o);
}

}  // namespace

int main(int argc, char** argv) {
    log4cplus::Initializer logging;
    try {
        const Options options = parseCommandLine(argc, argv);
        setUpLogging(options);
        return run(options);
    } catch (const ToolError& e) {
        std::fprintf(stderr, "hostlink: %s\n", e.text.c_str());
        return e.status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hostlink: %s\n", e.what());
        return kExitFailure;
    }
}
