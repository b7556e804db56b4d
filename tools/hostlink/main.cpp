// hostlink: talks HostLink to the host processor from a shell (set, get, subscribe,
// unsubscribe, monitor) and decodes captures of the link.  Built on libtethra's public
// interface: a physical layer chosen by name, a transport over it, the name tables and the
// printer.
//
// Exit status: 0 done, 1 failed (no answer, refused, device error), 2 usage error.
#include <log4cplus/configurator.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CaptureDecoder.h"
#include "HostLinkFrame.h"
#include "HostLinkMessage.h"
#include "HostLinkPrinter.h"
#include "HostLinkTransportLayer.h"
#include "HostLinkVocabulary.h"
#include "LayerSetup.h"
#include "StateArgs.h"

namespace hostlinktool {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Ends the command: main prints "hostlink: " and the text and exits with the status.
struct ToolError {
    int status;
    std::string text;
};

[[noreturn]] void usageError(const std::string& text) { throw ToolError{kExitUsage, text}; }
[[noreturn]] void failure(const std::string& text) { throw ToolError{kExitFailure, text}; }

const char kMainHelp[] =
    "Usage: hostlink [OPTIONS] COMMAND [ARGS...]\n"
    "\n"
    "Talks HostLink to the host processor, or decodes a capture of the link.\n"
    "\n"
    "Commands:\n"
    "  set NAME=VALUE...    send a SetStateMessage\n"
    "  get NAME...          send a GetStateMessage, print the GetStateResponseMessage\n"
    "  subscribe NAME...    send a SubscribeStateMessage\n"
    "  unsubscribe NAME...  send an UnsubscribeStateMessage\n"
    "  monitor              print every message received until SIGINT or SIGTERM\n"
    "  decode [FILE]        print the packets and messages in a capture (no device needed)\n"
    "  states               list the state names, numbers and value names\n"
    "  help [COMMAND]       this text, or a command's ('hostlink COMMAND --help' too)\n"
    "\n"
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
    "  -v, -vv, -vvv           log INFO, DEBUG, TRACE (and above) to standard error\n"
    "  -q                      log nothing\n"
    "  --log-config FILE       configure logging from a log4cplus property file\n"
    "  -h, --help              help\n"
    "  -V, --version           print the version\n"
    "  Without these, warnings and errors are logged to standard error.\n"
    "\n"
    "Exit status: 0 done, 1 failed (no answer, refused, device error), 2 usage error.\n";

struct CommandInfo {
    const char* name;
    const char* operands;
    const char* help;
};

const CommandInfo kCommands[] = {
    {"set", "NAME=VALUE...",
     "Sends one SetStateMessage with an item per NAME=VALUE and waits for the host's\n"
     "acknowledgement. With --wait given, it also waits that long for the\n"
     "SetStateResponseMessage and fails without one.\n"
     "NAME is a state name (PlayerVolume; case does not matter; quote names with\n"
     "blanks) or a state number (9, 0x0009).\n"},
    {"get", "NAME...",
     "Sends one GetStateMessage for the states named and prints the\n"
     "GetStateResponseMessage that comes back; no answer within --wait MS (default\n"
     "1000) is a failure. NAME is a state name (PlayerVolume) or number (9, 0x0009).\n"},
    {"subscribe", "NAME...",
     "Sends one SubscribeStateMessage for the states named and waits for its\n"
     "acknowledgement. With --wait given, it also waits that long for the\n"
     "SubscribeStateResponseMessage. NAME is a state name or number.\n"},
    {"unsubscribe", "NAME...",
     "Sends one UnsubscribeStateMessage for the states named and waits for its\n"
     "acknowledgement. With --wait given, it also waits that long for the\n"
     "UnsubscribeStateResponseMessage. NAME is a state name or number.\n"},
    {"monitor", "",
     "Prints every message received, one line each, until SIGINT or SIGTERM\n"
     "(then exits with status 0).\n"},
    {"decode", "[FILE]",
     "Reads a capture of the link from FILE (or standard input, also for '-') and\n"
     "prints every packet and every reassembled message in it. The capture is raw\n"
     "bytes, or hex text when it holds nothing but hex digits and white space (two\n"
     "digits a byte). The bytes are cut as the UART reader cuts them: bytes before a\n"
     "start marker FF FE are dropped, the length field says how long the packet is,\n"
     "and a marker whose length field is below 8 is dropped with that many bytes (at\n"
     "least the marker itself), as the reader drops it. Every dropped run is\n"
     "reported, and a summary ends the output. Needs no device.\n"},
    {"states", "", "Lists every state the name tables know: number, name and value names.\n"},
    {"help", "[COMMAND]", "Prints the help of hostlink, or of one command.\n"},
};

const CommandInfo* findCommand(const std::string& name) {
    for (const CommandInfo& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

std::string commandHelp(const CommandInfo& c) {
    std::string text = std::string("Usage: hostlink [OPTIONS] ") + c.name;
    if (*c.operands) text += std::string(" ") + c.operands;
    text += "\n\n";
    text += c.help;
    if (std::strcmp(c.name, "set") == 0) text += valueFormsHelp();
    if (std::strcmp(c.name, "decode") != 0 && std::strcmp(c.name, "states") != 0 &&
        std::strcmp(c.name, "help") != 0)
        text += "See 'hostlink --help' for the layer and logging options.\n";
    return text;
}

struct Options {
    std::string layer = "uart";
    HostLinkPhysicalLayer::Properties properties;
    int waitMs = 1000;
    bool waitGiven = false;
    int verbosity = 0;
    bool quiet = false;
    bool help = false;
    bool version = false;
    std::string logConfig;
    std::string command;
    std::vector<std::string> operands;
};

// 64-bit throughout: a long of a 32-bit userland cannot hold the magnitude 2^31.
bool parseInt(const std::string& text, std::int64_t min, std::int64_t max, int* value) {
    bool negative = false;
    std::uint64_t magnitude = 0;
    if (!parseNumber(text, &negative, &magnitude) || magnitude > static_cast<std::uint64_t>(1)
                                                                     << 32)
        return false;
    const std::int64_t v = negative ? -static_cast<std::int64_t>(magnitude)
                                    : static_cast<std::int64_t>(magnitude);
    if (v < min || v > max) return false;
    *value = static_cast<int>(v);
    return true;
}

// Stores one property after checking what the layers will read from it: a layer reading a
// malformed integer would throw from its constructor or init.
void setProperty(Options& o, DeviceProperties key, const std::string& value,
                 const std::string& what) {
    if (!propertyIsInteger(key)) {
        if (value.empty()) usageError(what + " needs a value");
        o.properties.setString(key, value);
        return;
    }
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
    int n = 0;
    if (!parseInt(value, min, max, &n))
        usageError("bad " + what + " '" + value + "': expected " + expected);
    o.properties.setInt(key, n);
}

Options parseCommandLine(int argc, char** argv) {
    Options o;
    o.properties.setInt(AckTimeoutMs, 200);
    o.properties.setInt(UartParam, 115200);
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            if (o.command.empty())
                o.command = arg;
            else
                o.operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg[1] != '-') {
            for (std::size_t k = 1; k < arg.size(); ++k) {
                if (arg[k] == 'v')
                    ++o.verbosity;
                else if (arg[k] == 'q')
                    o.quiet = true;
                else if (arg[k] == 'h')
                    o.help = true;
                else if (arg[k] == 'V')
                    o.version = true;
                else
                    usageError("unknown option '-" + std::string(1, arg[k]) +
                               "' (try 'hostlink --help')");
            }
            continue;
        }
        std::string name = arg;
        std::string value;
        bool hasValue = false;
        const std::size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            hasValue = true;
        }
        if (name == "--help" || name == "--version" || name == "--verbose" || name == "--quiet") {
            if (hasValue) usageError("option '" + name + "' takes no value");
            if (name == "--help")
                o.help = true;
            else if (name == "--version")
                o.version = true;
            else if (name == "--verbose")
                ++o.verbosity;
            else
                o.quiet = true;
            continue;
        }
        static const char* const kValued[] = {
            "--layer",       "--device",          "--baud",     "--parity", "--flow-control",
            "--ack-timeout", "--max-packet-size", "--property", "--wait",   "--log-config",
            "--gpio",        "--spi-speed",       "--i2c-address"};
        bool known = false;
        for (const char* k : kValued) known = known || name == k;
        if (!known) usageError("unknown option '" + name + "' (try 'hostlink --help')");
        if (!hasValue) {
            if (i + 1 >= argc) usageError("option '" + name + "' needs a value");
            value = argv[++i];
        }
        if (name == "--layer") {
            o.layer = value;
        } else if (name == "--device") {
            setProperty(o, DevicePath, value, "--device");
        } else if (name == "--baud") {
            setProperty(o, UartParam, value, "--baud");
        } else if (name == "--parity") {
            if (value != "none" && value != "even" && value != "odd")
                usageError("bad --parity '" + value + "': expected none, even or odd");
            o.properties.setString(UartMode, value);
        } else if (name == "--flow-control") {
            if (value != "0" && value != "1")
                usageError("bad --flow-control '" + value + "': expected 0 or 1");
            o.properties.setInt(UartOption, value == "1");
        } else if (name == "--gpio") {
            setProperty(o, IrqGpio, value, "--gpio");
        } else if (name == "--spi-speed") {
            setProperty(o, SpiParam, value, "--spi-speed");
        } else if (name == "--i2c-address") {
            // Addresses are usually written in hex.
            char* end = nullptr;
            const long address = std::strtol(value.c_str(), &end, 0);
            if (value.empty() || *end != '\0' || address < 0 || address > 0x7F)
                usageError("bad --i2c-address '" + value + "': expected 0 to 0x7f");
            o.properties.setInt(I2cSlaveAddress, static_cast<int>(address));
        } else if (name == "--ack-timeout") {
            setProperty(o, AckTimeoutMs, value, "--ack-timeout");
        } else if (name == "--max-packet-size") {
            setProperty(o, MaxPacketSize, value, "--max-packet-size");
        } else if (name == "--property") {
            const std::size_t sep = value.find('=');
            DeviceProperties key = DevicePath;
            if (sep == std::string::npos)
                usageError("bad --property '" + value + "': expected NAME=VALUE");
            if (!propertyKeyFromText(value.substr(0, sep), &key))
                usageError("unknown property '" + value.substr(0, sep) +
                           "' (see 'hostlink --help')");
            setProperty(o, key, value.substr(sep + 1),
                        std::string("property ") + propertyName(key));
        } else if (name == "--wait") {
            if (!parseInt(value, 0, std::numeric_limits<int>::max(), &o.waitMs))
                usageError("bad --wait '" + value + "': expected 0 or more milliseconds");
            o.waitGiven = true;
        } else {
            o.logConfig = value;
        }
    }
    return o;
}

