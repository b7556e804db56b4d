// Host-link frames over ByteArray: cutting messages into packets, reassembling them,
// and the single-packet interrupt, response and reset frames.
#ifndef TETHRA_HOSTLINKFRAME_H
#define TETHRA_HOSTLINKFRAME_H

#include <cstddef>
#include <cstdint>

#include "ByteArray.h"
#include "HostLinkBoundBuffer.h"
#include "TethraExport.h"
#include "hostlink_frame.h"

// Reassembles the packets of one message frame, in the order they are added.
class TETHRA_EXPORT HostLinkFrame {
public:
    HostLinkFrame();

    // 0 added, -1 for a packet without valid data (the frame is left as it was).
    int addPacket(const ByteArray& packet);
    // Adds 2 * missing zeroed bytes of storage.
    void resize(int missing);
    // True once a packet carrying FlagLast has been added.
    bool complete() const;
    // The message collected so far.
    ByteArray data() const;
    // The message collected so far, moved out rather than copied; the frame is left empty,
    // as a new one.
    ByteArray takeData();
    // Bytes of storage allocated, which can exceed what has been collected.
    std::size_t heldBytes() const;

private:
    void start();

    HostLinkBoundBuffer<hostLinkFrame_t> m_buffer;
};

// One outgoing message, cut into the packets of a message frame.
class TETHRA_EXPORT HostLinkMsgFrame {
public:
    // A maximum packet size of 0 or less means 65535.
    HostLinkMsgFrame(const ByteArray& message, int frameId, int maxPacketSize);

    // 0 for an empty message, and for one that cannot be framed (maximum packet size
    // of 10 or less, or more than 256 packets).
    unsigned int packetCount() const;
    // Packet `index`, or an empty array when there is no such packet.
    ByteArray serializePacket(int index) const;

private:
    ByteArray m_message;
    int m_frameId;
    int m_maxPacketSize;
    std::uint16_t m_crc;  // of the whole message, computed once
};

class TETHRA_EXPORT HostLinkIrqFrame {
public:
    HostLinkIrqFrame() = delete;
    static ByteArray create(unsigned char frameId, unsigned int value);
    // ok may be null.
    static unsigned int parse(const ByteArray& packet, bool* ok);
};

class TETHRA_EXPORT HostLinkRspFrame {
public:
    HostLinkRspFrame() = delete;
    static ByteArray create(unsigned char frameId, AcknowledgeType type);
    // ok may be null.
    static AcknowledgeType parse(const ByteArray& packet, bool* ok);
    // Length of a response frame; readers size their reads with it.
    static int minFrameSize();
};

class TETHRA_EXPORT HostLinkRstFrame {
public:
    HostLinkRstFrame() = delete;
    static ByteArray create(unsigned char frameId);
};

#endif
