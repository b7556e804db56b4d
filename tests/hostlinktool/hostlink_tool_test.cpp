// The hostlink program run as a person runs it: command lines, exit status and the one-line
// errors, logging switches, decoding of a saved capture, and set/get/monitor against a
// host played by the test on the master side of a pseudo-terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Hex.h"
#include "HostLinkFrame.h"
#include "HostLinkPacket.h"
#include "Pcapng.h"
#include "TestSupport.h"

namespace {

using testsupport::RunResult;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Both come from preprocessor macros: the path of the tool under test, and the directory that
// holds capture.bin.
const std::string kTool = HOSTLINK_PATH;
const std::string kData = HOSTLINK_TEST_DATA;

// Every run is bounded: a hung tool ends as status 124 instead of hanging the suite.
RunResult hostlink(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> tool = {kTool};
    tool.insert(tool.end(), args.begin(), args.end());
    testsupport::Launch launch = testsupport::launchFor(kTool, tool);
    // timeout sends TERM after 30 s and KILL 5 s after that if the tool is still running. The
    // launch's own first argument is skipped below because launch.path takes its place as the
    // program that timeout runs.
    std::vector<std::string> argv = {"/usr/bin/timeout", "-k", "5", "30", launch.path};
    argv.insert(argv.end(), launch.argv.begin() + 1, launch.argv.end());
    return testsupport::run(argv, input);
}

// Splits on '\n'. A final newline adds no empty last entry and empty text gives no lines, while
// "a\n\nb" gives "a", "" and "b". The error tests rely on this to count stderr lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Rebuilds the command line as text for SCOPED_TRACE, so a failing case names the arguments that
// produced it.
std::string describe(const std::vector<std::string>& args) {
    std::string out = "hostlink";
    for (const auto& a : args) out += " " + a;
    return out;
}

// Copies the bytes one for one into a std::string, which is the form run() takes as standard
// input.
std::string bytesOf(const ByteArray& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A hex dump as people paste it: upper case, 16 bytes a line.
std::string toHexText(const std::string& bytes) {
    std::string out;
    // The 95-byte capture becomes five full lines of 16 bytes and a sixth line of 15, each ending
    // in a newline.
    for (std::size_t i = 0; i < bytes.size(); i += 16)
        out += toolcli::toHex(bytes.data() + i, std::min<std::size_t>(16, bytes.size() - i), " ",
                              toolcli::HexLetters::Upper) +
               "\n";
    return out;
}

// ---------------------------------------------------------------------------------------
// Command line

struct ErrorCase {
    std::vector<std::string> args;
    // Expected exit status of the tool.
    int status;
    std::string error;  // part of the one line on standard error
};

// Bad command lines end with status 2 and one line, before any device is touched: the
// dummy layer would refuse (status 1) if a message went out.
TEST(HostlinkCommandLine, UsageErrorsGiveOneLineAndStatus2) {
    // The expected text is only a fragment of the error line. The --gpio cases sit one past
    // INT_MAX, one past INT_MIN, and at -2^32, whose low 32 bits are all zero, so each of them
    // must be refused rather than read as an int.
    const std::vector<ErrorCase> cases = {
        {{}, 2, "no command given"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"--bogus", "states"}, 2, "unknown option --bogus"},
        {{"-x", "states"}, 2, "unknown option -x"},
        {{"--layer", "dummy", "get"}, 2, "get needs at least one state NAME"},
        {{"--layer", "dummy", "get", "NoSuchState"}, 2, "unknown state 'NoSuchState'"},
        {{"--layer", "dummy", "subscribe", "0x10000"}, 2, "out of range"},
        {{"--layer", "dummy", "set"}, 2, "set needs at least one NAME=VALUE"},
        {{"--layer", "dummy", "set", "PlayerVolume"}, 2, "'PlayerVolume' is not NAME=VALUE"},
        {{"--layer", "dummy", "set", "Nope=1"}, 2, "unknown state 'Nope'"},
        {{"--layer", "dummy", "set", "PlayerVolume=loud"}, 2, "bad value for PlayerVolume"},
        {{"--layer", "dummy", "set", "PlayerVolume=u8:256"}, 2, "out of range for u8 (0..255)"},
        {{"--layer", "dummy", "set", "AudioGain=i8:-129"}, 2, "out of range for i8 (-128..127)"},
        {{"--layer", "dummy", "set", "PlayerVolume=u16:-1"}, 2, "out of range for u16"},
        {{"--layer", "dummy", "set", "PowerState=Onlin"},
         2,
         "neither a number nor a value name of PowerState"},
        {{"--layer", "dummy", "set", "PlayerControlFlags=Pause|Bogus"},
         2,
         "'Bogus' is not a flag of PlayerControlFlags"},
        {{"--layer", "dummy", "set", "PlayerVolume=f32:1"}, 2, "unknown type 'f32'"},
        {{"--layer", "dummy", "set", "MetaTitle=bin:abc"}, 2, "not an even number of hex digits"},
        {{"--layer", "dummy", "--max-packet-size", "10", "set", "PlayerVolume=1"},
         2,
         "bad --max-packet-size '10'"},
        {{"--layer", "dummy", "--baud", "fast", "set", "PlayerVolume=1"}, 2, "bad --baud 'fast'"},
        // Just past an int, on either side.
        {{"--layer", "dummy", "--gpio", "2147483648", "set", "PlayerVolume=1"},
         2,
         "bad --gpio '2147483648'"},
        {{"--layer", "dummy", "--gpio", "-2147483649", "set", "PlayerVolume=1"},
         2,
         "bad --gpio '-2147483649'"},
        {{"--layer", "dummy", "--gpio", "-4294967296", "set", "PlayerVolume=1"},
         2,
         "bad --gpio '-4294967296'"},
        {{"--layer", "dummy", "--parity", "mark", "set", "PlayerVolume=1"}, 2, "bad --parity"},
        {{"--layer", "dummy", "--flow-control", "2", "set", "PlayerVolume=1"},
         2,
         "bad --flow-control"},
        {{"--layer", "dummy", "--property", "Colour=3", "set", "PlayerVolume=1"},
         2,
         "unknown property 'Colour'"},
        {{"--layer", "dummy", "--property", "8=abc", "set", "PlayerVolume=1"},
         2,
         "bad property MaxPacketSize 'abc'"},
        {{"--layer", "dummy", "--property", "AckTimeoutMs", "set", "PlayerVolume=1"},
         2,
         "expected NAME=VALUE"},
        {{"--layer", "dummy", "get", "PlayerVolume", "--wait"}, 2, "--wait needs a value"},
        {{"--layer", "can", "set", "PlayerVolume=1"}, 2, "unknown layer 'can'"},
        {{"--layer", "spi", "--device", "/dev/null", "set", "PlayerVolume=1"},
         2,
         "the spi layer needs --device PATH, --gpio N and --spi-speed HZ"},
        {{"--layer", "i2c", "--device", "/dev/null", "--gpio", "5", "set", "PlayerVolume=1"},
         2,
         "the i2c layer needs --device PATH, --gpio N and --i2c-address N"},
        {{"--layer", "i2c", "--i2c-address", "0x80", "set", "PlayerVolume=1"},
         2,
         "bad --i2c-address '0x80': expected 0 to 0x7f"},
        {{"set", "PlayerVolume=1"}, 2, "the uart layer needs --device PATH"},
        {{"--layer", "dummy", "monitor", "now"}, 2, "monitor takes no arguments"},
        {{"decode", "a", "b"}, 2, "decode takes at most one FILE"},
        {{"help", "nothing"}, 2, "unknown command 'nothing'"},
    };
    // Each case checks four things: the status, an empty standard output, exactly one stderr line,
    // and that line's "hostlink: " prefix and fragment.
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.args));
        const RunResult r = hostlink(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        const auto errLines = lines(r.err);
        // ASSERT keeps errLines[0] from being read when stderr is empty, though it also ends the
        // test at the first case that fails this check.
        ASSERT_EQ(errLines.size(), 1u) << r.err;
        // rfind with position 0 can only match at the start, so the result is 0 exactly when the
        // line begins with the prefix.
        EXPECT_EQ(errLines[0].rfind("hostlink: ", 0), 0u) << r.err;
        EXPECT_NE(errLines[0].find(c.error), std::string::npos) << r.err;
    }
}