void setUpLogging(const Options& o) {
    using namespace log4cplus;
    Logger root = Logger::getRoot();
    if (o.quiet) {
        root.setLogLevel(OFF_LOG_LEVEL);
        return;
    }
    if (!o.logConfig.empty()) {
        if (::access(o.logConfig.c_str(), R_OK) != 0)
            failure(o.logConfig + ": " + std::strerror(errno));
        PropertyConfigurator::doConfigure(o.logConfig);
        return;
    }
    SharedAppenderPtr appender(new ConsoleAppender(/*logToStdErr=*/true, /*immediateFlush=*/true));
    appender->setLayout(
        std::unique_ptr<Layout>(new PatternLayout("%D{%H:%M:%S.%q} %-5p %c: %m%n")));
    root.addAppender(appender);
    const LogLevel levels[] = {WARN_LOG_LEVEL, INFO_LOG_LEVEL, DEBUG_LOG_LEVEL, TRACE_LOG_LEVEL};
    root.setLogLevel(levels[o.verbosity < 3 ? o.verbosity : 3]);
}

std::string messageName(MessageId id) {
    const auto it = messageIdToString.find(id);
    return it != messageIdToString.end() ? it->second : "message";
}

std::string dump(const ByteArray& message) {
    std::string text = HostLinkPrinter::printHostLinkMessage(message);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// Messages from the receiving thread, handed to the main thread in arrival order.
class Inbox {
public:
    void push(ByteArray message) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(std::move(message));
        m_changed.notify_all();
    }
    // False when nothing came before the deadline.
    bool pop(std::chrono::steady_clock::time_point deadline, ByteArray* message) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_until(lock, deadline, [this] { return !m_messages.empty(); }))
            return false;
        *message = std::move(m_messages.front());
        m_messages.pop_front();
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<ByteArray> m_messages;
};

