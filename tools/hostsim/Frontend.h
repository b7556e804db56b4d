// The simulator's two inputs for people and tests: its command line, and the commands it
// reads from standard input while it runs, one per line.
#ifndef HOSTSIM_FRONTEND_H
#define HOSTSIM_FRONTEND_H

#include <string>
#include <vector>

#include "HostSimulator.h"
#include "ToolMain.h"

namespace hostsim {

struct Options {
    bool pty = false;
    std::string device;
    int baud = 115200;
    int maxPacketSize = 65535;
    bool verbose = false;
    std::string capture;  // pcapng file recording every packet, or empty
    Misbehaviour misbehaviour;
};

extern const char kUsage[];

// The simulator's options on its command line.
const std::vector<toolcli::Option>& commandLineOptions();

// The options given; a usage error (toolcli::UsageError) for a bad value or combination.
Options optionsFrom(const toolcli::Options& given);

// Runs one command line.  Every command answers with one line through `say`: its own
// ("sent ok", ...), "ok", or "error <reason>"; some answer later, once their bytes are
// out or their message is acknowledged.  False for "quit".
bool runCommand(const std::string& line, HostSimulator& host, const HostSimulator::Say& say);

}  // namespace hostsim

#endif