// Failures end with status 1; -q leaves the tool's own line alone on standard error.
TEST(HostlinkCommandLine, FailuresGiveStatus1) {
    testsupport::TempDir dir("hostlinktool");
    const std::string plainFile = dir / "not-a-tty";
    // An empty regular file is a path that exists but is not a terminal, so opening succeeds and
    // only starting the uart layer fails.
    testsupport::writeFile(plainFile, "");
    // "ff fe 0" holds five hex digits, an odd count.
    testsupport::writeFile(dir / "odd.hex", "ff fe 0");
    // Every case but the last passes -q so that library log lines stay off stderr; the
    // --log-config case must still end with one line and status 1.
    const std::vector<ErrorCase> cases = {
        {{"-q", "--layer", "dummy", "set", "PlayerVolume=50"},
         1,
         "SetStateMessage refused by the dummy layer"},
        {{"-q", "--layer", "dummy", "get", "PowerState"}, 1, "GetStateMessage refused"},
        {{"-q", "--layer", "dummy", "unsubscribe", "PowerState"},
         1,
         "UnsubscribeStateMessage refused"},
        {{"-q", "--device", dir / "missing-tty", "get", "PlayerVolume"},
         1,
         "missing-tty: No such file or directory"},
        {{"-q", "--device", plainFile, "set", "PlayerVolume=1"},
         1,
         "cannot start the uart layer on " + plainFile},
        {{"-q", "decode", dir / "missing.bin"}, 1, "missing.bin: No such file or directory"},
        {{"-q", "decode", dir / "odd.hex"}, 1, "odd number of hex digits"},
        {{"--log-config", dir / "missing.properties", "states"},
         1,
         "missing.properties: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.args));
        const RunResult r = hostlink(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        const auto errLines = lines(r.err);
        ASSERT_EQ(errLines.size(), 1u) << r.err;
        EXPECT_EQ(errLines[0].rfind("hostlink: ", 0), 0u) << r.err;
        EXPECT_NE(errLines[0].find(c.error), std::string::npos) << r.err;
    }
}

// Every command that --help lists has a help of its own, reached both ways.
TEST(HostlinkCommandLine, EveryListedCommandHasItsOwnHelp) {
    const RunResult main = hostlink({"--help"});
    const std::vector<std::string> all = lines(main.out);
    auto line = std::find(all.begin(), all.end(), "Commands:");
    ASSERT_NE(line, all.end()) << main.out;
    std::size_t listed = 0;
    for (++line; line != all.end() && !line->empty(); ++line, ++listed) {
        // For a line such as "  get NAME...", the search for a space from index 2 finds index 5,
        // so the name is the 3 characters "get".
        const std::string name = line->substr(2, line->find(' ', 2) - 2);
        SCOPED_TRACE(name);
        const std::string usage = "Usage: hostlink [OPTIONS] " + name;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"help", name}, std::vector<std::string>{name, "--help"}}) {
            const RunResult r = hostlink(args);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out.rfind(usage, 0), 0u) << r.out;
        }
    }
    // The list after "Commands:" ends at its first empty line and must hold exactly eight
    // commands.
    EXPECT_EQ(listed, 8u);
}

