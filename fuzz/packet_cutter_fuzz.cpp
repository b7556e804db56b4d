// HostLinkPacketCutter on any byte stream.  The first input byte sets the size of the
// appends (1 to 256 bytes); the rest is the stream.  Every byte must end in exactly one
// piece, in order; a packet must start with the marker and be as long as its length field
// says; and the packets must be those of the same stream appended at once.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "HostLinkPacketCutter.h"

namespace {

std::size_t lengthField(const ByteArray& bytes) { return bytes[2] | bytes[3] << 8; }

bool startsWithMarker(const ByteArray& bytes) {
    return bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE;
}

bool holdsMarker(const ByteArray& bytes) {
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xFE) return true;
    return false;
}

void check(const HostLinkPacketCutter::Piece& piece) {
    switch (piece.kind) {
        case HostLinkPacketCutter::Packet:
            if (piece.bytes.size() < 8 || !startsWithMarker(piece.bytes) ||
                lengthField(piece.bytes) != piece.bytes.size())
                __builtin_trap();
            break;
        case HostLinkPacketCutter::BadLength:
        case HostLinkPacketCutter::Abandoned:
            // The marker alone: the hunt goes on right after it.
            if (!startsWithMarker(piece.bytes) || piece.bytes.size() != 2) __builtin_trap();
            break;
        case HostLinkPacketCutter::BeforeStartMarker:
        case HostLinkPacketCutter::NoStartMarker:
            if (piece.bytes.empty() || holdsMarker(piece.bytes)) __builtin_trap();
            break;
        case HostLinkPacketCutter::Unfinished:
            if (piece.bytes.empty()) __builtin_trap();
            break;
    }
}

// Cuts data in appends of step bytes, checking each piece against the stream.
std::vector<ByteArray> cut(const uint8_t* data, std::size_t size, std::size_t step) {
    HostLinkPacketCutter cutter;
    HostLinkPacketCutter::Piece piece;
    std::vector<ByteArray> packets;
    std::size_t covered = 0;
    auto take = [&] {
        check(piece);
        if (piece.offset != covered ||
            std::memcmp(piece.bytes.data(), data + piece.offset, piece.bytes.size()) != 0)
            __builtin_trap();
        covered += piece.bytes.size();
        if (piece.kind == HostLinkPacketCutter::Packet) packets.push_back(piece.bytes);
    };
    for (std::size_t at = 0; at < size; at += step) {
        cutter.append(data + at, std::min(step, size - at));
        while (cutter.next(&piece)) take();
        if (cutter.missing() > 0xffff) __builtin_trap();
    }
    if (cutter.finish(&piece)) take();
    if (covered != size || cutter.buffered() != 0) __builtin_trap();
    return packets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::size_t step = std::size_t{data[0]} + 1;
    if (cut(data + 1, size - 1, step) != cut(data + 1, size - 1, size)) __builtin_trap();
    return 0;
}
