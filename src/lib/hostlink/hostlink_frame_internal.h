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

#ifdef __cplusplus
#include "ByteArray.h"

namespace hostlink {

// One message cut into the packets of a message frame, without a copy of the message:
// what HostLinkMsgFrame does, for callers that keep the message alive themselves. A
// maximum packet size of 0 or less means 65535.
class MessagePackets {
public:
    MessagePackets(const uint8_t* message, uint32_t size, int frameId, int maxPacketSize,
                   uint16_t crc);
    // 0 for an empty message and for one that cannot be framed.
    unsigned int count() const;
    // Packet `index`, exactly as long as it is, or an empty array when there is none.
    ByteArray packet(int index) const;

private:
    const uint8_t* m_message;
    uint32_t m_size;
    uint8_t m_frameId;
    uint16_t m_maxPacketSize;
    uint16_t m_crc;
};

}  // namespace hostlink
#endif

#endif