TEST(HostlinkCommandLine, HelpAndStatesGoToStandardOutput) {
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    // Each expected text is a fragment of standard output; states is run three times to check
    // three rows, one of them a bit-flag state.
    const std::vector<Case> cases = {
        {{"--help"}, "Usage: hostlink [OPTIONS] COMMAND [ARGS...]\n"},
        {{"help"},
         "Exit status: 0 done, 1 failed (no answer, refused, device error), 2 usage error."},
        {{"set", "--help"}, "sent in the smallest\n                type that holds it"},
        {{"-h", "get"}, "Usage: hostlink [OPTIONS] get NAME...\n"},
        {{"help", "decode"}, "Usage: hostlink [OPTIONS] decode [FILE]\n"},
        {{"states"}, "\n0x0009  PlayerVolume\n"},
        {{"states"}, "\n0x0003  PowerState: 5=Booting 10=Online 20=Standby 30=Offline 40=Reboot\n"},
        {{"states"}, "PlayerControlFlags (bit flags): 0x1=Pause 0x2=Stop 0x4=Next"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.args));
        const RunResult r = hostlink(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
    }
}

// The library logs through log4cplus; the switches decide what reaches standard error.
TEST(HostlinkCommandLine, LoggingSwitches) {
    testsupport::TempDir dir("hostlinktool");
    const std::string config = dir / "log.properties";
    // The pattern prefixes every line with "from-file" and puts the logger name after the level
    // with no colon, so output that follows this file can be told apart from the default format.
    testsupport::writeFile(config,
                           "log4cplus.rootLogger=TRACE, E\n"
                           "log4cplus.appender.E=log4cplus::ConsoleAppender\n"
                           "log4cplus.appender.E.logToStdErr=true\n"
                           "log4cplus.appender.E.layout=log4cplus::PatternLayout\n"
                           "log4cplus.appender.E.layout.ConversionPattern=from-file %p %c %m%n\n");
    struct Case {
        std::vector<std::string> switches;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // The error line the transport layer logs when the dummy layer refuses a write.
    const std::string refusedLine = "Unable to write data to the physical layer: 2";
    const std::string sendingFrame =
        "DEBUG HostLinkTransportLayer: Sending Frame: 0x0001 - message id: SetStateMessage";
    // With no switch only ERROR lines appear, with the logger's name and a colon; -v and -vv open
    // up more levels; -q hides the library's line; the config file replaces the default format
    // entirely.
    const std::vector<Case> cases = {
        {{}, {"ERROR HostLinkTransportLayer: " + refusedLine}, {"DEBUG", "TRACE"}},
        {{"-v"}, {refusedLine}, {"DEBUG", "TRACE"}},
        {{"-vv"}, {sendingFrame}, {"TRACE"}},
        {{"-v", "-vv"}, {"TRACE HostLinkPhysicalLayer: Enter "}, {}},
        {{"-q"}, {}, {refusedLine}},
        {{"--log-config", config},
         {"from-file TRACE HostLinkTransportLayer Enter "},
         {"ERROR HostLinkTransportLayer:"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.switches;
        // The same refused set runs under every switch, so the status is always 1 and only the
        // logging around it changes.
        for (const char* a : {"--layer", "dummy", "set", "PlayerVolume=50"}) args.push_back(a);
        SCOPED_TRACE(describe(args));
        const RunResult r = hostlink(args);
        EXPECT_EQ(r.status, 1);
        for (const auto& p : c.present) EXPECT_NE(r.err.find(p), std::string::npos) << r.err;
        for (const auto& a : c.absent) EXPECT_EQ(r.err.find(a), std::string::npos) << r.err;
        // Whatever the library logs, the tool's own error must come last on stderr.
        EXPECT_EQ(lines(r.err).back(),
                  "hostlink: SetStateMessage refused by the dummy layer, which talks to nothing");
    }
}

// ---------------------------------------------------------------------------------------
// decode

// The saved capture: garbage, the one-packet set-state example (frame 5), garbage, the
// first packet of a three-packet GetStateResponseMessage (frame 7), a response frame, a
// start marker with a length field of 0, the other two packets, and a packet cut short.
const std::vector<std::string> kCaptureEvents = {
    "dropped 3 bytes at offset 0 (no start marker): 00 11 22",
    "packet at offset 3, 17 bytes: ff fe 11 00 23 05 00 00 01 00 01 09 00 cc 32 a1 55",
    "message, frame 5, 7 bytes: 0x0001 - message id: SetStateMessage 0x01 - count: 1 "
    "0x0009 - tag: PlayerVolume 0xcc - encoding: Uint8 0x32 - value: 50",
    "dropped 2 bytes at offset 20 (no start marker): de ad",
    "packet at offset 22, 20 bytes: ff fe 14 00 03 07 00 00 02 80 03 03 00 cc 0a 09 00 cc 3f 0a",
    "packet at offset 42, 8 bytes: ff fe 08 00 a3 02 00 00",
    "dropped 2 bytes at offset 50 (start marker with bad length field 0): ff fe",
    "dropped 2 bytes at offset 52 (no start marker): 00 00",
    "packet at offset 54, 20 bytes: ff fe 14 00 03 07 01 00 1e 0c 00 c5 05 00 48 65 6c 6c 3f 0a",
    "packet at offset 74, 11 bytes: ff fe 0b 00 23 07 02 00 6f 3f 0a",
    "message, frame 7, 21 bytes: 0x8002 - message id: GetStateResponseMessage 0x03 - count: 3 "
    "0x0003 - tag: PowerState 0xcc - encoding: Uint8 0x0a - value: Online "
    "0x0009 - tag: PlayerVolume 0xcc - encoding: Uint8 0x1e - value: 30 "
    "0x000c - tag: MetaTitle 0xc5 - encoding: Bin16 0x0005 - size: 5",
    "dropped 10 bytes at offset 85 (packet of 17 bytes cut short by the end): "
    "ff fe 11 00 23 08 00 00 01 00",
    "5 packets, 2 messages, 19 bytes dropped",
};

// Keeps the lines not indented by two spaces, dropping the field dumps the printer puts under each
// packet line.
std::vector<std::string> events(const std::string& out) {
    std::vector<std::string> top;
    for (const auto& l : lines(out))
        if (l.rfind("  ", 0) != 0) top.push_back(l);
    return top;
}

TEST(HostlinkDecode, SavedCaptureAsBytesAndAsHex) {
    const std::string capture = testsupport::readFile(kData + "/capture.bin");
    // The events account for every byte: the last drop starts at offset 85 and is 10 bytes long,
    // ending at 95. The drops add up to 3+2+2+2+10 = 19 bytes, as the summary line says.
    ASSERT_EQ(capture.size(), 95u);

    // With a FILE argument the capture is read as raw bytes; stderr must stay empty even though
    // the capture holds garbage.
    const RunResult fromFile = hostlink({"decode", kData + "/capture.bin"});
    EXPECT_EQ(fromFile.status, 0);
    EXPECT_EQ(fromFile.err, "");
    EXPECT_EQ(events(fromFile.out), kCaptureEvents);
    // The printer's packet dump, indented under its packet line.
    EXPECT_NE(fromFile.out.find("ff fe 0b 00 23 07 02 00 6f 3f 0a\n"
                                "  0xfeff - sop\n"
                                "  0x000b - length: 11\n"
                                "  0x23 - flags: last message\n"
                                "  0x07 - frame id: 7\n"
                                "  0x02 - packet id: 2\n"
                                "  0x00 - padding\n"),
              std::string::npos)
        << fromFile.out;

    // The same capture typed as hex on standard input decodes the same.
    const RunResult fromHex = hostlink({"decode"}, toHexText(capture));
    // Without FILE the tool reads standard input; hex text must give output identical to the
    // binary file, dumps included.
    EXPECT_EQ(fromHex.status, 0);
    EXPECT_EQ(fromHex.out, fromFile.out);
    // "-" names standard input explicitly; here it receives the raw bytes rather than hex.
    const RunResult dash = hostlink({"decode", "-"}, capture);
    EXPECT_EQ(dash.out, fromFile.out);
}

// Ways a stream can fool a cutter: each must end, with every byte accounted for.
TEST(HostlinkDecode, StreamCuttingEdges) {
    // A complete 8-byte response packet, used after each bad prefix to show that cutting starts
    // again and finds it.
    const std::string ack("\xff\xfe\x08\x00\xa3\x02\x00\x00", 8);
    struct Case {
        const char* what;
        std::string input;
        std::vector<std::string> expected;  // the lines not indented
    };
    // In the first case each bad marker costs only its own two bytes, and its length field then
    // becomes two bytes of no marker: 4 × 2 = 8 dropped. In the window case the packet begins 2
    // bytes before 65536 and ends past it. The incomplete frame's only packet carries flags 0x03
    // rather than the 0x23 the printer calls "last message".
    const std::vector<Case> cases = {
        {"empty input", "", {"0 packets, 0 messages, 0 bytes dropped"}},
        {"lengths 0 and 1 then a packet: each bad marker goes, the packet is found",
         std::string("\xff\xfe\x00\x00\xff\xfe\x01\x00", 8) + ack,
         {"dropped 2 bytes at offset 0 (start marker with bad length field 0): ff fe",
          "dropped 2 bytes at offset 2 (no start marker): 00 00",
          "dropped 2 bytes at offset 4 (start marker with bad length field 1): ff fe",
          "dropped 2 bytes at offset 6 (no start marker): 01 00",
          "packet at offset 8, 8 bytes: ff fe 08 00 a3 02 00 00",
          "1 packets, 0 messages, 8 bytes dropped"}},
        {"a bad length loses only its marker: the packet after it is found, as on the device",
         std::string("\xff\xfe\x05\x00", 4) + ack,
         {"dropped 2 bytes at offset 0 (start marker with bad length field 5): ff fe",
          "dropped 2 bytes at offset 2 (no start marker): 05 00",
          "packet at offset 4, 8 bytes: ff fe 08 00 a3 02 00 00",
          "1 packets, 0 messages, 4 bytes dropped"}},
        {"lengths 9 and 10 are cut and shown invalid",
         std::string("\xff\xfe\x09\x00\x23\x01\x00\x00\x00", 9) + ack,
         {"packet at offset 0, 9 bytes: ff fe 09 00 23 01 00 00 00",
          "packet at offset 9, 8 bytes: ff fe 08 00 a3 02 00 00",
          "2 packets, 0 messages, 0 bytes dropped"}},
        {"a marker across the 64 KiB search window is still found",
         std::string(65534, '\0') + ack,
         {"dropped 65534 bytes at offset 0 (no start marker): 00 00 00 00 00 00 00 00 00 00 00 "
          "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ...",
          "packet at offset 65534, 8 bytes: ff fe 08 00 a3 02 00 00",
          "1 packets, 0 messages, 65534 bytes dropped"}},
        {"a frame without its last packet is reported",
         bytesOf(HostLinkMsgFrame({0x04, 0x00, 0x01, 0x09, 0x00, 0xcc, 0x1e}, 9, 14)
                     .serializePacket(0)),
         {"packet at offset 0, 14 bytes: ff fe 0e 00 03 09 00 00 04 00 01 09 e8 c9",
          "frame 9 incomplete at the end: 1 packets, none marked last",
          "1 packets, 0 messages, 0 bytes dropped, 1 frames incomplete"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case goes through standard input with no FILE argument, so the empty case is a
        // read of zero bytes.
        const RunResult r = hostlink({"decode"}, c.input);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(events(r.out), c.expected) << r.out;
    }
}

// A pcapng capture: each record is one packet as the layer moved it, with its direction
// and its time since the first; records without a start marker are a side's garbage.
TEST(HostlinkDecode, PcapngCapturesKeepDirectionAndTime) {
    using namespace hostlinkcapture;
    // A single-packet GetStateMessage frame with id 4 going out, and a positive response with
    // frame id 9 coming back.
    const ByteArray request =
        HostLinkMsgFrame({0x02, 0x00, 0x01, 0x09, 0x00}, 4, 65535).serializePacket(0);
    const ByteArray ack = HostLinkRspFrame::create(9, AckTypeAck);
    ByteArray file = sectionHeaderBlock();
    // Record times are in microseconds: 5000250 − 5000000 = 250, printed as +0.000250 s. The
    // records are numbered 1 to 3 in file order, whether or not they hold a packet.
    for (const ByteArray& block :
         {interfaceDescriptionBlock("test"),
          enhancedPacketBlock(Direction::Outbound, 5000000, request),
          enhancedPacketBlock(Direction::Inbound, 5000250, ByteArray{0x08, 0x15, 0xa8}),
          enhancedPacketBlock(Direction::Inbound, 5001500, ack)})
        file.insert(file.end(), block.begin(), block.end());
    // The pcapng input is told apart from a raw stream by its content alone, since it arrives on
    // standard input with no file name.
    const RunResult r = hostlink({"decode"}, std::string(file.begin(), file.end()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        events(r.out),
        (std::vector<std::string>{
            "packet 1, sent, +0.000000 s, 15 bytes: ff fe 0f 00 23 04 00 00 02 00 01 09 00 27 d8",
            "message, frame 4, 5 bytes: 0x0002 - message id: GetStateMessage 0x01 - count: 1 "
            "0x0009 - state: PlayerVolume",
            "record 2, received, +0.000250 s, 3 bytes without a start marker: 08 15 a8",
            "packet 3, received, +0.001500 s, 8 bytes: ff fe 08 00 a3 09 00 00",
            "2 packets, 1 messages, 3 bytes dropped"}))
        << r.out;
}

// ---------------------------------------------------------------------------------------
// Against a host on a pseudo-terminal

// Plays the host processor on the master side: cuts the tool's packets out of the stream,
// answers each message packet with a response frame and, after a positive one, sends the
// queued reply messages.  Records the messages it received (single-packet ones).
class PtyHost {
public:
    // Ack answers each message packet positively and then sends the queued replies; Nack answers
    // negatively; Silent records the packet and sends nothing.
    enum class Answer { Ack, Nack, Silent };

    explicit PtyHost(Answer answer, std::deque<ByteArray> replies = {})
        : m_answer(answer), m_replies(std::move(replies)) {
        char name[256];
        // The kernel writes the slave's path into name, and the tool opens that path as its
        // --device.
        if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty");
        // The slave stays open here too, so the master never sees a hang-up between runs.
        m_path = name;
        // Started last, once both descriptors and the path are set, because serve reads m_master
        // at once.
        m_thread = std::thread([this] { serve(); });
    }

    // Setting m_stop is noticed within one 20 ms poll. The descriptors are closed only after join,
    // so serve never reads a closed descriptor.
    ~PtyHost() {
        m_stop = true;
        m_thread.join();
        ::close(m_master);
        ::close(m_slave);
    }

    const std::string& path() const { return m_path; }

    // Returns a copy taken under m_mutex, since serve appends from its own thread.
    std::vector<ByteArray> messages() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }

    // Sends one message as a single-packet frame.
    void send(const ByteArray& message) {
        // Each sent message gets the next shared frame id, which as an unsigned char wraps from
        // 255 to 0. write's mutex keeps these bytes from interleaving with a response written by
        // serve.
        write(HostLinkMsgFrame(message, m_frameId++, 65535).serializePacket(0));
    }

    // True once the tool has answered n message packets of ours positively.
    bool waitForAcks(std::size_t n, milliseconds limit) {
        // Polls every 10 ms; the counter is atomic because only serve increments it.
        const auto end = Clock::now() + limit;
        while (m_acksReceived < n && Clock::now() < end)
            std::this_thread::sleep_for(milliseconds(10));
        return m_acksReceived >= n;
    }

private:
    void write(const ByteArray& bytes) {
        std::lock_guard<std::mutex> lock(m_writeMutex);
        (void)!::write(m_master, bytes.data(), bytes.size());
    }

    void serve() {
        // serve also stops after 60 s, so a host that is never destroyed cannot keep its thread
        // running for ever.
        const auto end = Clock::now() + std::chrono::seconds(60);
        ByteArray buffer;
        while (!m_stop && Clock::now() < end) {
            pollfd fd = {m_master, POLLIN, 0};
            // The 20 ms timeout lets the loop check m_stop even when no bytes arrive.
            if (::poll(&fd, 1, 20) <= 0 || !(fd.revents & POLLIN)) continue;
            unsigned char chunk[512];
            const ssize_t n = ::read(m_master, chunk, sizeof chunk);
            if (n <= 0) continue;
            buffer.insert(buffer.end(), chunk, chunk + n);
            // Eight bytes is the least the loop handles: a marker, a two-byte length, and the rest
            // of a packet head.
            while (buffer.size() >= 8) {
                const int sop =
                    hostLinkPacketHasSop(buffer.data(), static_cast<uint16_t>(buffer.size()));
                if (sop < 0) {
                    // With no marker, all but the last byte goes; that byte is kept because it may
                    // be the first half of a marker split across two reads.
                    buffer.erase(buffer.begin(), buffer.end() - 1);
                    break;
                }
                // Drops everything before the marker and leaves the marker at offset 0.
                buffer.erase(buffer.begin(), buffer.begin() + sop);
                if (buffer.size() < 8) break;
                // Little-endian length at bytes 2 and 3; for example "ff fe 11 00" gives 0x11 =
                // 17.
                const std::size_t length = buffer[2] | buffer[3] << 8;
                // A length below 8 discards only the two marker bytes, the same recovery the
                // decode tests expect, so a real packet that follows is still found.
                if (length < 8) {
                    buffer.erase(buffer.begin(), buffer.begin() + 2);
                    continue;
                }
                // An incomplete packet waits in the buffer for the next read.
                if (buffer.size() < length) break;
                const ByteArray packet(buffer.begin(), buffer.begin() + static_cast<long>(length));
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(length));
                handle(packet);
            }
        }
    }

    void handle(const ByteArray& packet) {
        // Response packets are only counted: a parse that succeeds with a positive acknowledgement
        // raises m_acksReceived.
        if (HostLinkPacket::frameType(packet) == FrameTypeResponse) {
            bool ok = false;
            if (HostLinkRspFrame::parse(packet, &ok) == AckTypeAck && ok) ++m_acksReceived;
            return;
        }
        if (HostLinkPacket::frameType(packet) != FrameTypeMessage) return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Stores the bytes between the 8-byte head and the last two, which is the message for
            // a single-packet frame; a multi-packet message would be stored one packet at a time.
            m_messages.emplace_back(packet.begin() + 8, packet.end() - 2);
        }
        // Silent still records the packet, so tests can see what was sent even when nothing
        // answers.
        if (m_answer == Answer::Silent) return;
        write(HostLinkRspFrame::create(m_frameId++,
                                       m_answer == Answer::Ack ? AckTypeAck : AckTypeNack));
        // The replies follow the first positively answered message only, because the queue is
        // emptied afterwards.
        if (m_answer == Answer::Ack) {
            for (const ByteArray& reply : m_replies) send(reply);
            m_replies.clear();
        }
    }

    Answer m_answer;
    std::deque<ByteArray> m_replies;  // serve thread only
    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_acksReceived{0};
    // Shared by response frames from serve and messages from send, hence atomic.
    std::atomic<unsigned char> m_frameId{0x40};
    // Guards m_messages only; m_writeMutex separately serialises writes to the master.
    std::mutex m_mutex;
    std::mutex m_writeMutex;
    std::vector<ByteArray> m_messages;
    std::thread m_thread;
};

std::vector<std::string> onDevice(const PtyHost& host, std::vector<std::string> args) {
    // The device options go in front of the command; -q keeps library logging off stderr, so
    // stderr holds only the tool's own lines.
    args.insert(args.begin(), {"-q", "--device", host.path()});
    return args;
}

// What set puts on the wire for each way of writing a value.
TEST(HostlinkOnPty, SetEncodesValuesAsTheHelpSays) {
    struct Case {
        std::vector<std::string> items;
        ByteArray message;
    };
    // Messages read as id 0x0001 little-endian, count, little-endian tag, encoding byte, value.
    // Examples: 300 does not fit a byte, so it goes as 2c 01 = 0x012c; -129 is below the 8-bit
    // range and goes as 7f ff, which is 0xff7f as a 16-bit value; Pause|Stop|0x800 = 0x803 → 03
    // 08; for a str value only the first '=' separates name from value; "nil" sends an encoding
    // byte and no value.
    const std::vector<Case> cases = {
        {{"PlayerVolume=50"}, {0x01, 0x00, 0x01, 0x09, 0x00, 0xcc, 0x32}},
        {{"playervolume=300"}, {0x01, 0x00, 0x01, 0x09, 0x00, 0xcd, 0x2c, 0x01}},
        {{"0x18=-1"}, {0x01, 0x00, 0x01, 0x18, 0x00, 0xd0, 0xff}},
        {{"AudioGain=-129"}, {0x01, 0x00, 0x01, 0x18, 0x00, 0xd1, 0x7f, 0xff}},
        {{"9=70000"}, {0x01, 0x00, 0x01, 0x09, 0x00, 0xce, 0x70, 0x11, 0x01, 0x00}},
        {{"PowerState=online"}, {0x01, 0x00, 0x01, 0x03, 0x00, 0xcc, 0x0a}},
        {{"PowerState=u32:Standby"}, {0x01, 0x00, 0x01, 0x03, 0x00, 0xce, 0x14, 0x00, 0x00, 0x00}},
        {{"PlayerControlFlags=Pause|Stop|0x800"}, {0x01, 0x00, 0x01, 0x26, 0x00, 0xcd, 0x03, 0x08}},
        {{"PlayerVolume=u64:0x0102030405060708"},
         {0x01, 0x00, 0x01, 0x09, 0x00, 0xcf, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
        {{"PlayerVolume=i16:-2"}, {0x01, 0x00, 0x01, 0x09, 0x00, 0xd1, 0xfe, 0xff}},
        {{"MetaTitle=str:Hi=there"},
         {0x01, 0x00, 0x01, 0x0c, 0x00, 0xc5, 0x08, 0x00, 'H', 'i', '=', 't', 'h', 'e', 'r', 'e'}},
        {{"MetaTitle=bin:00:ff"}, {0x01, 0x00, 0x01, 0x0c, 0x00, 0xc5, 0x02, 0x00, 0x00, 0xff}},
        {{"QUARN IP Address=str:"}, {0x01, 0x00, 0x01, 0x01, 0x03, 0xc5, 0x00, 0x00}},
        {{"PlayerMute=nil", "PlayerVolume=0"},
         {0x01, 0x00, 0x02, 0x07, 0x00, 0xc0, 0x09, 0x00, 0xcc, 0x00}},
    };
    // One host serves every case, so each case looks only at the message it added.
    PtyHost host(PtyHost::Answer::Ack);
    for (const auto& c : cases) {
        std::vector<std::string> args = {"set"};
        args.insert(args.end(), c.items.begin(), c.items.end());
        SCOPED_TRACE(describe(args));
        const std::size_t before = host.messages().size();
        const RunResult r = hostlink(onDevice(host, args));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // The tool echoes what it sent before anything else on standard output.
        EXPECT_EQ(r.out.rfind("sent: 0x0001 - message id: SetStateMessage", 0), 0u) << r.out;
        const auto got = host.messages();
        ASSERT_EQ(got.size(), before + 1);
        EXPECT_EQ(got.back(), c.message);
    }
}

// What comes back decides the outcome.
TEST(HostlinkOnPty, AnswersAndSilences) {
    // The first two bytes are the little-endian id: 02 80 is 0x8002, 04 00 is 0x0004, and 00 80 is
    // 0x8000 with a count of 0.
    const ByteArray powerOnline = {0x02, 0x80, 0x01, 0x03, 0x00, 0xcc, 0x0a};
    const ByteArray volumeChanged = {0x04, 0x00, 0x01, 0x09, 0x00, 0xcc, 0x1e};
    const ByteArray unsupported = {0x00, 0x80, 0x00};
    struct Case {
        const char* what;
        PtyHost::Answer answer;
        std::deque<ByteArray> replies;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> out;
        std::string error;
    };
    // Replies arrive only after the host's positive answer to the request. A tool that ignored the
    // StateChangedMessage before the answer would lose its "received" line.
    const std::vector<Case> cases = {
        {"get prints the answer",
         PtyHost::Answer::Ack,
         {powerOnline},
         {"get", "PowerState"},
         0,
         {"sent: 0x0002 - message id: GetStateMessage 0x01 - count: 1 0x0003 - state: PowerState",
          "received: 0x8002 - message id: GetStateResponseMessage 0x01 - count: 1 0x0003 - tag: "
          "PowerState 0xcc - encoding: Uint8 0x0a - value: Online"},
         ""},
        {"get prints what comes before the answer too",
         PtyHost::Answer::Ack,
         {volumeChanged, powerOnline},
         {"get", "3"},
         0,
         {"sent: 0x0002 - message id: GetStateMessage 0x01 - count: 1 0x0003 - state: PowerState",
          "received: 0x0004 - message id: StateChangedMessage 0x01 - count: 1 0x0009 - tag: "
          "PlayerVolume 0xcc - encoding: Uint8 0x1e - value: 30",
          "received: 0x8002 - message id: GetStateResponseMessage 0x01 - count: 1 0x0003 - tag: "
          "PowerState 0xcc - encoding: Uint8 0x0a - value: Online"},
         ""},
        {"get without an answer fails after --wait",
         PtyHost::Answer::Ack,
         {},
         {"--wait", "300", "get", "PowerState"},
         1,
         {"sent: 0x0002 - message id: GetStateMessage 0x01 - count: 1 0x0003 - state: PowerState"},
         "hostlink: no GetStateResponseMessage within 300 ms"},
        {"get answered as unsupported fails",
         PtyHost::Answer::Ack,
         {unsupported},
         {"get", "PowerState"},
         1,
         {"sent: 0x0002 - message id: GetStateMessage 0x01 - count: 1 0x0003 - state: PowerState",
          "received: 0x8000 - message id: UnsupportedMessageResponse"},
         "hostlink: the host does not support GetStateMessage"},
        {"subscribe with --wait wants its response",
         PtyHost::Answer::Ack,
         {},
         {"--wait", "200", "subscribe", "PowerState", "PlayerVolume"},
         1,
         {"sent: 0x0003 - message id: SubscribeStateMessage 0x02 - count: 2 0x0003 - state: "
          "PowerState 0x0009 - state: PlayerVolume"},
         "hostlink: no SubscribeStateResponseMessage within 200 ms"},
        {"a host that refuses",
         PtyHost::Answer::Nack,
         {},
         {"set", "PlayerVolume=1"},
         1,
         {},
         "hostlink: SetStateMessage refused by the host: negatively acknowledged 4 times"},
        {"a host that says nothing",
         PtyHost::Answer::Silent,
         {},
         {"--ack-timeout", "100", "set", "PlayerVolume=1"},
         1,
         {},
         "hostlink: no acknowledgement for SetStateMessage within 100 ms (no answer, or not a "
         "valid response)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh host for each case, so its queued replies and answer mode cannot carry over.
        PtyHost host(c.answer, c.replies);
        const RunResult r = hostlink(onDevice(host, c.args));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(lines(r.out), c.out);
        // stderr must be exactly the one error line with its newline, or empty on success.
        EXPECT_EQ(r.err, c.error.empty() ? "" : c.error + "\n");
        if (c.answer == PtyHost::Answer::Nack) {
            // On Nack the host records each attempt, and the count must match the "4 times" in the
            // error line.
            EXPECT_EQ(host.messages().size(), 4u);
        }
    }
}

// monitor prints what arrives until it is told to stop, and then ends well.
TEST(HostlinkOnPty, MonitorPrintsUntilSigterm) {
    PtyHost host(PtyHost::Answer::Ack);
    testsupport::TempDir dir("hostlinktool");
    const std::string outPath = dir / "out", errPath = dir / "err";
    // The tool is run by fork and exec rather than through hostlink() because it has to keep
    // running until signalled. -v makes the layer's "communication started" line reach stderr.
    testsupport::Launch launch =
        testsupport::launchFor(kTool, {"hostlink", "-v", "--device", host.path(), "monitor"});
    std::vector<char*> args = launch.execArgv();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child sends its output to files that the parent can poll; exit status 127 marks an exec
    // that failed.
    if (pid == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execv(launch.path.c_str(), args.data());
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    // Rereads the whole file every 10 ms for up to 10 s and reports whether the text has appeared.
    const auto waitForText = [](const std::string& path, const std::string& text) {
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < end) {
            if (testsupport::readFile(path).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(milliseconds(10));
        }
        return false;
    };
    // The layer says when it reads the device; bytes sent before that would meet a tty
    // not yet in raw mode.
    const bool started = waitForText(errPath, "communication started");
    if (started) {
        // Two StateChangedMessages; 0x1e is 30 and 0x14 is Standby, the name the next wait looks
        // for.
        host.send({0x04, 0x00, 0x01, 0x09, 0x00, 0xcc, 0x1e});
        host.send({0x04, 0x00, 0x01, 0x03, 0x00, 0xcc, 0x14});
    }
    const bool printed = started && waitForText(outPath, "value: Standby\n");
    // Two acknowledgements mean that the tool answered both messages, not just printed them.
    EXPECT_TRUE(host.waitForAcks(2, milliseconds(3000)));

    ::kill(pid, SIGTERM);
    int status = 0;
    // Reaps the child within 10 s if it can, and kills it otherwise. The ASSERTs come only after
    // this, so a failure cannot return and leave the child running.
    const auto end = Clock::now() + std::chrono::seconds(10);
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < end)
        std::this_thread::sleep_for(milliseconds(10));
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(started) << testsupport::readFile(errPath);
    EXPECT_TRUE(printed) << testsupport::readFile(outPath);
    // done equals pid only when the child exited on SIGTERM within the wait, before any SIGKILL.
    EXPECT_EQ(done, pid) << "monitor did not end on SIGTERM";
    // Ending "well" means a normal exit with status 0, not death by the signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Standard output holds the two received lines and nothing else, in arrival order.
    EXPECT_EQ(lines(testsupport::readFile(outPath)),
              (std::vector<std::string>{
                  "received: 0x0004 - message id: StateChangedMessage 0x01 - count: 1 0x0009 - "
                  "tag: PlayerVolume 0xcc - encoding: Uint8 0x1e - value: 30",
                  "received: 0x0004 - message id: StateChangedMessage 0x01 - count: 1 0x0003 - "
                  "tag: PowerState 0xcc - encoding: Uint8 0x14 - value: Standby"}));
}

}  // namespace
