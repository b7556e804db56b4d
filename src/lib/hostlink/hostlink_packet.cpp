/*
 * Reads the fields of a host-link packet straight from a raw buffer at fixed header offsets. The
 * field getters check only that the buffer is at least a header long (8 bytes). They never look at
 * the length field or the start marker. hostLinkPacketVerify and hostLinkPacketGetData are the
 * ones that compare the length field with the buffer. The CRC function works on any byte range and
 * is not called by the others.
 */
#include "hostlink_packet.h"

#include <stddef.h>

namespace {

// Little-endian: the bytes FF FE read as 0xFEFF, the start-marker value.
inline uint16_t readLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline bool hasHeader(uint16_t length) { return length >= HOSTLINK_PACKET_HEADER_SIZE; }

// Reads the header byte at `offset`, or reports failure for a buffer shorter than a header.
inline uint8_t headerByte(const uint8_t* packet, uint16_t length, int* ok, size_t offset) {
    *ok = hasHeader(length) ? 1 : 0;
    return *ok ? packet[offset] : 0;
}

// Byte offsets inside the header; the start marker sits at offset 0.
enum HeaderOffset : size_t { kLength = 2, kFlags = 4, kFrameId = 5, kPacketId = 6 };

}  // namespace

extern "C" {

uint16_t hostLinkPacketGetSop(const uint8_t* packet, uint16_t length, int* ok) {
    *ok = hasHeader(length) ? 1 : 0;
    return *ok ? readLe16(packet) : 0;
}

uint16_t hostLinkPacketGetLength(const uint8_t* packet, uint16_t length, int* ok) {
    *ok = hasHeader(length) ? 1 : 0;
    return *ok ? readLe16(packet + kLength) : 0;
}

uint8_t hostLinkPacketGetFlags(const uint8_t* packet, uint16_t length, int* ok) {
    return headerByte(packet, length, ok, kFlags);
}

uint8_t hostLinkPacketGetFrameId(const uint8_t* packet, uint16_t length, int* ok) {
    return headerByte(packet, length, ok, kFrameId);
}

uint8_t hostLinkPacketGetPacketId(const uint8_t* packet, uint16_t length, int* ok) {
    return headerByte(packet, length, ok, kPacketId);
}

uint8_t hostLinkPacketGetLast(const uint8_t* packet, uint16_t length, int* ok) {
    return (headerByte(packet, length, ok, kFlags) & FlagLast) ? 1 : 0;
}

int hostLinkPacketGetFrameType(const uint8_t* packet, uint16_t length, int* ok) {
    *ok = hasHeader(length) ? 1 : 0;
    if (!*ok) return 0;
    const int format = packet[kFlags] & 7;
    const bool headerOnly = readLe16(packet + kLength) == HOSTLINK_PACKET_HEADER_SIZE;
    // For example, flags 0x23 with a length field of 8 gives FrameTypeResponse (0); format bits
    // outside the enum are returned unchanged.
    return (format == FormatMessage && headerOnly) ? FrameTypeResponse : format;
}

int hostLinkPacketVerify(const uint8_t* packet, uint16_t length) {
    // A buffer length of 8 passes; any other length up to 10 fails.
    if (length != HOSTLINK_PACKET_HEADER_SIZE && length <= HOSTLINK_PACKET_OVERHEAD) return 0;
    // A length field shorter than the buffer passes, so trailing bytes are allowed.
    if (readLe16(packet + kLength) > length) return 0;
    return readLe16(packet) == HOSTLINK_PACKET_SOP ? 1 : 0;
}

int hostLinkPacketHasSop(const uint8_t* buffer, uint16_t length) {
    for (int i = 0; i + 1 < length; ++i) {
        if (readLe16(buffer + i) == HOSTLINK_PACKET_SOP) return i;
    }
    return -1;
}

const uint8_t* hostLinkPacketGetData(const uint8_t* packet, uint16_t length, uint16_t* dataLength,
                                     int* ok) {
    *ok = 0;
    *dataLength = 0;
    if (!hasHeader(length)) return NULL;
    const uint16_t field = readLe16(packet + kLength);
    const bool headerOnly = field == HOSTLINK_PACKET_HEADER_SIZE;
    // A length field of 12 gives 2 data bytes; fields of 9 and 10 fail.
    if (field > length || field < HOSTLINK_PACKET_HEADER_SIZE ||
        (!headerOnly && field <= HOSTLINK_PACKET_OVERHEAD)) {
        return NULL;
    }
    *ok = 1;
    *dataLength = headerOnly ? 0 : static_cast<uint16_t>(field - HOSTLINK_PACKET_OVERHEAD);
    return packet + HOSTLINK_PACKET_HEADER_SIZE;
}

// A count of zero returns the initial value 0xFFFF.
uint16_t hostLinkMessageCrc16(const uint8_t* bytes, uint32_t count) {
    // Byte-wise shift form of CRC-16/CCITT-FALSE; no table, so nothing to keep in cache.
    uint16_t crc = 0xFFFF;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t x = static_cast<uint8_t>((crc >> 8) ^ bytes[i]);
        x ^= static_cast<uint8_t>(x >> 4);
        crc = static_cast<uint16_t>((crc << 8) ^ (x << 12) ^ (x << 5) ^ x);
    }
    return crc;
}

}  // extern "C"
