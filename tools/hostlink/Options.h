// The hostlink command line: options (layer properties, waiting, logging), then the
// command and its operands.
#ifndef HOSTLINK_TOOL_OPTIONS_H
#define HOSTLINK_TOOL_OPTIONS_H

#include <string>
#include <vector>

#include "HostLinkPhysicalLayer.h"
#include "ToolMain.h"

namespace hostlinktool {

struct Options {
    std::string layer = "uart";
    HostLinkPhysicalLayer::Properties properties;
    int waitMs = 1000;
    bool waitGiven = false;
    int verbosity = 0;
    bool quiet = false;
    std::string logConfig;
    std::string capture;  // pcapng file recording every packet, or empty
    std::string command;
    std::vector<std::string> operands;
};

// The options every hostlink command takes (layer, waiting, logging).
const std::vector<toolcli::Option>& commandLineOptions();

// The options of one command line, applied in the order given; a usage error for a bad value.
Options optionsFrom(const toolcli::Options& given, const std::string& command);

// Logging as the options ask: -q nothing, -v.. more, --log-config a file; else warnings
// and errors to standard error.
void setUpLogging(const Options& options);

// The options part of 'hostlink --help'.
extern const char kOptionsHelp[];

}  // namespace hostlinktool

#endif