// The physical layer and the transport over it, started; taken down in the order the
// transport needs (the layer's delivery stops before the transport goes).
class Link {
public:
    Link(const Options& o, std::function<void(ByteArray)> observer) : m_options(o) {
        if (o.layer == "uart") {
            if (!o.properties.contains(DevicePath))
                usageError("the uart layer needs --device PATH");
            const std::string path = o.properties.getString(DevicePath);
            struct stat st;
            if (::stat(path.c_str(), &st) != 0 || ::access(path.c_str(), R_OK | W_OK) != 0)
                failure(path + ": " + std::strerror(errno));
        } else if (o.layer == "spi" || o.layer == "i2c") {
            const char* needed = o.layer == "spi" ? "--spi-speed HZ" : "--i2c-address N";
            const DeviceProperties busKey = o.layer == "spi" ? SpiParam : I2cSlaveAddress;
            if (!o.properties.contains(DevicePath) || !o.properties.contains(IrqGpio) ||
                !o.properties.contains(busKey))
                usageError("the " + o.layer + " layer needs --device PATH, --gpio N and " + needed);
        }
        std::string error;
        std::unique_ptr<HostLinkPhysicalLayer> inner = makeLayer(o.layer, o.properties, &error);
        if (!inner) usageError(error);
        m_layer = std::make_unique<ReportingLayer>(std::move(inner), o.properties);
        m_transport = std::make_unique<HostLinkTransportLayer>(m_layer.get());
        m_transport->addMessageReceivedObserver(std::move(observer));
        m_transport->initTransportLayer();
        if (!m_layer->initialised()) {
            m_layer->release();  // the destructor does not run for a failed constructor
            std::string where = o.layer + " layer";
            if (o.properties.contains(DevicePath))
                where += " on " + o.properties.getString(DevicePath);
            failure("cannot start the " + where);
        }
    }

