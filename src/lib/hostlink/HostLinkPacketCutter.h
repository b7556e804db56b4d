// Cuts host-link packets out of a byte stream, such as a UART or a capture of one. Bytes go
// in with append(); next() hands out, in stream order, each packet and each run of bytes
// that belongs to none, with the reason. No I/O, no threads, no logging: the UART reader
// and the capture decoder both cut with it, and so the same bytes give the same packets.
//
// The rules:
// - nothing is decided while fewer than 8 bytes (a packet header) are buffered;
// - bytes before the first start marker FF FE are dropped; when there is no marker, a last
//   FF is kept, since the next bytes may complete the marker it begins;
// - a marker's length field says how many bytes its packet takes, and the cutter waits for
//   them (at most 65535);
// - a length field below 8 describes no packet: only its start marker is cut, and the hunt
//   goes on right after it, so that a valid packet following the damaged header is still
//   found.
// Packets are not verified: lengths 9 and 10, an unknown format or a wrong checksum are the
// reader's to judge.
#ifndef TETHRA_HOSTLINKPACKETCUTTER_H
#define TETHRA_HOSTLINKPACKETCUTTER_H

#include <cstddef>

#include "ByteArray.h"
#include "TethraExport.h"

class TETHRA_EXPORT HostLinkPacketCutter {
public:
    enum PieceKind {
        Packet,             // a start marker and as many bytes as its length field says
        BadLength,          // a start marker whose length field is below 8
        BeforeStartMarker,  // bytes that came before a start marker
        NoStartMarker,      // bytes in which there is no start marker
        Unfinished,         // from finish(): the bytes left when the stream ended
        Abandoned,          // from abandon(): the start marker of a packet given up on
    };

    struct Piece {
        PieceKind kind = Packet;
        std::size_t offset = 0;  // of its first byte, counted from the start of the stream
        ByteArray bytes;
    };

    void append(const unsigned char* bytes, std::size_t count);
    void append(const ByteArray& bytes) { append(bytes.data(), bytes.size()); }

    // Takes the next piece out of the buffered bytes; false when more bytes are needed
    // before anything can be decided.
    bool next(Piece* piece);

    // Bytes buffered and not yet handed out.
    std::size_t buffered() const { return m_bytes.size() - m_start; }
    // Bytes still missing from the packet whose header is buffered; 0 when none is.
    std::size_t missing() const;

    // When the stream stalls, so that the bytes waited for may never come (a damaged length
    // field): hands out, without waiting, the start marker of the packet waiting for its
    // rest (Abandoned), or the bytes before the first start marker; the hunt goes on after
    // them. False when nothing is buffered.
    bool abandon(Piece* piece);

    // At the end of the stream: hands out the bytes still buffered as one Unfinished piece.
    // False when none are left.
    bool finish(Piece* piece);

private:
    void take(PieceKind kind, std::size_t count, Piece* piece);

    ByteArray m_bytes;
    std::size_t m_start = 0;     // first byte not handed out yet
    std::size_t m_consumed = 0;  // bytes handed out since the stream began
};

#endif
