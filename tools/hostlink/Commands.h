// The hostlink commands: one table whose rows hold each command's name, operands, help and
// the function that runs it. Dispatch, the help texts and 'hostlink --help' all read it.
#ifndef HOSTLINK_TOOL_COMMANDS_H
#define HOSTLINK_TOOL_COMMANDS_H

#include <string>
#include <vector>

#include "Options.h"

namespace hostlinktool {

struct Command {
    const char* name;
    const char* operands;        // as shown in the usage line, "" for none
    const char* summary;         // its line in 'hostlink --help'
    const char* help;            // 'hostlink help NAME' and 'hostlink NAME --help'
    bool usesLink;               // talks to the host, so the layer options apply
    int (*run)(const Options&);  // the exit status; throws for failures (null for help)
};

// Every row, in the order 'hostlink --help' lists them.
std::vector<const Command*> allCommands();

// 'hostlink --help'.
std::string mainHelp();
// The help of one command.
std::string commandHelp(const Command& command);

}  // namespace hostlinktool

#endif
