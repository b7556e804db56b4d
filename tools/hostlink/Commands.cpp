/*
 * Implements the hostlink commands and the table that lists them. The state commands build one
 * request message from their operands, check that it fits the packet limit and send it through a
 * Link; exchange then prints whatever the Link's callback pushes into an Inbox while it waits for
 * the expected response. monitor prints received messages until a stop signal, decode reads a
 * capture file or standard input and hands it to the capture decoder, and states prints the name
 * tables. mainHelp and commandHelp build their text from the rows of kCommands.
 */
#include "Commands.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "CaptureDecoder.h"
#include "Hex.h"
#include "HostLinkFrame.h"
#include "HostLinkMessage.h"
#include "Link.h"
#include "StateArgs.h"
#include "ToolError.h"

namespace hostlinktool {

namespace {

int maxPacketSize(const Options& o) {
    // Without the MaxPacketSize property the limit is 65535 bytes.
    return o.properties.contains(MaxPacketSize) ? o.properties.getInt(MaxPacketSize) : 65535;
}

void checkFits(const Options& o, const ByteArray& message) {
    // A packet count of zero is taken to mean that the message does not fit into frames of that
    // packet size.
    if (HostLinkMsgFrame(message, 0, maxPacketSize(o)).packetCount() == 0)
        usageError("the message (" + std::to_string(message.size()) +
                   " bytes) does not fit in 256 packets of " + std::to_string(maxPacketSize(o)) +
                   " bytes");
}

// Sends the message and, when an answer is wanted, waits for it, printing every message
// that comes back in the meantime.
int exchange(const Options& o, const ByteArray& message, MessageId answer, bool waitForAnswer) {
    // The size check runs before any Link is made.
    checkFits(o, message);
    Inbox inbox;
    // The callback pushes each received message into the inbox, and the loop below pops them on
    // this thread.
    Link link(o, [&inbox](ByteArray m) { inbox.push(std::move(m)); });
    link.send(message);
    std::printf("sent: %s\n", dump(message).c_str());
    std::fflush(stdout);
    // The deadline is set after sending, so --wait counts from the send.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.waitMs);
    ByteArray received;
    // Without an answer to wait for, the deadline passed is the current time rather than the
    // --wait deadline; with one, each message is printed until the answer arrives or the deadline
    // passes.
    while (inbox.pop(waitForAnswer ? deadline : std::chrono::steady_clock::now(), &received)) {
        std::printf("received: %s\n", dump(received).c_str());
        std::fflush(stdout);
        bool ok = false;
        const MessageId id = HostLinkMessage::messageId(received, &ok);
        if (!waitForAnswer) continue;
        if (id == answer) return 0;
        // An UnsupportedMessageResponse ends the wait with a failure naming the request, whose id
        // is read back from the bytes sent.
        if (id == UnsupportedMessageResponse)
            failure("the host does not support " +
                    messageName(HostLinkMessage::messageId(message, &ok)));
    }
    // Reached when the inbox yields nothing more before the deadline.
    if (waitForAnswer)
        failure("no " + messageName(answer) + " within " + std::to_string(o.waitMs) + " ms");
    return 0;
}

std::vector<std::uint16_t> statesFromOperands(const Options& o) {
    if (o.operands.empty()) usageError(o.command + " needs at least one state NAME");
    if (o.operands.size() > 255) usageError("at most 255 states fit in one message");
    std::vector<std::uint16_t> states;
    // Names are resolved in operand order, and the first one that does not resolve gives its
    // error.
    for (const std::string& name : o.operands) {
        std::uint16_t state = 0;
        std::string error;
        if (!resolveState(name, &state, &error)) usageError(error);
        states.push_back(state);
    }
    return states;
}

int stateListExchange(const Options& o, MessageId request, MessageId answer, bool waitForAnswer) {
    HostLinkUInt16Message message(request);
    for (std::uint16_t state : statesFromOperands(o)) message.addValue(state);
    return exchange(o, message.serialize(), answer, waitForAnswer);
}

int runSet(const Options& o) {
    if (o.operands.empty()) usageError("set needs at least one NAME=VALUE");
    if (o.operands.size() > 255) usageError("at most 255 states fit in one message");
    HostLinkValueMessage message(SetStateMessage);
    for (const std::string& item : o.operands) {
        // Splitting at the first '=' lets a value itself hold '='; the state is resolved first
        // because parsing the value depends on it.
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
    // It waits for the SetStateResponseMessage only when --wait was given.
    return exchange(o, message.serialize(), SetStateResponseMessage, o.waitGiven);
}

int runGet(const Options& o) {
    // get always waits for its response; subscribe and unsubscribe wait only with --wait.
    return stateListExchange(o, GetStateMessage, GetStateResponseMessage, true);
}

int runSubscribe(const Options& o) {
    return stateListExchange(o, SubscribeStateMessage, SubscribeStateResponseMessage, o.waitGiven);
}

int runUnsubscribe(const Options& o) {
    return stateListExchange(o, UnsubscribeStateMessage, UnsubscribeStateResponseMessage,
                             o.waitGiven);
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
    // The Link stays in scope through the wait below and prints each message from its callback.
    Link link(o, [](ByteArray m) {
        std::printf("received: %s\n", dump(m).c_str());
        std::fflush(stdout);
    });
    int signal = 0;
    // sigwait is retried while it returns an error; once SIGINT or SIGTERM arrives the command
    // ends with status 0.
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    return 0;
}

ByteArray readAll(std::FILE* in, const std::string& name) {
    ByteArray bytes;
    // Reads in 64 KiB chunks until fread returns 0; ferror then tells a read error apart from the
    // end of input.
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
        // The file is closed when this scope ends, by return or by exception from readAll.
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(in, std::fclose);
        capture = readAll(in, o.operands[0]);
    }
    // The pcapng test comes first; otherwise text made only of hex digits and blanks is replaced
    // by the bytes it spells, and anything else is decoded as raw bytes.
    if (hostlinkcapture::looksLikePcapng(capture)) {
        std::vector<hostlinkcapture::CapturedPacket> packets;
        std::string error;
        if (!hostlinkcapture::readPcapng(capture, &packets, &error)) failure(error);
        decodePackets(packets, stdout);
        return 0;
    }
    const std::string text(capture.begin(), capture.end());
    // capture is passed to parseHex as its output, so decodeCapture below sees the parsed bytes.
    if (looksLikeHex(text) && !toolcli::parseHex(text, &capture))
        failure("odd number of hex digits in the capture");
    decodeCapture(capture, stdout);
    return 0;
}

int runStates(const Options& o) {
    if (!o.operands.empty()) usageError("states takes no arguments");
    std::fputs(listStates().c_str(), stdout);
    return 0;
}

// Each row gives the name, operands, summary, help, usesLink and run. The five commands that talk
// to the host are marked true, so their help points to the layer options; the help row's run is
// null.
const Command kCommands[] = {
    {"set", "NAME=VALUE...", "send a SetStateMessage",
     "Sends one SetStateMessage with an item per NAME=VALUE and waits for the host's\n"
     "acknowledgement. With --wait given, it also waits that long for the\n"
     "SetStateResponseMessage and fails without one.\n"
     "NAME is a state name (PlayerVolume; case does not matter; quote names with\n"
     "blanks) or a state number (9, 0x0009).\n",
     true, runSet},
    {"get", "NAME...", "send a GetStateMessage, print the GetStateResponseMessage",
     "Sends one GetStateMessage for the states named and prints the\n"
     "GetStateResponseMessage that comes back; no answer within --wait MS (default\n"
     "1000) is a failure. NAME is a state name (PlayerVolume) or number (9, 0x0009).\n",
     true, runGet},
    {"subscribe", "NAME...", "send a SubscribeStateMessage",
     "Sends one SubscribeStateMessage for the states named and waits for its\n"
     "acknowledgement. With --wait given, it also waits that long for the\n"
     "SubscribeStateResponseMessage. NAME is a state name or number.\n",
     true, runSubscribe},
    {"unsubscribe", "NAME...", "send an UnsubscribeStateMessage",
     "Sends one UnsubscribeStateMessage for the states named and waits for its\n"
     "acknowledgement. With --wait given, it also waits that long for the\n"
     "UnsubscribeStateResponseMessage. NAME is a state name or number.\n",
     true, runUnsubscribe},
    {"monitor", "", "print every message received until SIGINT or SIGTERM",
     "Prints every message received, one line each, until SIGINT or SIGTERM\n"
     "(then exits with status 0).\n",
     true, runMonitor},
    {"decode", "[FILE]", "print the packets and messages in a capture (no device needed)",
     "Reads a capture of the link from FILE (or standard input, also for '-') and\n"
     "prints every packet and every reassembled message in it. The capture is a pcapng\n"
     "file (as --capture writes it: each packet with its direction and time), raw\n"
     "bytes, or hex text when it holds nothing but hex digits and white space (two\n"
     "digits a byte). Raw bytes are cut as the UART reader cuts them: bytes before a\n"
     "start marker FF FE are dropped, the length field says how long the packet is,\n"
     "and a marker whose length field is below 8 is dropped with that many bytes (at\n"
     "least the marker itself), as the reader drops it. Every dropped run is\n"
     "reported, and a summary ends the output. Needs no device.\n",
     false, runDecode},
    {"states", "", "list the state names, numbers and value names",
     "Lists every state the name tables know: number, name and value names.\n", false, runStates},
    {"help", "[COMMAND]", "this text, or a command's ('hostlink COMMAND --help' too)",
     "Prints the help of hostlink, or of one command.\n", false, nullptr},
};

}  // namespace

std::vector<const Command*> allCommands() {
    std::vector<const Command*> all;
    // Pointers into the static table, valid for the whole run of the program.
    for (const Command& c : kCommands) all.push_back(&c);
    return all;
}

std::string mainHelp() {
    std::string text =
        "Usage: hostlink [OPTIONS] COMMAND [ARGS...]\n"
        "\n"
        "Talks HostLink to the host processor, or decodes a capture of the link.\n"
        "\n"
        "Commands:\n";
    constexpr std::size_t kSummaryColumn = 21;
    for (const Command& c : kCommands) {
        std::string usage = c.name;
        // An empty operands string adds nothing to the usage.
        if (*c.operands) usage += std::string(" ") + c.operands;
        // Pads the usage to 21 characters, or to one past its length if it is longer, so the
        // summaries line up: "get NAME..." (11 characters) gets 10 spaces.
        usage.resize(std::max(kSummaryColumn, usage.size() + 1), ' ');
        text += "  " + usage + c.summary + "\n";
    }
    text += "\n";
    text += kOptionsHelp;
    text += "\nExit status: 0 done, 1 failed (no answer, refused, device error), 2 usage error.\n";
    return text;
}

std::string commandHelp(const Command& c) {
    std::string text = std::string("Usage: hostlink [OPTIONS] ") + c.name;
    if (*c.operands) text += std::string(" ") + c.operands;
    text += "\n\n";
    text += c.help;
    // The value forms are added only to set's help, recognized by its run function.
    if (c.run == runSet) text += valueFormsHelp();
    if (c.usesLink) text += "See 'hostlink --help' for the layer and logging options.\n";
    return text;
}

}  // namespace hostlinktool
