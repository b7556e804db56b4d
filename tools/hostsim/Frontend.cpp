/*
 * Turns the simulator's command line into an Options value and runs the commands read from
 * standard input against a HostSimulator. optionsFrom checks each value against its range and
 * throws toolcli::UsageError on the first bad one. runCommand splits a line into a name and words,
 * then either changes the simulator's Misbehaviour in place or queues bytes and messages on it. It
 * answers each line through `say`, at once or later from the simulator's write and send callbacks.
 */
#include "Frontend.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "Hex.h"
#include "Tty.h"

namespace hostsim {

const char kUsage[] =
    "usage: hostsim (--pty | --device PATH) [options]\n"
    "A host processor on the host link, for testing the module's UART layer.  It answers\n"
    "message packets, keeps a table of states, serves the state messages and prints every\n"
    "packet and message; commands on standard input make it send or misbehave.\n"
    "\n"
    "  --pty                   create a pseudo-terminal; the first line printed is\n"
    "                          \"pty: <slave path>\", the tty a device opens\n"
    "  --device PATH           serve an existing tty instead; the first line printed is\n"
    "                          \"device: PATH\" once it is open\n"
    "  --baud N                line speed (default 115200)\n"
    "  --max-packet-size N     cut messages sent into packets of at most N bytes\n"
    "                          (11-65535, default 65535)\n"
    "  --nack N                answer the next N message packets with a NACK\n"
    "  --ack-nack              answer message packets with ACK and NACK both set\n"
    "  --silent                send no response frames\n"
    "  --garbage N             write N bytes of garbage before every packet sent\n"
    "  --split N               write every packet sent in pieces of N bytes (0: whole)\n"
    "  --pause-ms M            pause between those pieces (default 0)\n"
    "  --capture FILE          record every packet, garbage and dropped bytes in FILE\n"
    "                          (pcapng, from the host's side: Wireshark, tshark and\n"
    "                          'hostlink decode' read it)\n"
    "  -v, --verbose           log the library's records to standard error\n"
    "  -h, --help              this text\n"
    "  -V, --version           print the version\n"
    "\n"
    "Commands on standard input, one per line (it ends on \"quit\" or end of input):\n"
    "  nack N | ack-nack on|off | silent on|off | garbage N | split N [M]\n"
    "  raw HEX            write these bytes as they are\n"
    "  send HEX           send this message; answers \"sent ok\" or \"sent failed REASON\"\n"
    "  bad-checksum HEX   send this message as one packet with a wrong checksum (as send)\n"
    "  bad-length L       write a message header whose length field is L\n"
    "  state ID HEX       set a state to an encoded value (encoding byte, value) quietly\n"
    "  quit\n"
    "Other commands answer \"ok\" (raw and bad-length once written) or \"error REASON\".\n"
    "Options are given as --name VALUE or --name=VALUE, each at most once.\n"
    "Exit status: 0 done, 1 failure, 2 bad command line.\n";

namespace {

// A decimal number within [min, max]; state ids may also be written 0x....
bool parseNumber(const std::string& text, long min, long max, long* value,
                 bool hexAllowed = false) {
    // Signs are refused here because strtol would accept them, so "+5" or "-0" fails instead of
    // parsing.
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    // Hex needs the 0x prefix and at least one digit after it, and strtol with base 16 skips that
    // prefix itself. With hexAllowed false, "0x1F" is read in base 10, stops at 'x' and fails the
    // end check below.
    const bool hex =
        hexAllowed && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, hex ? 16 : 10);
    // errno catches values beyond the range of long and the end check catches trailing characters,
    // so "12a" fails at 'a'. On every failure *value is left unchanged.
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    *value = v;
    return true;
}

bool parseOnOff(const std::string& text, bool* value) {
    if (text != "on" && text != "off") return false;
    *value = text == "on";
    return true;
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    std::string word;
    while (in >> word) out.push_back(word);
    return out;
}

// Upper bounds for the NACK count and for the pause between written pieces, shared by the command
// line and the standard-input commands.
constexpr long kMaxCount = 1000000;
constexpr long kMaxPauseMs = 60000;

}  // namespace

const std::vector<toolcli::Option>& commandLineOptions() {
    static const std::vector<toolcli::Option> options{
        {"--pty", false},  {"--device", true},    {"--baud", true},    {"--max-packet-size", true},
        {"--nack", true},  {"--ack-nack", false}, {"--silent", false}, {"--garbage", true},
        {"--split", true}, {"--pause-ms", true},  {"--capture", true}, {"--verbose", false, 'v'},
    };
    return options;
}