    // The transport goes first (members are destroyed in reverse), taking its observer off
    // the layer, which may still be receiving.
    ~Link() { m_transport->shutdown(); }

    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Sends the message; on failure, says how the layer answered.
    void send(const ByteArray& message) {
        bool ok = false;
        const MessageId id = HostLinkMessage::messageId(message, &ok);
        if (m_transport->writeMessage(message, 0)) return;
        const std::string what = messageName(id);
        switch (m_layer->lastWriteResponse()) {
            case WriteDataRefused:
                failure(what + " refused by the " +
                        (m_options.layer == "dummy"
                             ? std::string("dummy layer, which talks to nothing")
                             : "host (both acknowledgement bits set)"));
            case WriteDataNack:
                failure(what + " refused by the host: negatively acknowledged 4 times");
            case WriteDataFailed:
                failure("no acknowledgement for " + what + " within " +
                        std::to_string(m_options.properties.getInt(AckTimeoutMs)) +
                        " ms (no answer, or not a valid response)");
            default:
                failure(what + " could not be sent");
        }
    }

private:
    const Options& m_options;
    std::unique_ptr<ReportingLayer> m_layer;
    std::unique_ptr<HostLinkTransportLayer> m_transport;
};

int maxPacketSize(const Options& o) {
    return o.properties.contains(MaxPacketSize) ? o.properties.getInt(MaxPacketSize) : 65535;
}

void checkFits(const Options& o, const ByteArray& message) {
    if (HostLinkMsgFrame(message, 0, maxPacketSize(o)).packetCount() == 0)
        usageError("the message (" + std::to_string(message.size()) +
                   " bytes) does not fit in 256 packets of " + std::to_string(maxPacketSize(o)) +
                   " bytes");
}

// Sends the message and, when an answer is wanted, waits for it, printing every message
// that comes back in the meantime.
int exchange(const Options& o, const ByteArray& message, MessageId answer, bool waitForAnswer) {
    checkFits(o, message);
    Inbox inbox;
    Link link(o, [&inbox](ByteArray m) { inbox.push(std::move(m)); });
    link.send(message);
    std::printf("sent: %s\n", dump(message).c_str());
    std::fflush(stdout);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.waitMs);
    ByteArray received;
    while (inbox.pop(waitForAnswer ? deadline : std::chrono::steady_clock::now(), &received)) {
        std::printf("received: %s\n", dump(received).c_str());
        std::fflush(stdout);
        bool ok = false;
        const MessageId id = HostLinkMessage::messageId(received, &ok);
        if (!waitForAnswer) continue;
        if (id == answer) return 0;
        if (id == UnsupportedMessageResponse)
            failure("the host does not support " +
                    messageName(HostLinkMessage::messageId(message, &ok)));
    }
    if (waitForAnswer)
        failure("no " + messageName(answer) + " within " + std::to_string(o.waitMs) + " ms");
    return 0;
}

std::vector<std::uint16_t> statesFromOperands(const Options& o) {
    if (o.operands.empty()) usageError(o.command + " needs at least one state NAME");
    if (o.operands.size() > 255) usageError("at most 255 states fit in one message");
    std::vector<std::uint16_t> states;
    for (const std::string& name : o.operands) {
        std::uint16_t state = 0;
        std::string error;
        if (!resolveState(name, &state, &error)) usageError(error);
        states.push_back(state);
    }
    return states;
}

