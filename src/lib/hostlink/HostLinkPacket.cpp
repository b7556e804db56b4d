/*
 * Adapts ByteArray packets to the flat packet accessors, which take a pointer and a 16-bit length
 * and report success through an int flag; withOk hands that flag back as the optional bool, true
 * only for a flag of 1.
 */
#include "HostLinkPacket.h"

namespace {

// Packet functions see a buffer through a 16-bit length, as on the wire.
inline uint16_t wireLength(const ByteArray& packet) { return static_cast<uint16_t>(packet.size()); }

template <typename Accessor>
auto withOk(const ByteArray& packet, bool* ok, Accessor accessor) {
    int flag = 0;
    auto result = accessor(packet.data(), wireLength(packet), &flag);
    if (ok) *ok = flag == 1;
    return result;
}

}  // namespace

bool HostLinkPacket::verify(const ByteArray& packet) {
    return hostLinkPacketVerify(packet.data(), wireLength(packet)) == 1;
}

int HostLinkPacket::frameType(const ByteArray& packet, bool* ok) {
    return withOk(packet, ok, hostLinkPacketGetFrameType);
}

int HostLinkPacket::frameId(const ByteArray& packet, bool* ok) {
    return withOk(packet, ok, hostLinkPacketGetFrameId);
}

bool HostLinkPacket::last(const ByteArray& packet, bool* ok) {
    // The accessor's int result counts as true only when it equals 1.
    return withOk(packet, ok, hostLinkPacketGetLast) == 1;
}
