/*
 * Buffers received bytes and splits them into packets and runs of discarded bytes. feed appends
 * bytes and cuts, and abandon drops a stalled packet's marker and cuts again. cut finds a marker
 * and hands the bytes before it to drop. It then reads the little-endian length at offsets 2 and 3
 * and emits a packet once that many bytes are buffered. drop merges consecutive discarded bytes
 * into one non-packet piece.
 */
#include "PacketAssembler.h"

#include "hostlink_packet.h"

namespace hostsim {

namespace {

// Offset of the first FF FE, or the buffer size when there is none.
std::size_t findMarker(const ByteArray& buffer) {
    for (std::size_t i = 0; i + 1 < buffer.size(); ++i)
        if (buffer[i] == 0xFF && buffer[i + 1] == 0xFE) return i;
    return buffer.size();
}

}  // namespace

std::vector<PacketAssembler::Piece> PacketAssembler::feed(const unsigned char* bytes,
                                                          std::size_t count) {
    m_buffer.insert(m_buffer.end(), bytes, bytes + count);
    std::vector<Piece> out;
    cut(&out);
    return out;
}

std::vector<PacketAssembler::Piece> PacketAssembler::abandon() {
    std::vector<Piece> out;
    if (incomplete()) {
        drop(2, &out);
        cut(&out);
    }
    return out;
}

void PacketAssembler::cut(std::vector<Piece>* out) {
    for (;;) {
        std::size_t marker = findMarker(m_buffer);
        // A final FF may be the first half of a marker that the next read completes.
        if (marker == m_buffer.size() && !m_buffer.empty() && m_buffer.back() == 0xFF)
            marker = m_buffer.size() - 1;
        drop(marker, out);
        // Fewer than four bytes cannot hold the length field yet, so cut waits for the next feed.
        if (m_buffer.size() < 4) return;

        // The length counts the whole packet from its marker: FF FE 0A 00 gives 10, so the first
        // ten buffered bytes become one packet.
        const std::size_t length = m_buffer[2] | m_buffer[3] << 8;
        if (length < HOSTLINK_PACKET_HEADER_SIZE) {
            drop(2, out);
            continue;
        }
        if (m_buffer.size() < length) return;
        out->push_back({true, ByteArray(m_buffer.begin(), m_buffer.begin() + length)});
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + length);
    }
}

void PacketAssembler::drop(std::size_t count, std::vector<Piece>* out) {
    if (count == 0) return;
    if (out->empty() || out->back().packet) out->push_back({false, {}});
    ByteArray& dropped = out->back().bytes;
    dropped.insert(dropped.end(), m_buffer.begin(), m_buffer.begin() + count);
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + count);
}

}  // namespace hostsim
