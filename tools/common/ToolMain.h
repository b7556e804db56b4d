// The command line of the tools for people (hostlink, hostsim, certta-client,
// certta-template, sealta-client, unwrap-blob), alike in each:
//  - TOOL --help (-h) and TOOL --version (-V), wherever they stand but as an option's value;
//    TOOL help [COMMAND] and TOOL COMMAND --help print that command's help;
//  - TOOL [TOOL OPTIONS] COMMAND [OPTIONS] [OPERANDS], or TOOL [OPTIONS] for a tool
//    without commands; after the command its options and the tool's mix freely with the
//    operands of a command that takes some, and "--" ends the options;
//  - an option is "--name VALUE" or "--name=VALUE", a flag "--name"; flags with a letter
//    may be given as "-v", or together as "-vq"; each option at most once unless it is
//    repeatable;
//  - '-' as a file name is standard input or output (see ToolFiles.h);
//  - a usage error is one line "TOOL: ... (see TOOL --help)" and exit status 2, a failure
//    one line "TOOL: ..." and exit status 1, success exit status 0.
#pragma once

#include <functional>
#include <string>
#include <utility>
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
    const char* name;         // "--in"
    bool takesValue;          // false: a flag
    char letter = 0;          // a flag's short form ('v' for -v), or 0
    bool repeatable = false;  // may be given again; every use is kept
};

// The options and operands a command was given.
class Options {
public:
    bool has(const std::string& name) const { return count(name) != 0; }
    // How often the option was given.
    int count(const std::string& name) const;
    // The option's (last) value, or `otherwise` when it was not given.
    std::string get(const std::string& name, const std::string& otherwise = {}) const;
    // The option's value; a usage error "NAME is required" when it was not given.
    std::string required(const std::string& name) const;
    // Every option given, by its long name, in the order of the command line.
    const std::vector<std::pair<std::string, std::string>>& given() const { return m_given; }
    const std::vector<std::string>& operands() const { return m_operands; }

    void add(const std::string& name, const std::string& value) {
        m_given.emplace_back(name, value);
    }
    void addOperand(const std::string& operand) { m_operands.push_back(operand); }

private:
    std::vector<std::pair<std::string, std::string>> m_given;
    std::vector<std::string> m_operands;
};

struct Command {
    const char* name;  // null for the one command of a tool without commands
    std::vector<Option> options;
    const char* help;  // null: the tool's help
    // Null only for a "help" row, which the skeleton answers itself.
    std::function<int(const Options&)> run;
    bool takesOperands = false;
};

struct Tool {
    const char* name;
    const char* help;
    std::vector<Command> commands;
    std::vector<Option> options = {};  // every command's, also before the command's name
};

// Parses the command line, runs the command and turns what it throws into the tool's
// one-line message and exit status.
int runTool(const Tool& tool, int argc, char** argv);

}  // namespace toolcli