int runSet(const Options& o) {
    if (o.operands.empty()) usageError("set needs at least one NAME=VALUE");
    if (o.operands.size() > 255) usageError("at most 255 states fit in one message");
    HostLinkValueMessage message(SetStateMessage);
    for (const std::string& item : o.operands) {
        const std::size_t eq = item.find('=');
        if (eq == std::string::npos) usageError("'" + item + "' is not NAME=VALUE");
        std::uint16_t state = 0;
        std::string error;
        if (!resolveState(item.substr(0, eq), &state, &error)) usageError(error);
        StateValue value;
        if (!parseStateValue(state, item.substr(eq + 1), &value, &error))
            usageError("bad value for " + stateLabel(state) + ": " + error);
        addStateValue(message, state, value);
    }
    return exchange(o, message.serialize(), SetStateResponseMessage, o.waitGiven);
}

int runStateList(const Options& o, MessageId request, MessageId answer, bool waitForAnswer) {
    HostLinkUInt16Message message(request);
    for (std::uint16_t state : statesFromOperands(o)) message.addValue(state);
    return exchange(o, message.serialize(), answer, waitForAnswer);
}

int runMonitor(const Options& o) {
    if (!o.operands.empty()) usageError("monitor takes no arguments");
    // Blocked before the layer starts its threads, so that they inherit the mask and the
    // signals wait for sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    Link link(o, [](ByteArray m) {
        std::printf("received: %s\n", dump(m).c_str());
        std::fflush(stdout);
    });
    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    return 0;
}

ByteArray readAll(std::FILE* in, const std::string& name) {
    ByteArray bytes;
    unsigned char chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    if (std::ferror(in)) failure(name + ": " + std::strerror(errno));
    return bytes;
}

int runDecode(const Options& o) {
    if (o.operands.size() > 1) usageError("decode takes at most one FILE");
    ByteArray capture;
    if (o.operands.empty() || o.operands[0] == "-") {
        capture = readAll(stdin, "standard input");
    } else {
        std::FILE* in = std::fopen(o.operands[0].c_str(), "rb");
        if (!in) failure(o.operands[0] + ": " + std::strerror(errno));
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(in, std::fclose);
        capture = readAll(in, o.operands[0]);
    }
    const std::string text(capture.begin(), capture.end());
    if (looksLikeHex(text) && !hexToBytes(text, &capture))
        failure("odd number of hex digits in the capture");
    decodeCapture(capture, stdout);
    return 0;
}

int run(const Options& o) {
    if (o.version) {
        std::printf("hostlink version %s\n", TETHRA_VERSION);
        return 0;
    }
    if (o.command.empty()) {
        if (!o.help) usageError("no command given (try 'hostlink --help')");
        std::fputs(kMainHelp, stdout);
        return 0;
    }
    const CommandInfo* command = findCommand(o.command);
    if (!command) usageError("unknown command '" + o.command + "' (try 'hostlink --help')");
    if (o.command == "help" || o.help) {
        const CommandInfo* topic = command;
        if (o.command == "help") {
            if (o.operands.size() > 1) usageError("help takes at most one COMMAND");
            if (o.operands.empty()) {
                std::fputs(kMainHelp, stdout);
                return 0;
            }
            topic = findCommand(o.operands[0]);
            if (!topic)
                usageError("unknown command '" + o.operands[0] + "' (try 'hostlink --help')");
        }
        std::fputs(commandHelp(*topic).c_str(), stdout);
        return 0;
    }
    if (o.command == "states") {
        if (!o.operands.empty()) usageError("states takes no arguments");
        std::fputs(listStates().c_str(), stdout);
        return 0;
    }
    if (o.command == "decode") return runDecode(o);
    if (o.command == "set") return runSet(o);
    if (o.command == "get") return runStateList(o, GetStateMessage, GetStateResponseMessage, true);
    if (o.command == "subscribe")
        return runStateList(o, SubscribeStateMessage, SubscribeStateResponseMessage, o.waitGiven);
    if (o.command == "unsubscribe")
        return runStateList(o, UnsubscribeStateMessage, UnsubscribeStateResponseMessage,
                            o.waitGiven);
    return runMonitor(o);
}

}  // namespace
}  // namespace hostlinktool

int main(int argc, char** argv) {
    using namespace hostlinktool;
    log4cplus::Initializer logging;
    try {
        const Options options = parseCommandLine(argc, argv);
        setUpLogging(options);
        return run(options);
    } catch (const ToolError& e) {
        std::fprintf(stderr, "hostlink: %s\n", e.text.c_str());
        return e.status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hostlink: %s\n", e.what());
        return kExitFailure;
    }
}
