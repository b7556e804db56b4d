/*
 * Turns the parsed command line into the tool's Options and sets up log4cplus from them. Each long
 * option is a row of kLongOptions that pairs its toolcli::Option declaration, exported to the
 * parser by commandLineOptions, with the function that applies its value. optionsFrom seeds the
 * defaults, then applies the given options in command-line order, so a later setting of the same
 * property replaces an earlier one. Layer properties are checked on the way in by setProperty and
 * the option-specific setters, each calling usageError on a bad value. setUpLogging then acts on
 * the quiet, logConfig and verbosity fields that result.
 */
#include "Options.h"

#include <log4cplus/configurator.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include "LayerSetup.h"
#include "StateArgs.h"
#include "ToolError.h"

namespace hostlinktool {

// The ranges and defaults quoted here also appear in the code below: 11 to 65535, 200 ms, 115200
// and the 1000 ms wait.
const char kOptionsHelp[] =
    "Layer options (the layer's properties, by name in parentheses):\n"
    "  --layer uart|spi|i2c|dummy  physical layer (default uart; dummy talks to nothing\n"
    "                          and refuses every packet)\n"
    "  --device PATH           tty of the UART, or spidev / i2c-dev node (DevicePath)\n"
    "  --baud N                speed in bit/s (UartParam; default 115200)\n"
    "  --parity none|even|odd  parity (UartMode; default none)\n"
    "  --flow-control 0|1      1 for RTS/CTS (UartOption; default 0)\n"
    "  --gpio N                GPIO line the SPI/I2C host pulls low (IrqGpio)\n"
    "  --spi-speed HZ          SPI clock (SpiParam)\n"
    "  --i2c-address N         the host's I2C address, 0x.. accepted (I2cSlaveAddress)\n"
    "  --ack-timeout MS        how long a packet waits for its acknowledgement\n"
    "                          (AckTimeoutMs; default 200)\n"
    "  --max-packet-size N     largest packet sent, 11 to 65535 (MaxPacketSize;\n"
    "                          default 65535)\n"
    "  --property NAME=VALUE   any layer property by name or number: DevicePath (0),\n"
    "                          IrqGpio (1), I2cSlaveAddress (2), SpiParam (3),\n"
    "                          AckTimeoutMs (4), UartParam (5), UartMode (6),\n"
    "                          UartOption (7), MaxPacketSize (8)\n"
    "  Later options override earlier ones that set the same property.\n"
    "\n"
    "Other options:\n"
    "  --wait MS               how long get waits for its answer (default 1000); set,\n"
    "                          subscribe and unsubscribe wait for theirs only when given\n"
    "  --capture FILE          record every packet the layer sends and receives, response\n"
    "                          frames included, in FILE (pcapng: Wireshark, tshark and\n"
    "                          'hostlink decode' read it)\n"
    "  -v, -vv, -vvv           log INFO, DEBUG, TRACE (and above) to standard error\n"
    "                          (--verbose: as -v, and as often)\n"
    "  -q, --quiet             log nothing\n"
    "  --log-config FILE       configure logging from a log4cplus property file\n"
    "  -h, --help              help\n"
    "  -V, --version           print the version\n"
    "  Without these, warnings and errors are logged to standard error.\n"
    "\n"
    "Options may stand before or after the command, as --name VALUE or --name=VALUE;\n"
    "each is given at most once but for -v and --property. '--' ends the options.\n";

namespace {

// 64-bit throughout: a long of a 32-bit userland cannot hold the magnitude 2^31.
bool parseInt(const std::string& text, std::int64_t min, std::int64_t max, int* value) {
    // Accepts whatever parseNumber accepts: an optional sign, then decimal or 0x hex. Magnitudes
    // above 2^32 are refused early so the signed form cannot overflow. For example, "-2147483648"
    // has magnitude 2^31 and gives v = INT_MIN, which passes the default range.
    bool negative = false;
    std::uint64_t magnitude = 0;
    if (!parseNumber(text, &negative, &magnitude) || magnitude > static_cast<std::uint64_t>(1)
                                                                     << 32)
        return false;
    const std::int64_t v =
        negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    if (v < min || v > max) return false;
    *value = static_cast<int>(v);
    return true;
}

// Stores one property after checking what the layers will read from it: a layer reading a
// malformed integer would throw from its constructor or init.
void setProperty(Options& o, DeviceProperties key, const std::string& value,
                 const std::string& what) {
    // Properties outside integerProperties are stored as text; the only check is that the text is
    // not empty.
    if (!propertyIsInteger(key)) {
        if (value.empty()) usageError(what + " needs a value");
        o.properties.setString(key, value);
        return;
    }
    // Integer keys default to the full int range, negatives included. Only the three keys below
    // narrow it.
    std::int64_t min = std::numeric_limits<int>::min(), max = std::numeric_limits<int>::max();
    const char* expected = "an integer";
    if (key == MaxPacketSize) {
        // A packet of 10 bytes or less has no room for data.
        min = 11;
        max = 65535;
        expected = "11 to 65535";
    } else if (key == AckTimeoutMs) {
        min = 0;
        expected = "0 or more milliseconds";
    } else if (key == UartParam) {
        min = 0;
        expected = "a speed in bit/s";
    }
    // For example, --max-packet-size 10 fails with "expected 11 to 65535", while 0x400 is accepted
    // as 1024.
    int n = 0;
    if (!parseInt(value, min, max, &n))
        usageError("bad " + what + " '" + value + "': expected " + expected);
    o.properties.setInt(key, n);
}

void setParity(Options& o, const std::string& value) {
    // The match is exact, so "Even" or "NONE" are refused.
    if (value != "none" && value != "even" && value != "odd")
        usageError("bad --parity '" + value + "': expected none, even or odd");
    o.properties.setString(UartMode, value);
}

void setFlowControl(Options& o, const std::string& value) {
    if (value != "0" && value != "1")
        usageError("bad --flow-control '" + value + "': expected 0 or 1");
    // The comparison stores 1 for "1" and 0 for "0".
    o.properties.setInt(UartOption, value == "1");
}

void setI2cAddress(Options& o, const std::string& value) {
    // Addresses are usually written in hex.
    char* end = nullptr;
    // Base 0 lets strtol read 0x hex, a leading 0 as octal (so "010" is 8), or decimal. The empty
    // check matters because on empty text strtol leaves end at the terminator, and "" would
    // otherwise pass as 0.
    const long address = std::strtol(value.c_str(), &end, 0);
    if (value.empty() || *end != '\0' || address < 0 || address > 0x7F)
        usageError("bad --i2c-address '" + value + "': expected 0 to 0x7f");
    o.properties.setInt(I2cSlaveAddress, static_cast<int>(address));
}

void setAnyProperty(Options& o, const std::string& value) {
    // The split is at the first '=', so the value may itself contain '=', as in
    // "DevicePath=/dev/a=b". The name may be in any case or a key number.
    const std::size_t sep = value.find('=');
    DeviceProperties key = DevicePath;
    if (sep == std::string::npos) usageError("bad --property '" + value + "': expected NAME=VALUE");
    if (!propertyKeyFromText(value.substr(0, sep), &key))
        usageError("unknown property '" + value.substr(0, sep) + "'");
    // Error texts name the property by its table name, not by the user's spelling.
    setProperty(o, key, value.substr(sep + 1), std::string("property ") + propertyName(key));
}

void setWait(Options& o, const std::string& value) {
    // Parsed straight into waitMs. waitGiven records an explicit --wait, which the help says set,
    // subscribe and unsubscribe need before they wait for an answer.
    if (!parseInt(value, 0, std::numeric_limits<int>::max(), &o.waitMs))
        usageError("bad --wait '" + value + "': expected 0 or more milliseconds");
    o.waitGiven = true;
}

// Each option once, but for --verbose (-v, -vv, ...) and --property; what it sets.
struct LongOption {
    toolcli::Option option;
    // Called with the option's value; flag options such as --quiet ignore it.
    std::function<void(Options&, const std::string&)> apply;
};

// Row order does not decide precedence: optionsFrom applies values in the order the user gave
// them.
const LongOption kLongOptions[] = {
    {{"--verbose", false, 'v', true}, [](Options& o, const std::string&) { ++o.verbosity; }},
    {{"--quiet", false, 'q'}, [](Options& o, const std::string&) { o.quiet = true; }},
    {{"--layer", true}, [](Options& o, const std::string& v) { o.layer = v; }},
    {{"--device", true},
     [](Options& o, const std::string& v) { setProperty(o, DevicePath, v, "--device"); }},
    {{"--baud", true},
     [](Options& o, const std::string& v) { setProperty(o, UartParam, v, "--baud"); }},
    {{"--parity", true}, setParity},
    {{"--flow-control", true}, setFlowControl},
    {{"--gpio", true},
     [](Options& o, const std::string& v) { setProperty(o, IrqGpio, v, "--gpio"); }},
    {{"--spi-speed", true},
     [](Options& o, const std::string& v) { setProperty(o, SpiParam, v, "--spi-speed"); }},
    {{"--i2c-address", true}, setI2cAddress},
    {{"--ack-timeout", true},
     [](Options& o, const std::string& v) { setProperty(o, AckTimeoutMs, v, "--ack-timeout"); }},
    {{"--max-packet-size", true},
     [](Options& o, const std::string& v) {
         setProperty(o, MaxPacketSize, v, "--max-packet-size");
     }},
    {{"--property", true, 0, true}, setAnyProperty},
    {{"--wait", true}, setWait},
    {{"--log-config", true}, [](Options& o, const std::string& v) { o.logConfig = v; }},
    {{"--capture", true}, [](Options& o, const std::string& v) { o.capture = v; }},
};

}  // namespace

const std::vector<toolcli::Option>& commandLineOptions() {
    // Built once, on the first call, from the table rows in table order; the returned reference
    // stays valid for the life of the program.
    static const std::vector<toolcli::Option> options = [] {
        std::vector<toolcli::Option> list;
        for (const LongOption& o : kLongOptions) list.push_back(o.option);
        return list;
    }();
    return options;
}

Options optionsFrom(const toolcli::Options& given, const std::string& command) {
    Options o;
    // The defaults are set before any option is applied, so --baud, --ack-timeout or --property
    // can replace them.
    o.properties.setInt(AckTimeoutMs, 200);
    o.properties.setInt(UartParam, 115200);
    // given() is walked in command-line order, and each name is matched against every row. So -vv
    // raises verbosity twice, the last --baud or --property UartParam=... wins, and a name that
    // matches no row does nothing here.
    for (const auto& [name, value] : given.given())
        for (const LongOption& option : kLongOptions)
            if (name == option.option.name) option.apply(o, value);
    o.command = command;
    o.operands = given.operands();
    return o;
}

void setUpLogging(const Options& o) {
    using namespace log4cplus;
    Logger root = Logger::getRoot();
    // -q takes precedence over --log-config and -v: logging is switched off and nothing else is
    // set up.
    if (o.quiet) {
        root.setLogLevel(OFF_LOG_LEVEL);
        return;
    }
    if (!o.logConfig.empty()) {
        // The file is checked first so that a missing or unreadable file is reported with the
        // system's error text.
        if (::access(o.logConfig.c_str(), R_OK) != 0)
            failure(o.logConfig + ": " + std::strerror(errno));
        PropertyConfigurator::doConfigure(o.logConfig);
        return;
    }
    // Without a config file, a console appender writes to standard error and flushes every line.
    SharedAppenderPtr appender(new ConsoleAppender(/*logToStdErr=*/true, /*immediateFlush=*/true));
    // Each line carries the time of day with milliseconds, the level padded to five, the logger
    // name and the message.
    appender->setLayout(
        std::unique_ptr<Layout>(new PatternLayout("%D{%H:%M:%S.%q} %-5p %c: %m%n")));
    root.addAppender(appender);
    // Verbosity 0 gives WARN, 1 INFO, 2 DEBUG, and 3 or more TRACE; -vvvvv counts 5 and is capped
    // at index 3.
    const LogLevel levels[] = {WARN_LOG_LEVEL, INFO_LOG_LEVEL, DEBUG_LOG_LEVEL, TRACE_LOG_LEVEL};
    root.setLogLevel(levels[o.verbosity < 3 ? o.verbosity : 3]);
}

}  // namespace hostlinktool
