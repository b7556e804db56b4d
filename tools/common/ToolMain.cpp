/*
 * Parses a tool's command line and dispatches to one of its commands. Reader walks argv once, left
 * to right, and fills a Reading with the command, the help and version requests, the options, the
 * operands and only the first usage error. run then decides in a fixed order: version, then help,
 * then that error, then the command. runTool wraps run and turns UsageError, Failure and standard
 * exceptions into one line on standard error and an exit status. Options keeps every given option
 * as a name and value pair in command-line order, and its lookups scan that list.
 */
#include "ToolMain.h"

#include <cstdio>
#include <exception>
#include <new>
#include <optional>

namespace toolcli {

namespace {

bool isHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }
bool isVersion(const std::string& arg) { return arg == "--version" || arg == "-V"; }
// A lone "-" is not an option, so it reaches word() as an operand, the name used for standard
// input or output.
bool looksLikeOption(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

// A tool without commands lists exactly one command with a null name; any other shape, an empty
// list included, counts as having commands.
bool hasCommands(const Tool& tool) {
    return !(tool.commands.size() == 1 && !tool.commands[0].name);
}

const Command* findCommand(const Tool& tool, const std::string& name) {
    for (const Command& c : tool.commands)
        if (c.name && name == c.name) return &c;
    return nullptr;
}

// Joins the names with ", ": rows "get" and "set" give "get, set".
std::string commandNames(const Tool& tool) {
    std::string names;
    for (const Command& c : tool.commands) names += std::string(names.empty() ? "" : ", ") + c.name;
    return names;
}

// What the command line asks for once it is read.
struct Reading {
    const Command* command = nullptr;
    bool helpWord = false;           // "TOOL help [COMMAND]"
    const Command* topic = nullptr;  // its COMMAND
    bool help = false;
    bool version = false;
    Options options;
    std::optional<UsageError> error;  // the first; --help and --version still win over it
};

class Reader {
public:
    Reader(const Tool& tool, int argc, char** argv) : m_tool(tool), m_argc(argc), m_argv(argv) {}

    // An option with a value consumes the next argument by advancing m_next inside longOption, so
    // the loop header does not advance m_next itself. After "--" every argument, even "--help",
    // goes to word().
    Reading read() {
        // With no command words the single command is chosen up front, so its options are found
        // from the first argument on.
        if (!hasCommands(m_tool)) m_reading.command = &m_tool.commands[0];
        bool optionsEnded = false;
        for (m_next = 1; m_next < m_argc;) {
            const std::string arg = m_argv[m_next++];
            if (!optionsEnded && arg == "--")
                optionsEnded = true;
            else if (optionsEnded || !looksLikeOption(arg))
                word(arg);
            else if (isHelp(arg))
                m_reading.help = true;
            else if (isVersion(arg))
                m_reading.version = true;
            else if (arg[1] == '-')
                longOption(arg);
            else
                letters(arg);
        }
        return std::move(m_reading);
    }

private:
    // Later errors are ignored, so the message names the earliest problem.
    void fail(const std::string& message) {
        if (!m_reading.error) m_reading.error = UsageError{message};
    }

    // An option of the tool, or of the command once it is known.
    const Option* find(const std::string& name, char letter) const {
        // The tool's list is searched first, and the command's only once its name has been read,
        // so a command option placed before the command name is unknown. A nonzero letter matches
        // by letter, otherwise by long name.
        std::vector<const std::vector<Option>*> lists{&m_tool.options};
        if (m_reading.command) lists.push_back(&m_reading.command->options);
        for (const auto* list : lists)
            for (const Option& o : *list)
                if (letter ? o.letter == letter : name == o.name) return &o;
        return nullptr;
    }

    void give(const Option& option, const std::string& value) {
        // A second use of a non-repeatable option keeps the first value and records an error.
        if (!option.repeatable && m_reading.options.has(option.name))
            return fail(std::string(option.name) + " given twice");
        m_reading.options.add(option.name, value);
    }

    void word(const std::string& arg) {
        Reading& r = m_reading;
        // After the word "help" the next word is the topic; a second one is an error, and an
        // unknown one records an error and leaves topic null.
        if (r.helpWord) {
            if (r.topic) return fail("help takes at most one COMMAND");
            r.topic = findCommand(m_tool, arg);
            if (!r.topic) fail(unknownCommand(arg));
            return;
        }
        if (r.command) {
            if (!r.command->takesOperands) return fail("unexpected argument '" + arg + "'");
            r.options.addOperand(arg);
            return;
        }
        // "help" sets helpWord even when the tool lists a "help" row; command then also points to
        // that row, which run uses for "help --help".
        r.command = findCommand(m_tool, arg);  // a tool may list "help" for its help text
        if (arg == "help")
            r.helpWord = true;
        else if (!r.command)
            fail(unknownCommand(arg));
    }

    // Where a tool takes no options of its own, its command comes first.
    void unknownOption(const std::string& arg, const std::string& name) {
        // Example: a tool without tool options given "--verbose" before any command reports
        // "unknown command '--verbose'" with the list of commands.
        if (!m_reading.command && m_tool.options.empty()) return fail(unknownCommand(arg));
        fail("unknown option " + name);
    }

    std::string unknownCommand(const std::string& name) const {
        return "unknown command '" + name + "' (commands: " + commandNames(m_tool) + ")";
    }

    void longOption(const std::string& arg) {
        // For "--in=a.bin" the name is "--in" and the value "a.bin"; without '=' npos makes substr
        // take the whole argument as the name.
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const Option* option = find(name, 0);
        if (!option) return unknownOption(arg, name);
        if (!option->takesValue) {
            if (equals != std::string::npos) return fail(name + " takes no value");
            return give(*option, "");
        }
        if (equals != std::string::npos) return give(*option, arg.substr(equals + 1));
        if (m_next >= m_argc) return fail(name + " needs a value");
        // Example: "--in --help" gives "--in" the value "--help" rather than asking for help.
        give(*option, m_argv[m_next++]);  // its value, whatever it looks like
    }

    // "-v", or flags together: "-vq".
    void letters(const std::string& arg) {
        for (std::size_t k = 1; k < arg.size(); ++k) {
            const char letter = arg[k];
            const Option* option = find("", letter);
            // 'h' and 'V' are checked before the lookup result is used, so "-vh" still asks for
            // help. A letter of a value-taking option counts as unknown, and the first bad letter
            // ends the cluster.
            if (letter == 'h') {
                m_reading.help = true;
            } else if (letter == 'V') {
                m_reading.version = true;
            } else if (!option || option->takesValue) {
                return unknownOption(arg, std::string("-") + letter);
            } else {
                give(*option, "");
            }
        }
    }

    const Tool& m_tool;
    const int m_argc;
    char** const m_argv;
    int m_next = 1;
    Reading m_reading;
};

int run(const Tool& tool, int argc, char** argv) {
    Reading r = Reader(tool, argc, argv).read();
    // Version wins over everything and help comes next, so "TOOL --help --version" prints the
    // version, and collected errors stop neither.
    if (r.version) {
        std::printf("%s version %s\n", tool.name, TETHRA_VERSION);
        return 0;
    }
    // "help" alone is the tool's help; "help --help" the help of a "help" the tool lists.
    if (r.help || (r.helpWord && !r.error)) {
        // "help CMD" shows CMD; --help shows the current command's text, or the tool's when no
        // command was read; a row without help falls back to the tool's.
        const Command* about = r.topic ? r.topic : r.help ? r.command : nullptr;
        std::fputs(about && about->help ? about->help : tool.help, stdout);
        return 0;
    }
    if (r.error) throw *r.error;
    // Reached when a tool with commands got none, for example only options.
    if (!r.command) throw UsageError{"no command given"};
    return r.command->run(r.options);
}

}  // namespace

int Options::count(const std::string& name) const {
    int n = 0;
    // Example: "--tag a --tag b" gives a count of 2.
    for (const auto& option : m_given) n += option.first == name;
    return n;
}

std::string Options::get(const std::string& name, const std::string& otherwise) const {
    // Scanning from the end returns the last value, "b" in the example above.
    for (auto it = m_given.rbegin(); it != m_given.rend(); ++it)
        if (it->first == name) return it->second;
    return otherwise;
}

std::string Options::required(const std::string& name) const {
    if (!has(name)) throw UsageError{name + " is required"};
    return get(name);
}

int runTool(const Tool& tool, int argc, char** argv) {
    try {
        // bad_alloc is caught before std::exception, from which it derives, so it gets its own
        // message; anything else thrown propagates out of runTool.
        return run(tool, argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "%s: %s (see %s --help)\n", tool.name, e.message.c_str(), tool.name);
        return kExitUsage;
    } catch (const Failure& e) {
        std::fprintf(stderr, "%s: %s\n", tool.name, e.message.c_str());
        return kExitFailure;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s: out of memory\n", tool.name);
        return kExitFailure;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", tool.name, e.what());
        return kExitFailure;
    }
}

}  // namespace toolcli
