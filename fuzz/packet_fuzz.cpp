// Packet header readers, flat and over ByteArray, on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "HostLinkPacket.h"
#include "hostlink_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Lengths are 16-bit; a longer input would only be truncated.
    if (size > 0xFFFF) return 0;
    const auto n = static_cast<uint16_t>(size);
    int ok = 0;
    hostLinkPacketVerify(data, n);
    hostLinkPacketHasSop(data, n);
    hostLinkPacketGetSop(data, n, &ok);
    hostLinkPacketGetLength(data, n, &ok);
    hostLinkPacketGetFlags(data, n, &ok);
    hostLinkPacketGetFrameId(data, n, &ok);
    hostLinkPacketGetPacketId(data, n, &ok);
    hostLinkPacketGetLast(data, n, &ok);
    hostLinkPacketGetFrameType(data, n, &ok);
    uint16_t dataLength = 0;
    const uint8_t* payload = hostLinkPacketGetData(data, n, &dataLength, &ok);
    // The payload must lie inside the input: touch its first and last byte.
    if (ok && payload && dataLength) {
        volatile uint8_t sink = payload[0];
        sink = payload[dataLength - 1];
        (void)sink;
    }
    hostLinkMessageCrc16(data, n);

    const ByteArray packet(data, data + size);
    bool bok = false;
    HostLinkPacket::verify(packet);
    HostLinkPacket::frameType(packet, &bok);
    HostLinkPacket::frameId(packet, &bok);
    HostLinkPacket::last(packet, &bok);
    HostLinkPacket::frameType(packet);
    return 0;
}
