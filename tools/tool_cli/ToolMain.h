// The command line of the TA tools (certta-client, certta-template, sealta-client,
// unwrap-blob), alike in each:
//  - TOOL --help (-h, or the command help) and TOOL --version (-V);
//  - TOOL COMMAND [OPTIONS], or TOOL [OPTIONS] for a tool without commands; COMMAND --help
//    prints that command's help;
//  - each option at most once, given as "--name VALUE" or, for a flag, "--name";
//  - '-' as a file name is standard input or output (see ToolFiles.h);
//  - a usage error is one line "TOOL: ... (see TOOL --help)" and exit status 2, a failure
//    one line "TOOL: ..." and exit status 1, success exit status 0.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace toolcli {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Thrown by a command: the command line is wrong.
struct UsageError {
    std::string message;
};
// Thrown by a command: it could not do its work.
struct Failure {
    std::string message;
};

struct Option {
    const char *name;  // "--in"
    bool takesValue;   // false: a flag
};

// The options a command was given.
class Options {
public:
    bool has(const std::string &name) const { return m_values.count(name) != 0; }
    // The option's value, or `otherwise` when it was not given.
    std::string get(const std::string &name, const std::string &otherwise = {}) const;
    // The option's value; a usage error "NAME is required" when it was not given.
    std::string required(const std::string &name) const;

    void set(const std::string &name, const std::string &value) { m_values[name] = value; }

private:
    std::map<std::string, std::string> m_values;
};

struct Command {
    const char *name;  // null for the one command of a tool without commands
    std::vector<Option> options;
    const char *help;  // null: the tool's help
    std::function<int(const Options &)> run;
};

struct Tool {
    const char *name;
    const char *help;
    std::vector<Command> commands;
};

// Parses the command line, runs the command and turns what it throws into the tool's
// one-line message and exit status.
int runTool(const Tool &tool, int argc, char **argv);

} // namespace toolcli
