// Cuts host-link packets out of a byte stream: hunt for the start marker FF FE, read the
// length field, wait for the rest.  Bytes before a marker are thrown away; a length field
// below 8 cannot be a packet, so its marker is thrown away and the hunt goes on after it.
// The buffer never holds more than one incomplete packet plus the bytes of one feed.
#ifndef HOSTSIM_PACKETASSEMBLER_H
#define HOSTSIM_PACKETASSEMBLER_H

#include <cstddef>
#include <vector>

#include "ByteArray.h"

namespace hostsim {

class PacketAssembler {
public:
    // A whole packet, or bytes thrown away while resynchronising (consecutive ones merged).
    struct Piece {
        bool packet;
        ByteArray bytes;
    };

    // Takes received bytes; returns, in stream order, what they complete.
    std::vector<Piece> feed(const unsigned char* bytes, std::size_t count);

    // Gives up on an incomplete packet whose rest never came (its length field was
    // probably damaged): drops its marker and hunts again through the bytes after it.
    std::vector<Piece> abandon();

    // True while the start of a packet waits for its remaining bytes.
    bool incomplete() const {
        return m_buffer.size() >= 2 && m_buffer[0] == 0xFF && m_buffer[1] == 0xFE;
    }

private:
    void cut(std::vector<Piece>* out);
    void drop(std::size_t count, std::vector<Piece>* out);

    ByteArray m_buffer;
};

}  // namespace hostsim

#endif
