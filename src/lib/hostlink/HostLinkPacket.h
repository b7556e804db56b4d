// Host-link packets over ByteArray: thin wrappers of the flat accessors.
#ifndef TETHRA_HOSTLINKPACKET_H
#define TETHRA_HOSTLINKPACKET_H

#include "ByteArray.h"
#include "TethraExport.h"
#include "hostlink_packet.h"

class TETHRA_EXPORT HostLinkPacket {
public:
    HostLinkPacket() = delete;

    static bool verify(const ByteArray& packet);
    // `ok` may be null; when given it is true exactly when the header could be read.
    static int frameType(const ByteArray& packet, bool* ok = nullptr);
    static int frameId(const ByteArray& packet, bool* ok = nullptr);
    static bool last(const ByteArray& packet, bool* ok = nullptr);
};

#endif
