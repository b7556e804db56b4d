// Library-internal frame helpers (not exported).
#ifndef TETHRA_HOSTLINK_FRAME_INTERNAL_H
#define TETHRA_HOSTLINK_FRAME_INTERNAL_H

#include <stdint.h>

// hostLinkFrameMsgSerialize with the message CRC computed by the caller, so a class that
// cuts a message into many packets computes the CRC once per message, not per packet.
int hostLinkFrameMsgSerializeWithCrc(uint8_t* buffer, uint16_t capacity, uint16_t* outLength,
                                     uint8_t frameId, const uint8_t* message,
                                     uint32_t messageLength, uint16_t maxPacketSize,
                                     uint8_t packetIndex, int ackFlag, uint16_t messageCrc);

#endif
