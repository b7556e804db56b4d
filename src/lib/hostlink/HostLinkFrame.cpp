/*
 * Wraps the flat host-link frame functions so callers can work in ByteArray terms. HostLinkFrame
 * binds a record to its own storage, which starts at 10 bytes and grows whenever the flat add
 * reports a shortfall, so packets can be added until the message is whole. Outgoing messages are
 * cut into packets by a short-lived hostlink::MessagePackets, built on each call over the
 * HostLinkMsgFrame's copy of the message and its CRC, which is computed once. Interrupt, response
 * and reset frames are serialized into a small scratch buffer, then trimmed to the length the
 * serializer reports.
 */
#include "HostLinkFrame.h"

#include <algorithm>

#include "hostlink_frame_internal.h"
#include "hostlink_packet.h"

namespace {

constexpr std::size_t kInitialFrameStorage = 10;
constexpr std::size_t kSinglePacketBuffer = 20;
constexpr int kDefaultMaxPacketSize = 65535;

// The flat functions take a 16-bit length, so the cast passes on only the low 16 bits of the
// array's size.
inline uint16_t wireLength(const ByteArray& packet) { return static_cast<uint16_t>(packet.size()); }

// Runs a single-packet serializer into a small buffer and trims it to the packet.
template <typename Serialize>
ByteArray createSingle(Serialize serialize) {
    ByteArray out(kSinglePacketBuffer);
    uint16_t length = 0;
    // Any non-zero return from the serializer gives an empty array, whatever its cause; otherwise
    // the buffer is cut down to the length that was written.
    if (serialize(out.data(), static_cast<uint16_t>(out.size()), &length) != 0) return {};
    out.resize(length);
    return out;
}

}  // namespace

HostLinkFrame::HostLinkFrame() { start(); }

void HostLinkFrame::start() {
    // Assigns fresh storage rather than clearing the old one, because after takeData() the old
    // storage has been moved out.
    m_buffer.storage.assign(kInitialFrameStorage, 0);
    hostLinkFrameInit(&m_buffer.record, m_buffer.storage.data(),
                      static_cast<uint32_t>(m_buffer.storage.size()));
}

int HostLinkFrame::addPacket(const ByteArray& packet) {
    // A positive result is the number of bytes the storage lacks. The storage grows by twice that,
    // the same packet is added once more, and the second result is returned as it is.
    int result = hostLinkFrameAddPacket(&m_buffer.record, packet.data(), wireLength(packet));
    if (result > 0) {
        resize(result);
        result = hostLinkFrameAddPacket(&m_buffer.record, packet.data(), wireLength(packet));
    }
    return result;
}

void HostLinkFrame::resize(int missing) {
    if (missing <= 0) return;
    // For example, 30 missing bytes add 60 zeroed bytes to what the record sees, while grow() may
    // reserve more in the vector.
    m_buffer.grow(2 * static_cast<std::size_t>(missing));
}

bool HostLinkFrame::complete() const { return hostLinkFrameComplete(&m_buffer.record) == 1; }

ByteArray HostLinkFrame::data() const { return m_buffer.head(); }

ByteArray HostLinkFrame::takeData() {
    // Moves the storage out instead of copying it and trims it to the collected size. start() then
    // gives the object a new, empty frame to fill.
    ByteArray message = std::move(m_buffer.storage);
    message.resize(m_buffer.record.size);
    start();
    return message;
}

// Returns capacity rather than size, so reserve overshoot is included; this is the figure the
// assembler charges against its byte limit.
std::size_t HostLinkFrame::heldBytes() const { return m_buffer.storage.capacity(); }

