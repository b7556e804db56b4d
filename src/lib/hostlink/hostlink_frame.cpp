/*
 * Turns messages, interrupt values, acknowledgements and resets into host-link packets, and
 * gathers the data of incoming message packets back into one buffer. Every serializer writes the
 * same 8-byte header through writeHeader and shares one size handshake: *outLength gets the packet
 * length first, so a buffer that is too small reports its shortfall. A message is sent by calling
 * hostLinkFrameMsgSerialize for each index below hostLinkFramePacketCount. Reassembly starts with
 * hostLinkFrameInit, then takes hostLinkFrameAddPacket for each packet in order until
 * hostLinkFrameComplete is nonzero, when hostLinkFrameData hands back the collected bytes; parsing
 * single packets is left to the hostLinkPacket helpers.
 */
#include "hostlink_frame.h"

#include <string.h>

#include "hostlink_frame_internal.h"
#include "hostlink_packet.h"

namespace {

inline void writeLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void writeLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Writes the 8-byte header every frame kind starts with.
void writeHeader(uint8_t* p, uint16_t length, uint8_t flags, uint8_t frameId, uint8_t packetId) {
    // The start-of-packet marker comes first, then the full packet length including header and
    // trailer; byte 7 is written as zero.
    writeLe16(p, HOSTLINK_PACKET_SOP);
    writeLe16(p + 2, length);
    p[4] = flags;
    p[5] = frameId;
    p[6] = packetId;
    p[7] = 0;
}

inline uint8_t ackBit(int ackFlag) { return ackFlag ? FlagAck : 0; }

// Data bytes per packet, or 0 when the maximum packet size leaves no room for data.
inline uint32_t chunkSize(uint16_t maxPacketSize) {
    // The strict comparison keeps the unsigned subtraction from wrapping when maxPacketSize is at
    // or below the overhead.
    return maxPacketSize > HOSTLINK_PACKET_OVERHEAD ? maxPacketSize - HOSTLINK_PACKET_OVERHEAD : 0;
}

// Single-packet kinds: the common length/capacity handshake, then the header.
int serializeSingle(uint8_t* buffer, uint16_t capacity, uint16_t* outLength, uint16_t size,
                    uint8_t flags, uint8_t frameId) {
    *outLength = size;
    // The required size goes to *outLength even on failure, and the return is how many bytes the
    // buffer lacks; nothing is written then.
    if (capacity < size) return size - capacity;
    writeHeader(buffer, size, flags, frameId, 0);
    return 0;
}

}  // namespace

int hostLinkFrameMsgSerializeWithCrc(uint8_t* buffer, uint16_t capacity, uint16_t* outLength,
                                     uint8_t frameId, const uint8_t* message,
                                     uint32_t messageLength, uint16_t maxPacketSize,
                                     uint8_t packetIndex, int ackFlag, uint16_t messageCrc) {
    const uint32_t chunk = chunkSize(maxPacketSize);
    const uint32_t count = hostLinkFramePacketCount(messageLength, maxPacketSize);
    // Refuse rather than emit a packet that is invalid (length 10) or a frame whose
    // packet ids would wrap; `count` is 0 in both cases where no chunk fits.
    if (count == 0 || packetIndex >= count) return -1;

    // Each packet carries the chunk at index times chunk size; with a 54-byte chunk and a 120-byte
    // message, packet 2 starts at 108.
    const uint32_t offset = packetIndex * chunk;
    // The final packet takes only what remains, in that example 120 - 108 = 12 bytes, while the
    // others take a full 54.
    const uint32_t n = messageLength - offset < chunk ? messageLength - offset : chunk;
    const uint16_t length = static_cast<uint16_t>(n + HOSTLINK_PACKET_OVERHEAD);
    // Packet 2 is last because 108 + 54 >= 120; packet 1 is not, because 54 + 54 = 108 < 120.
    const bool last = offset + chunk >= messageLength;
    const uint8_t flags =
        static_cast<uint8_t>(FormatMessage | (last ? FlagLast : 0) | ackBit(ackFlag));

    *outLength = length;
    if (length > capacity) return length - capacity;

    writeHeader(buffer, length, flags, frameId, packetIndex);
    memcpy(buffer + HOSTLINK_PACKET_HEADER_SIZE, message + offset, n);
    writeLe16(buffer + HOSTLINK_PACKET_HEADER_SIZE + n, messageCrc);
    return 0;
}

