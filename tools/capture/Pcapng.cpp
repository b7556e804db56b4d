/*
 * Builds and parses little-endian pcapng captures of the host link. Opening a PcapngWriter writes
 * a section header block and one interface description block. Each write() then appends one
 * enhanced packet block. Every block is made by block() around a body built from put16/put32, with
 * options padded to 4 bytes. put() writes and flushes each block and latches m_failed on the first
 * short write or flush error, so every later write returns false. readPcapng walks blocks by their
 * total length, checks the trailing copy of it, and keeps packets only from interfaces of link
 * type kLinkType.
 */
#include "Pcapng.h"

#include <cerrno>
#include <chrono>
#include <cstring>

namespace hostlinkcapture {

namespace {

constexpr std::uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr std::uint32_t kInterfaceDescription = 1;
constexpr std::uint32_t kEnhancedPacket = 6;
constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr std::uint16_t kOptionEnd = 0;
constexpr std::uint16_t kIfName = 2;
constexpr std::uint16_t kIfTsResol = 9;
constexpr std::uint16_t kEpbFlags = 2;
// Only the low two bits of epb_flags carry the direction; the reader masks with 3, so 0 or 3
// leaves the direction unknown.
constexpr std::uint32_t kInbound = 1, kOutbound = 2;  // epb_flags bits 0-1
constexpr std::uint32_t kSnapLength = 65535;

// Little-endian, low byte first, matching the byte-order magic the section header declares.
void put16(ByteArray& out, std::uint16_t v) {
    out.push_back(static_cast<unsigned char>(v));
    out.push_back(static_cast<unsigned char>(v >> 8));
}

void put32(ByteArray& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// Pads the whole buffer to a multiple of 4, so a body that starts aligned stays aligned: a 5-byte
// if_name makes 4+5=9 bytes, padded to 12.
void pad(ByteArray& out) {
    while (out.size() % 4) out.push_back(0);
}

// The length field holds the unpadded value length, which the reader rounds up to 4 again.
void putOption(ByteArray& out, std::uint16_t code, const void* value, std::size_t length) {
    put16(out, code);
    put16(out, static_cast<std::uint16_t>(length));
    const auto* p = static_cast<const unsigned char*>(value);
    out.insert(out.end(), p, p + length);
    pad(out);
}

// Type, total length, body, total length again.
ByteArray block(std::uint32_t type, const ByteArray& body) {
    ByteArray out;
    const auto total = static_cast<std::uint32_t>(12 + body.size());
    put32(out, type);
    put32(out, total);
    out.insert(out.end(), body.begin(), body.end());
    put32(out, total);
    return out;
}

std::uint16_t get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Callers must bound-check p first: these read without checking.
std::uint32_t get32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t nowMicroseconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

// Body is 16 bytes, so the block is 28; 0xFFFFFFFF in both halves of the 64-bit section length
// means unknown.
ByteArray sectionHeaderBlock() {
    ByteArray body;
    put32(body, kByteOrderMagic);
    put16(body, 1);  // version 1.0
    put16(body, 0);
    put32(body, 0xFFFFFFFF);  // section length: not given
    put32(body, 0xFFFFFFFF);
    return block(kSectionHeader, body);
}

// if_tsresol 6 means units of 10^-6 s, matching the microseconds from nowMicroseconds; if_name is
// left out when the name is empty.
ByteArray interfaceDescriptionBlock(const std::string& name) {
    ByteArray body;
    put16(body, kLinkType);
    put16(body, 0);
    put32(body, kSnapLength);
    if (!name.empty()) putOption(body, kIfName, name.data(), name.size());
    const unsigned char microseconds = 6;
    putOption(body, kIfTsResol, &microseconds, 1);
    putOption(body, kOptionEnd, nullptr, 0);
    return block(kInterfaceDescription, body);
}

// Captured and original length are both the full packet size; nothing is cut to kSnapLength. A
// 5-byte packet gives 20 fixed + 8 padded data + 8 flags option + 4 end option = 40 body bytes, a
// 52-byte block.
ByteArray enhancedPacketBlock(Direction direction, std::uint64_t microseconds,
                              const ByteArray& packet) {
    ByteArray body;
    // Interface 0 is the single interface description written by open().
    put32(body, 0);  // interface 0
    put32(body, static_cast<std::uint32_t>(microseconds >> 32));
    put32(body, static_cast<std::uint32_t>(microseconds));
    put32(body, static_cast<std::uint32_t>(packet.size()));
    put32(body, static_cast<std::uint32_t>(packet.size()));
    body.insert(body.end(), packet.begin(), packet.end());
    pad(body);
    const std::uint32_t flags = direction == Direction::Inbound ? kInbound : kOutbound;
    unsigned char value[4];
    for (int i = 0; i < 4; ++i) value[i] = static_cast<unsigned char>(flags >> (8 * i));
    putOption(body, kEpbFlags, value, sizeof value);
    putOption(body, kOptionEnd, nullptr, 0);
    return block(kEnhancedPacket, body);
}

PcapngWriter::~PcapngWriter() {
    if (m_file) std::fclose(m_file);
}

bool PcapngWriter::open(const std::string& path, const std::string& interfaceName,
                        std::string* error) {
    m_file = std::fopen(path.c_str(), "wb");
    if (!m_file) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    // Header blocks go through put(), so a failure here also sets m_failed and makes later writes
    // return false.
    if (!put(sectionHeaderBlock()) || !put(interfaceDescriptionBlock(interfaceName))) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Time is read and the block written inside the lock, so blocks from concurrent threads never
// interleave in the file; before open(), put() finds no file and this returns false.
bool PcapngWriter::write(Direction direction, const ByteArray& packet) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return put(enhancedPacketBlock(direction, nowMicroseconds(), packet));
}

bool PcapngWriter::put(const ByteArray& block) {
    if (!m_file || m_failed) return false;
    // Flushing after each block puts it on disk when write() returns.
    if (std::fwrite(block.data(), 1, block.size(), m_file) != block.size() ||
        std::fflush(m_file) != 0)
        m_failed = true;
    return !m_failed;
}

bool looksLikePcapng(const ByteArray& file) {
    // Checks only the first block type; readPcapng does the real validation.
    return file.size() >= 12 && get32(file.data()) == kSectionHeader;
}

bool readPcapng(const ByteArray& file, std::vector<CapturedPacket>* packets, std::string* error) {
    packets->clear();
    std::vector<std::uint16_t> linkTypes;
    std::size_t pos = 0;
    bool section = false;
    while (pos < file.size()) {
        // 12 bytes is the smallest block: type, total and trailing total.
        if (file.size() - pos < 12) {
            *error = "the capture ends inside a block at offset " + std::to_string(pos);
            return false;
        }
        const unsigned char* b = file.data() + pos;
        const std::uint32_t type = get32(b);
        const std::uint32_t total = get32(b + 4);
        // Byte order is checked before the length, because a big-endian file's lengths read wrong
        // here.
        if (type == kSectionHeader && get32(b + 8) != kByteOrderMagic) {
            *error = "a big-endian pcapng capture, which is not read here";
            return false;
        }
        // Comparing total with file.size() - pos avoids overflow; the trailing copy must match the
        // leading total.
        if (total < 12 || total % 4 || total > file.size() - pos || get32(b + total - 4) != total) {
            *error = "a damaged block at offset " + std::to_string(pos);
            return false;
        }
        const unsigned char* body = b + 8;
        const std::size_t bodyLength = total - 12;
        // Interface numbers are per section, so a new section header clears the known link types.
        if (type == kSectionHeader) {
            section = true;
            linkTypes.clear();
        } else if (!section) {
            *error = "not a pcapng capture (no section header first)";
            return false;
        } else if (type == kInterfaceDescription && bodyLength >= 8) {
            linkTypes.push_back(get16(body));
        } else if (type == kEnhancedPacket && bodyLength >= 20) {
            const std::uint32_t interface = get32(body);
            if (interface >= linkTypes.size()) {
                *error = "a packet of an undescribed interface at offset " + std::to_string(pos);
                return false;
            }
            if (linkTypes[interface] != kLinkType) {
                *error = "not a host-link capture: link type " +
                         std::to_string(linkTypes[interface]) + ", not " +
                         std::to_string(kLinkType) + " (USER7)";
                return false;
            }
            const std::uint32_t captured = get32(body + 12);
            // Written as a subtraction so a huge captured length cannot overflow; bodyLength is at
            // least 20 here.
            if (captured > bodyLength - 20) {
                *error = "a damaged packet block at offset " + std::to_string(pos);
                return false;
            }
            CapturedPacket packet;
            packet.microseconds =
                static_cast<std::uint64_t>(get32(body + 4)) << 32 | get32(body + 8);
            packet.bytes.assign(body + 20, body + 20 + captured);
            // Options after the padded data: code, length, value padded to 4.
            std::size_t at = 20 + (captured + 3) / 4 * 4;
            while (at + 4 <= bodyLength) {
                const std::uint16_t code = get16(body + at), length = get16(body + at + 2);
                // Stops at the end option or at an option that would run past the body; any later
                // options are ignored.
                if (code == kOptionEnd || length > bodyLength - at - 4) break;
                if (code == kEpbFlags && length == 4) {
                    const std::uint32_t direction = get32(body + at + 4) & 3;
                    packet.directionKnown = direction == kInbound || direction == kOutbound;
                    packet.direction =
                        direction == kOutbound ? Direction::Outbound : Direction::Inbound;
                }
                at += 4 + (length + 3u) / 4 * 4;
            }
            packets->push_back(std::move(packet));
        }
        pos += total;
    }
    // Also reached for an empty file, where the loop never runs.
    if (!section) {
        *error = "not a pcapng capture";
        return false;
    }
    return true;
}

}  // namespace hostlinkcapture
