// What every tool shares: bytes as hex text and back, and the command line skeleton's
// rules (both spellings of a value, repeats, flags together, help and version winning,
// options before the command only where the tool has its own).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Hex.h"
#include "ToolMain.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each case starts from a vector holding 0x55. A failed parse must leave it as is, and a
// successful one must replace it: "" yields an empty vector, with nothing appended.
TEST(ToolHex, ParsesPairsWithSeparatorsBetweenThem) {
    struct Case {
        std::string text;
        bool ok;
        Bytes bytes;
    };
    // Spaces, tabs, newlines, colons and dashes pass between pairs and after the last, in either
    // letter case; inside a pair they fail.
    const Case cases[] = {
        {"", true, {}},
        {"fffe0800", true, {0xff, 0xfe, 0x08, 0x00}},
        {"FF fe\t08\n00 ", true, {0xff, 0xfe, 0x08, 0x00}},
        {"0a:1B-2c", true, {0x0a, 0x1b, 0x2c}},
        {"abc", false, {}},   // an odd digit count
        {"a bc", false, {}},  // a separator inside a pair
        {"0g", false, {}},    // not a digit
        {"0x0a", false, {}},  // no prefixes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Bytes bytes{0x55};
        EXPECT_EQ(toolcli::parseHex(c.text, &bytes), c.ok);
        EXPECT_EQ(bytes, c.ok ? c.bytes : Bytes{0x55});  // untouched on failure
    }
}

// Lowercase is the default, the separator goes only between bytes (none for empty input), and
// parseHex reads the separated text back to the same bytes.
TEST(ToolHex, FormatsWhatItParses) {
    const Bytes bytes{0x00, 0x7f, 0xa5, 0xff};
    EXPECT_EQ(toolcli::toHex(bytes), "007fa5ff");
    EXPECT_EQ(toolcli::toHex(bytes, " "), "00 7f a5 ff");
    EXPECT_EQ(toolcli::toHex(bytes, ":", toolcli::HexLetters::Upper), "00:7F:A5:FF");
    EXPECT_EQ(toolcli::toHex(Bytes{}, " "), "");
    Bytes back;
    ASSERT_TRUE(toolcli::parseHex(toolcli::toHex(bytes, " "), &back));
    EXPECT_EQ(back, bytes);
}

// One command line through a tool whose commands record what they were given.
struct Outcome {
    int status;
    std::string out;
    std::string err;
    // Each option as read, in command-line order, with an empty value for a flag.
    std::vector<std::pair<std::string, std::string>> given;
    std::vector<std::string> operands;
};

// The tool "t" has two commands: go, with --in taking a value and the flag --force (-f), and stay,
// which takes no options. Both record what they were given and return 0, so the status comes from
// runTool.
Outcome runCommandLine(bool toolOptions, std::vector<std::string> args) {
    Outcome outcome{};
    auto record = [&outcome](const toolcli::Options& o) {
        outcome.given = o.given();
        outcome.operands = o.operands();
        return 0;
    };
    toolcli::Tool tool{
        "t",
        "tool help\n",
        {{"go", {{"--in", true}, {"--force", false, 'f'}}, "go help\n", record, true},
         {"stay", {}, "stay help\n", record}}};
    // The tests below accept -vv but reject --in given twice.
    if (toolOptions) tool.options = {{"--verbose", false, 'v', true}, {"--layer", true}};
    args.insert(args.begin(), "t");
    std::vector<char*> argv;
    // argv points into args' strings, so args must not change until runTool returns.
    for (std::string& a : args) argv.push_back(a.data());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    outcome.status = toolcli::runTool(tool, static_cast<int>(argv.size()), argv.data());
    outcome.out = testing::internal::GetCapturedStdout();
    outcome.err = testing::internal::GetCapturedStderr();
    return outcome;
}

// -vv becomes two --verbose entries and --layer=x the value x, both before the command. After go,
// the lone "-" is --in's value and -fv splits into --force then --verbose, so a tool option still
// works after the command. "--" ends the options, making the second --in an operand.
TEST(ToolCommandLine, ReadsOptionsAndOperandsInOrder) {
    const Outcome o =
        runCommandLine(true, {"-vv", "--layer=x", "go", "a", "--in", "-", "-fv", "--", "--in"});
    ASSERT_EQ(o.status, 0) << o.err;
    using Given = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(o.given, (Given{{"--verbose", ""},
                              {"--verbose", ""},
                              {"--layer", "x"},
                              {"--in", "-"},
                              {"--force", ""},
                              {"--verbose", ""}}));
    EXPECT_EQ(o.operands, (std::vector<std::string>{"a", "--in"}));
}

// Usage errors return 2 with one stderr line ending in the help hint. --in before the command is
// an unknown command without tool options and an unknown option with them. --help wins over an
// earlier --bogus. --help as --in's value just runs go with no output.
TEST(ToolCommandLine, UsageErrorsAndHelp) {
    struct Case {
        bool toolOptions;
        std::vector<std::string> args;
        int status;
        std::string out;  // the start of standard output
        std::string err;  // all of standard error
    };
    const Case cases[] = {
        {false, {}, 2, "", "t: no command given (see t --help)\n"},
        {false, {"go", "--in"}, 2, "", "t: --in needs a value (see t --help)\n"},
        {false, {"go", "--in", "a", "--in=b"}, 2, "", "t: --in given twice (see t --help)\n"},
        {false, {"go", "--force=1"}, 2, "", "t: --force takes no value (see t --help)\n"},
        {false, {"go", "-fx"}, 2, "", "t: unknown option -x (see t --help)\n"},
        {false, {"stay", "x"}, 2, "", "t: unexpected argument 'x' (see t --help)\n"},
        {false,
         {"--in", "go"},
         2,
         "",
         "t: unknown command '--in' (commands: go, stay) (see t --help)\n"},
        {true, {"--in", "a", "go"}, 2, "", "t: unknown option --in (see t --help)\n"},
        {false,
         {"help", "nothing"},
         2,
         "",
         "t: unknown command 'nothing' (commands: go, stay) (see t --help)\n"},
        {false, {"go", "--bogus", "--help"}, 0, "go help\n", ""},
        {false, {"help", "stay"}, 0, "stay help\n", ""},
        {false, {"help"}, 0, "tool help\n", ""},
        {true, {"-v", "-h"}, 0, "tool help\n", ""},
        {false, {"stay", "-V"}, 0, "t version ", ""},
        {false, {"go", "--in", "--help"}, 0, "", ""},  // a value, whatever it looks like
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Outcome o = runCommandLine(c.toolOptions, c.args);
        EXPECT_EQ(o.status, c.status);
        // rfind(prefix, 0) is 0 only when out starts with prefix; an empty prefix always matches.
        EXPECT_EQ(o.out.rfind(c.out, 0), 0u) << o.out;
        EXPECT_EQ(o.err, c.err);
    }
}

}  // namespace
