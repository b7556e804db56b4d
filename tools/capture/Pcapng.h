// Captures of the host link as pcapng files, which Wireshark and tshark read: one section,
// one interface of link type LINKTYPE_USER7 (Wireshark's "USER7", where the host-link
// dissector registers), and one Enhanced Packet Block per packet with its time in
// microseconds and its direction in the epb_flags option.
#ifndef HOSTLINK_CAPTURE_PCAPNG_H
#define HOSTLINK_CAPTURE_PCAPNG_H

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "ByteArray.h"

namespace hostlinkcapture {

constexpr std::uint16_t kLinkType = 154;  // LINKTYPE_USER7

enum class Direction { Inbound, Outbound };

// Writes a capture file as packets come, from any thread; each packet is on disk (flushed)
// once write() returns, so a capture ended by a signal loses nothing written before.
class PcapngWriter {
public:
    PcapngWriter() = default;
    ~PcapngWriter();
    PcapngWriter(const PcapngWriter&) = delete;
    PcapngWriter& operator=(const PcapngWriter&) = delete;

    // Creates the file (replacing it) and writes its header; the interface is named
    // `interfaceName` (for example "hostlink on /dev/ttyS1"). False with *error on failure.
    bool open(const std::string& path, const std::string& interfaceName, std::string* error);
    // Records one packet, stamped with the current time. False once writing failed.
    bool write(Direction direction, const ByteArray& packet);
    bool ok() const { return m_file && !m_failed; }

private:
    bool put(const ByteArray& block);

    std::mutex m_mutex;
    std::FILE* m_file = nullptr;
    bool m_failed = false;
};

struct CapturedPacket {
    Direction direction = Direction::Inbound;
    bool directionKnown = false;
    std::uint64_t microseconds = 0;  // since 1970
    ByteArray bytes;
};

// True when the bytes start like a pcapng file.
bool looksLikePcapng(const ByteArray& file);

// The packets of a little-endian pcapng capture of link type kLinkType. False with *error
// for anything else or for a damaged file.
bool readPcapng(const ByteArray& file, std::vector<CapturedPacket>* packets, std::string* error);

// Block builders, for writers and tests.
ByteArray sectionHeaderBlock();
ByteArray interfaceDescriptionBlock(const std::string& name);
ByteArray enhancedPacketBlock(Direction direction, std::uint64_t microseconds,
                              const ByteArray& packet);

}  // namespace hostlinkcapture

#endif
