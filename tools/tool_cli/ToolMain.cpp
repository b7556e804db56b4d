/*
 * Runs the command line of a TA tool. run() picks the command: either the tool's one nameless
 * command, or the command named by argv[1]. parseOptions() first looks for help or version
 * anywhere, then fills an Options map. The command's run function is then called. Options maps
 * each option name to its value, with an empty string for a flag. runTool() turns UsageError,
 * Failure, bad_alloc and other std::exception throws into one stderr line and an exit status.
 */
#include "ToolMain.h"

#include <cstdio>
#include <exception>
#include <new>

namespace toolcli {

namespace {

bool isHelp(const std::string &arg) { return arg == "--help" || arg == "-h"; }
bool isVersion(const std::string &arg) { return arg == "--version" || arg == "-V"; }

// Linear search by name; returns null for an unknown name, so callers can report it.
const Option *findOption(const Command &command, const std::string &name)
{
    for (const Option &option : command.options)
        if (name == option.name) return &option;
    return nullptr;
}

enum class Asked { Run, Help, Version };

// Reads the command's options from argv[first..]; --help and --version win wherever they
// stand (except as an option's value).
Asked parseOptions(const Command &command, int argc, char **argv, int first, Options *options)
{
    // The first pass raises no errors, so --help or --version works even on an otherwise wrong
    // line. Skipping values means "--out --help" takes --help as the value of --out.
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        if (isHelp(arg)) return Asked::Help;
        if (isVersion(arg)) return Asked::Version;
        const Option *option = findOption(command, arg);
        if (option && option->takesValue) ++i;  // its value, whatever it looks like
    }
    // The second pass checks each argument and records it.
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        const Option *option = findOption(command, arg);
        if (!option) {
            // A lone "-" counts as an unexpected argument, not an unknown option.
            if (arg.size() > 1 && arg[0] == '-') throw UsageError{"unknown option " + arg};
            throw UsageError{"unexpected argument '" + arg + "'"};
        }
        if (options->has(arg)) throw UsageError{arg + " given twice"};
        if (!option->takesValue) {
            options->set(arg, "");
            continue;
        }
        if (i + 1 >= argc) throw UsageError{arg + " needs a value"};
        // The value is taken verbatim, even when it starts with '-'.
        options->set(arg, argv[++i]);
    }
    return Asked::Run;
}

std::string commandNames(const Tool &tool)
{
    std::string names;
    // Example: commands a and b give "a, b".
    for (const Command &c : tool.commands) names += std::string(names.empty() ? "" : ", ") + c.name;
    return names;
}

int run(const Tool &tool, int argc, char **argv)
{
    const Command *command = nullptr;
    int first = 1;
    // A tool whose only command has no name reads its options from argv[1]; in any other tool,
    // argv[1] must be a command, help or version.
    if (tool.commands.size() == 1 && !tool.commands[0].name) {
        command = &tool.commands[0];
    } else {
        if (argc < 2) throw UsageError{"no command given"};
        const std::string name = argv[1];
        // The bare word "help" is accepted only in the command position.
        if (isHelp(name) || name == "help") {
            std::fputs(tool.help, stdout);
            return 0;
        }
        if (isVersion(name)) {
            std::printf("%s version %s\n", tool.name, TETHRA_VERSION);
            return 0;
        }
        for (const Command &c : tool.commands)
            if (name == c.name) command = &c;
        if (!command)
            throw UsageError{"unknown command '" + name + "' (commands: " + commandNames(tool) + ")"};
        first = 2;
    }
    Options options;
    switch (parseOptions(*command, argc, argv, first, &options)) {
    case Asked::Help:
        // A command with no help of its own falls back to the tool's help.
        std::fputs(command->help ? command->help : tool.help, stdout);
        return 0;
    case Asked::Version:
        std::printf("%s version %s\n", tool.name, TETHRA_VERSION);
        return 0;
    case Asked::Run:
        break;
    }
    // The command's return value becomes the exit status.
    return command->run(options);
}

} // namespace

std::string Options::get(const std::string &name, const std::string &otherwise) const
{
    auto it = m_values.find(name);
    return it == m_values.end() ? otherwise : it->second;
}

std::string Options::required(const std::string &name) const
{
    auto it = m_values.find(name);
    if (it == m_values.end()) throw UsageError{name + " is required"};
    return it->second;
}

int runTool(const Tool &tool, int argc, char **argv)
{
    try {
        return run(tool, argc, argv);
    } catch (const UsageError &e) {
        std::fprintf(stderr, "%s: %s (see %s --help)\n", tool.name, e.message.c_str(), tool.name);
        return kExitUsage;
    } catch (const Failure &e) {
        std::fprintf(stderr, "%s: %s\n", tool.name, e.message.c_str());
        return kExitFailure;
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "%s: out of memory\n", tool.name);
        return kExitFailure;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", tool.name, e.what());
        return kExitFailure;
    }
}

} // namespace toolcli
