/* Compiled as C: the flat interface must be usable from a C program as it stands. */
#include "hostlink_frame.h"
#include "hostlink_packet.h"

int hostlinkCInterfaceRoundTrip(void);

/* Frames the worked-example message and reads the packet back; 0 when all agrees. */
int hostlinkCInterfaceRoundTrip(void) {
    static const uint8_t message[] = {0x01, 0x00, 0x01, 0x09, 0x00, 0xCC, 0x32};
    uint8_t packet[32];
    uint8_t reassembled[16];
    uint16_t length = 0;
    int ok = 0;
    hostLinkFrame_t frame;

    if (hostLinkFrameMsgSerialize(packet, sizeof packet, &length, 5, message, sizeof message, 65535,
                                  0, 0) != 0)
        return 1;
    if (!hostLinkPacketVerify(packet, length)) return 2;
    if (hostLinkPacketGetFrameType(packet, length, &ok) != FrameTypeMessage || !ok) return 3;
    hostLinkFrameInit(&frame, reassembled, sizeof reassembled);
    if (hostLinkFrameAddPacket(&frame, packet, length) != 0) return 4;
    return hostLinkFrameComplete(&frame) == 1 && frame.size == sizeof message ? 0 : 5;
}