extern "C" {

uint32_t hostLinkFramePacketCount(uint32_t messageLength, uint16_t maxPacketSize) {
    const uint32_t chunk = chunkSize(maxPacketSize);
    if (chunk == 0) return 0;
    // Ceiling division: 120 bytes in 54-byte chunks gives 2 full chunks plus one for the 12-byte
    // remainder, so 3 packets.
    const uint32_t count = messageLength / chunk + (messageLength % chunk ? 1 : 0);
    // 256 packets are allowed because ids 0 to 255 cover them; an empty message yields 0 here as
    // well.
    return count <= HOSTLINK_FRAME_MAX_PACKETS ? count : 0;
}

int hostLinkFrameMsgSerialize(uint8_t* buffer, uint16_t capacity, uint16_t* outLength,
                              uint8_t frameId, const uint8_t* message, uint32_t messageLength,
                              uint16_t maxPacketSize, uint8_t packetIndex, int ackFlag) {
    // The CRC covers the whole message, not this packet's chunk, and it is recomputed on every
    // call.
    return hostLinkFrameMsgSerializeWithCrc(buffer, capacity, outLength, frameId, message,
                                            messageLength, maxPacketSize, packetIndex, ackFlag,
                                            hostLinkMessageCrc16(message, messageLength));
}

int hostLinkFrameIrqSerialize(uint8_t* buffer, uint16_t capacity, uint16_t* outLength,
                              uint8_t frameId, uint32_t value, int ackFlag) {
    const uint8_t flags = static_cast<uint8_t>(FormatIrq | FlagLast | ackBit(ackFlag));
    const int r =
        serializeSingle(buffer, capacity, outLength, HOSTLINK_IRQ_FRAME_SIZE, flags, frameId);
    if (r != 0) return r;
    writeLe32(buffer + HOSTLINK_PACKET_HEADER_SIZE, value);
    writeLe16(buffer + HOSTLINK_PACKET_HEADER_SIZE + 4, 0);  // interrupt frames carry no CRC
    return 0;
}

int hostLinkFrameRspSerialize(uint8_t* buffer, uint16_t capacity, uint16_t* outLength,
                              uint8_t frameId, int acknowledgeType) {
    // An out-of-range type adds no bits; AckTypeAck (2) shifted left by 6 gives 0x80 in the
    // control byte.
    const bool known = acknowledgeType >= AckTypeNone && acknowledgeType <= AckTypeAckNack;
    const uint8_t flags =
        static_cast<uint8_t>(FormatMessage | FlagLast | (known ? acknowledgeType << 6 : 0));
    return serializeSingle(buffer, capacity, outLength, HOSTLINK_RSP_FRAME_SIZE, flags, frameId);
}

int hostLinkFrameRstSerialize(uint8_t* buffer, uint16_t capacity, uint16_t* outLength,
                              uint8_t frameId, int ackFlag) {
    const uint8_t flags = static_cast<uint8_t>(FormatReset | FlagLast | ackBit(ackFlag));
    return serializeSingle(buffer, capacity, outLength, HOSTLINK_RST_FRAME_SIZE, flags, frameId);
}

uint32_t hostLinkFrameIrqDeserialize(const uint8_t* packet, uint16_t length, int* ok) {
    int valid = 0;
    uint16_t dataLength = 0;
    const uint8_t* data = hostLinkPacketGetData(packet, length, &dataLength, &valid);
    // An interrupt needs four data bytes for its value, so shorter data counts as invalid even
    // when the packet itself parsed.
    if (valid && dataLength < 4) valid = 0;
    if (ok) *ok = valid;
    if (!valid) return 0;
    return static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
           static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
}

int hostLinkFrameRspDeserialize(const uint8_t* packet, uint16_t length, int* ok) {
    const int valid = length >= HOSTLINK_RSP_FRAME_SIZE ? 1 : 0;
    if (ok) *ok = valid;
    // Byte 4 is where writeHeader puts the control byte, and its top two bits hold the acknowledge
    // type; only the length is checked first.
    return valid ? packet[4] >> 6 : 0;
}

void hostLinkFrameInit(hostLinkFrame_t* frame, uint8_t* buffer, uint32_t capacity) {
    frame->data = buffer;
    frame->capacity = capacity;
    frame->size = 0;
    frame->frameId = 0;
    frame->last = 0;
    frame->type = 0;
}

int hostLinkFrameAddPacket(hostLinkFrame_t* frame, const uint8_t* packet, uint16_t length) {
    int ok = 0;
    uint16_t dataLength = 0;
    const uint8_t* data = hostLinkPacketGetData(packet, length, &dataLength, &ok);
    if (!ok) return -1;

    // Summed in 64 bits so that size plus packet data cannot wrap before the capacity check.
    const uint64_t needed = static_cast<uint64_t>(frame->size) + dataLength;
    if (needed > frame->capacity) return static_cast<int>(needed - frame->capacity);

    int unused = 0;
    // Id and type come from the first packet that adds data; packets with no data leave size at 0,
    // so the next packet overwrites them.
    if (frame->size == 0) {
        frame->frameId = hostLinkPacketGetFrameId(packet, length, &unused);
        frame->type = hostLinkPacketGetFrameType(packet, length, &unused);
    }
    // Updated on every packet, so completion reflects only the packet added most recently.
    frame->last = hostLinkPacketGetLast(packet, length, &unused);
    if (dataLength > 0) memcpy(frame->data + frame->size, data, dataLength);
    frame->size += dataLength;
    return 0;
}

uint8_t hostLinkFrameComplete(const hostLinkFrame_t* frame) { return frame->last; }

int hostLinkFrameType(const hostLinkFrame_t* frame) { return frame->type; }

uint8_t* hostLinkFrameData(const hostLinkFrame_t* frame, uint32_t* size) {
    *size = frame->size;
    return frame->data;
}

}  // extern "C"
