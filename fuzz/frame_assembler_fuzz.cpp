// HostLinkFrameAssembler on any sequence of message packets. The input is a packet
// sequence: each packet is a 16-bit little-endian length (masked to keep the run small)
// followed by that many bytes; only packets that verify as message packets go in, as the
// transport lets only those through. A plain model (the data of each frame's packets,
// joined) must give the same messages, the drops must name frames that were open, and
// the bounds must hold after every packet.
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "HostLinkFrameAssembler.h"
#include "HostLinkPacket.h"
#include "hostlink_frame.h"
#include "hostlink_packet.h"

namespace {

constexpr std::size_t kMaxPackets = 1024;

struct ModelFrame {
    ByteArray data;
    unsigned int packets = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (std::size_t{1} << 18)) return 0;
    HostLinkFrameAssembler assembler;
    std::map<int, ModelFrame> model;
    std::size_t pos = 0;
    for (std::size_t n = 0; n < kMaxPackets && pos + 2 <= size; ++n) {
        std::size_t len = (data[pos] | (std::size_t{data[pos + 1]} << 8)) & 0x0FFF;
        pos += 2;
        if (len > size - pos) len = size - pos;
        const ByteArray packet(data + pos, data + pos + len);
        pos += len;
        if (!HostLinkPacket::verify(packet) ||
            HostLinkPacket::frameType(packet) != FrameTypeMessage)
            continue;

        ByteArray message;
        std::vector<HostLinkFrameAssembler::Drop> drops;
        const bool complete = assembler.addPacket(packet, &message, &drops);

        const int id = HostLinkPacket::frameId(packet);
        ModelFrame& frame = model[id];
        ++frame.packets;
        uint16_t dataLength = 0;
        int ok = 0;
        const uint8_t* bytes = hostLinkPacketGetData(
            packet.data(), static_cast<uint16_t>(packet.size()), &dataLength, &ok);
        if (ok) frame.data.insert(frame.data.end(), bytes, bytes + dataLength);
        for (const HostLinkFrameAssembler::Drop& drop : drops) {
            const auto dropped = model.find(drop.frameId);
            if (dropped == model.end() || dropped->second.packets != drop.packets) __builtin_trap();
            if ((drop.reason == HostLinkFrameAssembler::TooManyPackets) !=
                (drop.frameId == id && drop.packets > HOSTLINK_FRAME_MAX_PACKETS))
                __builtin_trap();
            model.erase(dropped);
        }
        const bool modelComplete = ok && HostLinkPacket::last(packet) && model.count(id);
        if (complete != modelComplete) __builtin_trap();
        if (complete) {
            if (message != model[id].data) __builtin_trap();
            model.erase(id);
        }

        if (assembler.unfinishedBytes() > HostLinkFrameAssembler::kMaxUnfinishedBytes)
            __builtin_trap();
        const std::map<int, unsigned int> open = assembler.unfinishedFrames();
        if (open.size() > HostLinkFrameAssembler::kMaxUnfinishedFrames ||
            open.size() != model.size())
            __builtin_trap();
        for (const auto& entry : open) {
            const auto it = model.find(entry.first);
            if (it == model.end() || it->second.packets != entry.second) __builtin_trap();
        }
    }
    return 0;
}
