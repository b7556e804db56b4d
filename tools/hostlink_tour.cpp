// A short walk through the host-link codec: the set-state message "state 9 = 50" as one
// packet, as two packets of at most 14 bytes, and reassembled from those two.
#include <cstdio>

#include "HostLinkFrame.h"

namespace {

void printBytes(const char* label, const ByteArray& bytes) {
    std::printf("%-22s", label);
    for (unsigned char b : bytes) std::printf(" %02X", b);
    std::printf("\n");
}

}  // namespace

int main() {
    const ByteArray message = {0x01, 0x00, 0x01, 0x09, 0x00, 0xCC, 0x32};
    printBytes("message:", message);

    const HostLinkMsgFrame whole(message, 5, 65535);
    printBytes("one packet:", whole.serializePacket(0));

    const HostLinkMsgFrame split(message, 5, 14);
    HostLinkFrame reassembled;
    for (unsigned i = 0; i < split.packetCount(); ++i) {
        const ByteArray packet = split.serializePacket(static_cast<int>(i));
        char label[32];
        std::snprintf(label, sizeof label, "packet %u of %u (14):", i + 1, split.packetCount());
        printBytes(label, packet);
        reassembled.addPacket(packet);
    }
    printBytes(reassembled.complete() ? "reassembled:" : "incomplete:", reassembled.data());
    return reassembled.complete() && reassembled.data() == message ? 0 : 1;
}
