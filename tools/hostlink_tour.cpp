// A short walk through the host-link codec: the set-state message "state 9 = 50" built
// with the message class, sent as one packet and as two packets of at most 14 bytes,
// reassembled from those two, and printed as the logs show it.
//
// Exit status: 0 done, 1 the packets did not reassemble into the message, 2 usage error.
#include <cstdio>

#include "Hex.h"
#include "HostLinkFrame.h"
#include "HostLinkMessage.h"
#include "HostLinkPrinter.h"
#include "ToolMain.h"

namespace {

void printBytes(const char* label, const ByteArray& bytes) {
    std::printf("%-22s %s\n", label,
                toolcli::toHex(bytes, " ", toolcli::HexLetters::Upper).c_str());
}

const char kUsage[] =
    "Usage: hostlink-tour\n"
    "       hostlink-tour --help | --version\n"
    "\n"
    "Walks through the host-link codec: builds the set-state message \"state 9 = 50\",\n"
    "sends it as one packet and as two packets of at most 14 bytes, reassembles those\n"
    "two and prints every step's bytes and the log's readable dump. Needs no device.\n"
    "\n"
    "Exit status: 0 done, 1 the packets did not reassemble into the message, 2 usage error.\n";

int tour(const toolcli::Options&) {
    const ByteArray message =
        HostLinkValueMessage(SetStateMessage).addValueUint8(9, 50).serialize();
    printBytes("message:", message);

    const HostLinkMsgFrame whole(message, 5, 65535);
    const ByteArray packet = whole.serializePacket(0);
    printBytes("one packet:", packet);

    const HostLinkMsgFrame split(message, 5, 14);
    HostLinkFrame reassembled;
    for (unsigned i = 0; i < split.packetCount(); ++i) {
        const ByteArray piece = split.serializePacket(static_cast<int>(i));
        char label[32];
        std::snprintf(label, sizeof label, "packet %u of %u (14):", i + 1, split.packetCount());
        printBytes(label, piece);
        reassembled.addPacket(piece);
    }
    printBytes(reassembled.complete() ? "reassembled:" : "incomplete:", reassembled.data());

    std::printf("\nthe packet as the log shows it:\n%s\n", HostLinkPrinter::print(packet).c_str());
    std::printf("\nthe message alone:\n%s\n",
                HostLinkPrinter::printHostLinkMessage(reassembled.data()).c_str());
    return reassembled.complete() && reassembled.data() == message ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    return toolcli::runTool({"hostlink-tour", kUsage, {{nullptr, {}, nullptr, tour}}}, argc, argv);
}
