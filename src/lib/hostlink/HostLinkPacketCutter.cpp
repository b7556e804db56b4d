/*
 * Implements the cutter over one growing buffer. m_start marks the first byte not handed out, and
 * every piece is cut from there by take(), which also advances the stream offset. next() decides
 * from the buffered bytes what comes first: bytes before a marker, a bad length or a whole packet.
 * abandon() and finish() force a decision when no more bytes will come. append() first erases the
 * handed-out prefix, so the bytes of earlier pieces stay in the buffer until the next append.
 */
#include "HostLinkPacketCutter.h"

#include <cstring>

#include "hostlink_packet.h"

namespace {

constexpr std::size_t kHeaderSize = HOSTLINK_PACKET_HEADER_SIZE;
constexpr unsigned char kMarker0 = HOSTLINK_PACKET_SOP & 0xff;  // FF: the marker is little-endian
constexpr unsigned char kMarker1 = HOSTLINK_PACKET_SOP >> 8;    // FE
constexpr std::size_t kMarkerSize = 2;

// Offset of the first FF FE in [p, p + n), or n.
std::size_t findMarker(const unsigned char* p, std::size_t n) {
    std::size_t at = 0;
    while (n - at >= 2) {
        // memchr scans only n - at - 1 bytes, so a found FF always has a next byte to test, and an
        // FF in the last byte is never matched. For 00 FF FE the FF is found at 1, p[2] is FE, and
        // 1 is returned.
        const void* ff = std::memchr(p + at, kMarker0, n - at - 1);
        if (!ff) break;
        at = static_cast<std::size_t>(static_cast<const unsigned char*>(ff) - p);
        if (p[at + 1] == kMarker1) return at;
        ++at;
    }
    return n;
}

std::size_t lengthField(const unsigned char* packet) {
    // Little-endian: bytes 10 00 give 16, the size of the whole packet including its header.
    return static_cast<std::size_t>(packet[2] | packet[3] << 8);
}

}  // namespace

void HostLinkPacketCutter::append(const unsigned char* bytes, std::size_t count) {
    if (m_start > 0) {  // what was handed out goes first, so the buffer never holds it twice
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(m_start));
        m_start = 0;
    }
    m_bytes.insert(m_bytes.end(), bytes, bytes + count);
}

bool HostLinkPacketCutter::next(Piece* piece) {
    const std::size_t n = buffered();
    if (n < kHeaderSize) return false;
    const unsigned char* head = m_bytes.data() + m_start;
    const std::size_t marker = findMarker(head, n);
    if (marker == n) {
        // A trailing FF is held back because the next append may bring its FE; with at least 8
        // bytes buffered, the piece still holds at least 7.
        take(NoStartMarker, head[n - 1] == kMarker0 ? n - 1 : n, piece);
        return true;
    }
    if (marker > 0) {
        take(BeforeStartMarker, marker, piece);
        return true;
    }
    const std::size_t length = lengthField(head);
    if (length < kHeaderSize) {
        take(BadLength, kMarkerSize, piece);
        return true;
    }
    if (n < length) return false;
    take(Packet, length, piece);
    return true;
}

std::size_t HostLinkPacketCutter::missing() const {
    const std::size_t n = buffered();
    if (n < kHeaderSize) return 0;
    const unsigned char* head = m_bytes.data() + m_start;
    if (head[0] != kMarker0 || head[1] != kMarker1) return 0;
    const std::size_t length = lengthField(head);
    return length > n ? length - n : 0;
}

bool HostLinkPacketCutter::abandon(Piece* piece) {
    const std::size_t n = buffered();
    if (n == 0) return false;
    const std::size_t marker = findMarker(m_bytes.data() + m_start, n);
    // Unlike next(), this works below 8 bytes and keeps no trailing FF, so a lone buffered FF goes
    // out as a one-byte NoStartMarker piece.
    if (marker == 0)
        take(Abandoned, kMarkerSize, piece);  // a marker found at 0 is whole
    else
        take(marker == n ? NoStartMarker : BeforeStartMarker, marker, piece);
    return true;
}

bool HostLinkPacketCutter::finish(Piece* piece) {
    if (buffered() == 0) return false;
    take(Unfinished, buffered(), piece);
    return true;
}

void HostLinkPacketCutter::take(PieceKind kind, std::size_t count, Piece* piece) {
    const auto first = m_bytes.begin() + static_cast<std::ptrdiff_t>(m_start);
    piece->kind = kind;
    piece->offset = m_consumed;
    piece->bytes.assign(first, first + static_cast<std::ptrdiff_t>(count));
    m_start += count;
    m_consumed += count;
}
