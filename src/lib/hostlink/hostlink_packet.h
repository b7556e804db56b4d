/*
 * Host-link packets, flat C interface.
 *
 * Keeps an older interface (int ok flags, out-parameters, unprefixed enumerators) for the
 * C callers that use it; new C++ code uses the classes and follows the conventions of the
 * newer C++ headers (HostLinkPacketCutter.h, HostLinkFrameAssembler.h).
 *
 * Layout (little-endian):  FF FE | length:16 | flags | frame id | packet id | 0 | data... | crc:16
 * A packet of length 8 is header only (responses, resets); any other packet has at least
 * one data byte, so lengths 9 and 10 never occur.
 *
 * Accessors take the packet and its length; those that can fail store 1 or 0 in *ok
 * and return 0 (or NULL) on failure.  Nothing here logs, allocates or keeps state.
 */
#ifndef TETHRA_HOSTLINK_PACKET_H
#define TETHRA_HOSTLINK_PACKET_H

#include <stdint.h>

#include "TethraExport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Control byte: frame format in bits 0-2, flags in bits 5-7. */
enum LinkPacketCtrlFlags {
    FormatReset = 1,
    FormatIrq = 2,
    FormatMessage = 3,
    FlagLast = 0x20,
    FlagNack = 0x40,
    FlagAck = 0x80
};

/* Frame type of a packet: the format bits, except that a header-only message packet
 * is a response (acknowledgement). */
enum HostLinkFrameType {
    FrameTypeResponse = 0,
    FrameTypeReset = 1,
    FrameTypeIrq = 2,
    FrameTypeMessage = 3
};

#define HOSTLINK_PACKET_SOP 0xFEFFu
#define HOSTLINK_PACKET_HEADER_SIZE 8u
/* Header plus checksum: what a packet carries besides its data. */
#define HOSTLINK_PACKET_OVERHEAD 10u

TETHRA_EXPORT uint16_t hostLinkPacketGetSop(const uint8_t* packet, uint16_t length, int* ok);
TETHRA_EXPORT uint16_t hostLinkPacketGetLength(const uint8_t* packet, uint16_t length, int* ok);
TETHRA_EXPORT uint8_t hostLinkPacketGetFlags(const uint8_t* packet, uint16_t length, int* ok);
TETHRA_EXPORT uint8_t hostLinkPacketGetFrameId(const uint8_t* packet, uint16_t length, int* ok);
TETHRA_EXPORT uint8_t hostLinkPacketGetPacketId(const uint8_t* packet, uint16_t length, int* ok);
TETHRA_EXPORT uint8_t hostLinkPacketGetLast(const uint8_t* packet, uint16_t length, int* ok);
TETHRA_EXPORT int hostLinkPacketGetFrameType(const uint8_t* packet, uint16_t length, int* ok);

/* 1 when the buffer holds a well-formed packet: a plausible buffer length, a length field
 * within the buffer and the start marker.  The checksum is not tested. */
TETHRA_EXPORT int hostLinkPacketVerify(const uint8_t* packet, uint16_t length);

/* Offset of the first start marker (FF FE) in the buffer, or -1. */
TETHRA_EXPORT int hostLinkPacketHasSop(const uint8_t* buffer, uint16_t length);

/* Pointer to the packet's data (offset 8) and its length in *dataLength, or NULL. */
TETHRA_EXPORT const uint8_t* hostLinkPacketGetData(const uint8_t* packet, uint16_t length,
                                                   uint16_t* dataLength, int* ok);

/* CRC-16/CCITT-FALSE (poly 0x1021, init 0xFFFF, no reflection, no final xor). */
TETHRA_EXPORT uint16_t hostLinkMessageCrc16(const uint8_t* bytes, uint32_t count);

#ifdef __cplusplus
}
#endif

#endif
