// A short walk through the host-link codec: the set-state message "state 9 = 50" built
// with the message class, sent as one packet and as two packets of at most 14 bytes,
// reassembled from those two, and printed as the logs show it.
#include <cstdio>

#include "HostLinkFrame.h"
#include "HostLinkMessage.h"
#include "HostLinkPrinter.h"

namespace {

void printBytes(const char* label, const ByteArray& bytes) {
    std::printf("%-22s", label);
    for (unsigned char b : bytes) std::printf(" %02X", b);
    std::printf("\n");
}

}  // namespace

int main() {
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
