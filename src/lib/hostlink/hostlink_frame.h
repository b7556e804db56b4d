/*
 * Host-link frames, flat C interface.
 *
 * Keeps an older interface (int ok flags, out-parameters, unprefixed enumerators) for the
 * C callers that use it; new C++ code uses the classes and follows the conventions of the
 * newer C++ headers (HostLinkPacketCutter.h, HostLinkFrameAssembler.h).
 *
 * A message of L bytes sent with maximum packet size M travels as ceil(L / (M - 10))
 * packets of one frame id, numbered from 0; the last carries FlagLast and every packet's
 * checksum field holds the CRC-16 of the whole message.  Interrupt (14 bytes), response
 * and reset frames (8 bytes) are single packets.
 *
 * Serializers return 0 when the packet was written, a positive number of bytes the
 * buffer lacks (enlarge it by that much and call again), or -1 when the request cannot
 * be served.  A message is refused (count 0, -1) when M leaves no room for data
 * (M <= 10) or when it would need more than 256 packets, since the packet id is one byte.
 */
#ifndef TETHRA_HOSTLINK_FRAME_H
#define TETHRA_HOSTLINK_FRAME_H

#include <stdint.h>

#include "TethraExport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bits 6-7 of a response frame's control byte. */
enum AcknowledgeType { AckTypeNone = 0, AckTypeNack = 1, AckTypeAck = 2, AckTypeAckNack = 3 };

#define HOSTLINK_FRAME_MAX_PACKETS 256u
#define HOSTLINK_IRQ_FRAME_SIZE 14u
#define HOSTLINK_RSP_FRAME_SIZE 8u
#define HOSTLINK_RST_FRAME_SIZE 8u

/* Reassembly of one message frame into a caller-owned buffer. */
typedef struct hostLinkFrame_t {
    uint8_t* data;
    uint32_t capacity;
    uint32_t size;   /* message bytes collected so far */
    uint8_t frameId; /* of the first packet that carried data */
    uint8_t last;    /* 1 when the packet added most recently had FlagLast */
    int type;        /* frame type of that first packet */
} hostLinkFrame_t;

TETHRA_EXPORT int hostLinkFrameMsgSerialize(uint8_t* buffer, uint16_t capacity, uint16_t* outLength,
                                            uint8_t frameId, const uint8_t* message,
                                            uint32_t messageLength, uint16_t maxPacketSize,
                                            uint8_t packetIndex, int ackFlag);
TETHRA_EXPORT int hostLinkFrameIrqSerialize(uint8_t* buffer, uint16_t capacity, uint16_t* outLength,
                                            uint8_t frameId, uint32_t value, int ackFlag);
TETHRA_EXPORT int hostLinkFrameRspSerialize(uint8_t* buffer, uint16_t capacity, uint16_t* outLength,
                                            uint8_t frameId, int acknowledgeType);
TETHRA_EXPORT int hostLinkFrameRstSerialize(uint8_t* buffer, uint16_t capacity, uint16_t* outLength,
                                            uint8_t frameId, int ackFlag);

/* Packets needed for a message; 0 for an empty message or one that cannot be framed. */
TETHRA_EXPORT uint32_t hostLinkFramePacketCount(uint32_t messageLength, uint16_t maxPacketSize);

/* The interrupt value and the acknowledge type; ok, which may be null, is set to 1 when
   the packet holds one. */
TETHRA_EXPORT uint32_t hostLinkFrameIrqDeserialize(const uint8_t* packet, uint16_t length, int* ok);
TETHRA_EXPORT int hostLinkFrameRspDeserialize(const uint8_t* packet, uint16_t length, int* ok);

TETHRA_EXPORT void hostLinkFrameInit(hostLinkFrame_t* frame, uint8_t* buffer, uint32_t capacity);
/* 0 added, positive = bytes missing in the buffer, -1 packet without valid data. */
TETHRA_EXPORT int hostLinkFrameAddPacket(hostLinkFrame_t* frame, const uint8_t* packet,
                                         uint16_t length);
TETHRA_EXPORT uint8_t hostLinkFrameComplete(const hostLinkFrame_t* frame);
TETHRA_EXPORT int hostLinkFrameType(const hostLinkFrame_t* frame);
TETHRA_EXPORT uint8_t* hostLinkFrameData(const hostLinkFrame_t* frame, uint32_t* size);

#ifdef __cplusplus
}
#endif

#endif