namespace hostlink {

// Only the low byte of the frame id is kept, and a maximum packet size of 0 or less becomes 65535.
// The object holds just a pointer to the message, so it must not outlive the bytes it was given.
MessagePackets::MessagePackets(const uint8_t* message, uint32_t size, int frameId,
                               int maxPacketSize, uint16_t crc)
    : m_message(message),
      m_size(size),
      m_frameId(static_cast<uint8_t>(frameId)),
      m_maxPacketSize(
          static_cast<uint16_t>(maxPacketSize > 0 ? maxPacketSize : kDefaultMaxPacketSize)),
      m_crc(crc) {}

unsigned int MessagePackets::count() const {
    return hostLinkFramePacketCount(m_size, m_maxPacketSize);
}

ByteArray MessagePackets::packet(int index) const {
    // A frame numbers its packets with one byte: index 256 is no packet, not packet 0.
    if (index < 0 || index > 255) return {};
    // No packet is longer than the maximum or than the whole message in one packet; the
    // last of several can be shorter.
    ByteArray out(
        std::min<std::size_t>(m_maxPacketSize, std::size_t{m_size} + HOSTLINK_PACKET_OVERHEAD));
    uint16_t length = 0;
    // Any non-zero return yields an empty array; otherwise the buffer is trimmed to the length
    // written.
    if (hostLinkFrameMsgSerializeWithCrc(out.data(), static_cast<uint16_t>(out.size()), &length,
                                         m_frameId, m_message, m_size, m_maxPacketSize,
                                         static_cast<uint8_t>(index), 0, m_crc) != 0)
        return {};
    out.resize(length);
    return out;
}

}  // namespace hostlink

// The CRC of the whole message is computed here once, and every packetCount() and
// serializePacket() call reuses it.
HostLinkMsgFrame::HostLinkMsgFrame(const ByteArray& message, int frameId, int maxPacketSize)
    : m_message(message),
      m_frameId(frameId),
      m_maxPacketSize(maxPacketSize),
      m_crc(hostLinkMessageCrc16(m_message.data(), static_cast<uint32_t>(m_message.size()))) {}

unsigned int HostLinkMsgFrame::packetCount() const {
    // A MessagePackets is built for each call over m_message, so its pointer never outlives the
    // stored copy.
    return hostlink::MessagePackets(m_message.data(), static_cast<uint32_t>(m_message.size()),
                                    m_frameId, m_maxPacketSize, m_crc)
        .count();
}

ByteArray HostLinkMsgFrame::serializePacket(int index) const {
    return hostlink::MessagePackets(m_message.data(), static_cast<uint32_t>(m_message.size()),
                                    m_frameId, m_maxPacketSize, m_crc)
        .packet(index);
}

ByteArray HostLinkIrqFrame::create(unsigned char frameId, unsigned int value) {
    return createSingle([&](uint8_t* buffer, uint16_t capacity, uint16_t* length) {
        return hostLinkFrameIrqSerialize(buffer, capacity, length, frameId, value, 0);
    });
}

unsigned int HostLinkIrqFrame::parse(const ByteArray& packet, bool* ok) {
    int flag = 0;
    // The value is returned even when the packet did not parse. Only *ok, true when the flat flag
    // is exactly 1, tells the two cases apart.
    const uint32_t value = hostLinkFrameIrqDeserialize(packet.data(), wireLength(packet), &flag);
    if (ok) *ok = flag == 1;
    return value;
}

ByteArray HostLinkRspFrame::create(unsigned char frameId, AcknowledgeType type) {
    return createSingle([&](uint8_t* buffer, uint16_t capacity, uint16_t* length) {
        return hostLinkFrameRspSerialize(buffer, capacity, length, frameId, type);
    });
}

AcknowledgeType HostLinkRspFrame::parse(const ByteArray& packet, bool* ok) {
    int flag = 0;
    // The flat result is cast straight to AcknowledgeType, so the caller must use *ok to know
    // whether it means anything.
    const int type = hostLinkFrameRspDeserialize(packet.data(), wireLength(packet), &flag);
    if (ok) *ok = flag == 1;
    return static_cast<AcknowledgeType>(type);
}

int HostLinkRspFrame::minFrameSize() { return HOSTLINK_RSP_FRAME_SIZE; }

ByteArray HostLinkRstFrame::create(unsigned char frameId) {
    return createSingle([&](uint8_t* buffer, uint16_t capacity, uint16_t* length) {
        return hostLinkFrameRstSerialize(buffer, capacity, length, frameId, 0);
    });
}