Options optionsFrom(const toolcli::Options& given) {
    auto usageError = [](const std::string& text) { throw toolcli::UsageError{text}; };
    // The option's number, when given, within [min, max].
    auto number = [&](const std::string& name, long min, long max, long* out) {
        // Returns false when the option is absent, so the caller keeps its default. A present but
        // bad value throws instead: --baud 0 gives "bad value for --baud: '0' (1-4000000)".
        if (!given.has(name)) return false;
        const std::string text = given.get(name);
        if (!parseNumber(text, min, max, out))
            usageError("bad value for " + name + ": '" + text + "' (" + std::to_string(min) + "-" +
                       std::to_string(max) + ")");
        return true;
    };
    Options o;
    Misbehaviour& m = o.misbehaviour;
    long n = 0;
    o.pty = given.has("--pty");
    o.verbose = given.has("--verbose");
    m.ackNack = given.has("--ack-nack");
    m.silent = given.has("--silent");
    if (given.has("--device")) {
        o.device = given.get("--device");
        if (o.device.empty()) usageError("--device needs a path");
    }
    if (given.has("--capture")) {
        o.capture = given.get("--capture");
        if (o.capture.empty()) usageError("--capture needs a file");
    }
    // Being within range is not enough for the line speed: Tty::supportedBaud must also accept it.
    if (number("--baud", 1, 4000000, &n)) {
        if (!Tty::supportedBaud(static_cast<int>(n)))
            usageError("unsupported --baud " + std::to_string(n));
        o.baud = static_cast<int>(n);
    }
    if (number("--max-packet-size", 11, 65535, &n)) o.maxPacketSize = static_cast<int>(n);
    if (number("--nack", 0, kMaxCount, &n)) m.nackNext = static_cast<int>(n);
    if (number("--garbage", 0, 65536, &n)) m.garbage = static_cast<std::size_t>(n);
    if (number("--split", 0, 65535, &n)) m.splitSize = static_cast<std::size_t>(n);
    if (number("--pause-ms", 0, kMaxPauseMs, &n)) m.pauseMs = static_cast<int>(n);
    // This check runs last, so a bad option value is reported before a missing or doubled
    // --pty/--device. Equal truth values mean both were given or neither was.
    if (o.pty == given.has("--device")) usageError("give exactly one of --pty and --device PATH");
    return o;
}

bool runCommand(const std::string& line, HostSimulator& host, const HostSimulator::Say& say) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos) return true;  // blank lines are allowed
    // The name is the first word. rest is everything after the blank that ends it, kept as text so
    // hex arguments can be parsed whole, and args holds its words.
    const auto nameEnd = line.find_first_of(" \t", start);
    const std::string name = line.substr(start, nameEnd - start);
    const std::string rest = nameEnd == std::string::npos ? "" : line.substr(nameEnd + 1);
    const std::vector<std::string> args = words(rest);
    Misbehaviour& m = host.misbehaviour();
    long n = 0, n2 = 0;
    ByteArray bytes;

    auto error = [&](const std::string& reason) { say("error " + reason); };
    // These two copy `say` because they run later, from the simulator's write and send callbacks,
    // possibly after this call has returned; error only runs within it.
    auto whenWritten = [say](bool written) { say(written ? "ok" : "error write failed"); };
    auto whenSent = [say](const std::string& failure) {
        say(failure.empty() ? "sent ok" : "sent failed " + failure);
    };

    if (name == "quit") return false;
    // Each branch checks its arguments inside its condition, so any parse failure falls through to
    // the last branch, which tells a known command with bad arguments from an unknown name.
    if (name == "nack" && args.size() == 1 && parseNumber(args[0], 0, kMaxCount, &n)) {
        m.nackNext = static_cast<int>(n);
        say("ok");
    } else if (name == "ack-nack" && args.size() == 1 && parseOnOff(args[0], &m.ackNack)) {
        say("ok");
    } else if (name == "silent" && args.size() == 1 && parseOnOff(args[0], &m.silent)) {
        say("ok");
    } else if (name == "garbage" && args.size() == 1 && parseNumber(args[0], 0, 65536, &n)) {
        m.garbage = static_cast<std::size_t>(n);
        say("ok");
    } else if (name == "split" && (args.size() == 1 || args.size() == 2) &&
               parseNumber(args[0], 0, 65535, &n) &&
               (args.size() == 1 || parseNumber(args[1], 0, kMaxPauseMs, &n2))) {
        m.splitSize = static_cast<std::size_t>(n);
        // n2 stays 0 when no pause is given, so "split 4" sets pieces of 4 bytes and also resets
        // the pause to 0.
        m.pauseMs = static_cast<int>(n2);
        say("ok");
    } else if (name == "raw" && toolcli::parseHex(rest, &bytes) && !bytes.empty()) {
        host.writeRaw(bytes, whenWritten);
    } else if (name == "send" && toolcli::parseHex(rest, &bytes) && !bytes.empty()) {
        host.sendMessage(bytes, whenSent);
    } else if (name == "bad-checksum" && toolcli::parseHex(rest, &bytes) && !bytes.empty()) {
        host.sendBadChecksum(bytes, whenSent);
    } else if (name == "bad-length" && args.size() == 1 && parseNumber(args[0], 0, 65535, &n)) {
        host.writeBadLength(static_cast<std::uint16_t>(n), whenWritten);
    } else if (name == "state" && args.size() >= 2 && parseNumber(args[0], 0, 0xFFFF, &n, true)) {
        // The value text starts right after the first occurrence of the id in rest. For "state
        // 0x10 01 05" it is " 01 05", which parseHex reads as the bytes 01 05.
        const std::string value = rest.substr(rest.find(args[0]) + args[0].size());
        if (!toolcli::parseHex(value, &bytes) ||
            !host.setState(static_cast<std::uint16_t>(n), bytes))
            error("not an encoded value: '" + value.substr(value.find_first_not_of(" \t")) + "'");
        else
            say("ok");
    } else {
        // Used only to word the error: a name from this list that reached this branch had
        // arguments that did not parse.
        static const std::vector<std::string> known{
            "nack", "ack-nack",     "silent",     "garbage", "split", "raw",
            "send", "bad-checksum", "bad-length", "state",   "quit"};
        bool isKnown = false;
        for (const auto& k : known) isKnown = isKnown || k == name;
        error(isKnown ? "bad arguments for " + name : "unknown command '" + name + "'");
    }
    return true;
}

}  // namespace hostsim
