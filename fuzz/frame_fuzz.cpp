// Reassembly of a message frame from packets cut out of the input, and the single-packet
// frame readers.  The first byte picks how the rest is cut: each packet takes the next
// byte as its length (plus one), so one input can describe a whole packet sequence.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "HostLinkFrame.h"
#include "hostlink_frame.h"

namespace {

constexpr size_t kMaxInput = 1 << 16;
constexpr size_t kMaxPackets = 300;  // beyond the 256 a frame may have

void singlePacketReaders(const uint8_t* p, size_t n) {
    const auto len = static_cast<uint16_t>(n > 0xFFFF ? 0xFFFF : n);
    int ok = 0;
    hostLinkFrameIrqDeserialize(p, len, &ok);
    hostLinkFrameRspDeserialize(p, len, &ok);
    hostLinkFrameIrqDeserialize(p, len, nullptr);
    const ByteArray packet(p, p + n);
    bool bok = false;
    HostLinkIrqFrame::parse(packet, &bok);
    HostLinkRspFrame::parse(packet, &bok);
    HostLinkIrqFrame::parse(packet, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > kMaxInput) return 0;
    singlePacketReaders(data, size);

    const bool wide = data[0] & 1;  // 16-bit packet lengths instead of 8-bit
    size_t pos = 1;
    std::vector<ByteArray> packets;
    while (pos < size && packets.size() < kMaxPackets) {
        size_t len = data[pos++];
        if (wide && pos < size) len = (len << 8) | data[pos++];
        len += 1;
        if (len > size - pos) len = size - pos;
        packets.emplace_back(data + pos, data + pos + len);
        pos += len;
    }

    HostLinkFrame frame;
    for (const ByteArray& packet : packets) {
        singlePacketReaders(packet.data(), packet.size());
        frame.addPacket(packet);
    }
    frame.complete();
    const ByteArray collected = frame.data();
    if (collected.size() > frame.heldBytes()) __builtin_trap();

    // The flat reassembly into a fixed buffer, growing it when asked to.
    std::vector<uint8_t> buffer(16);
    hostLinkFrame_t flat;
    hostLinkFrameInit(&flat, buffer.data(), static_cast<uint32_t>(buffer.size()));
    for (const ByteArray& packet : packets) {
        const auto len = static_cast<uint16_t>(packet.size() > 0xFFFF ? 0xFFFF : packet.size());
        int rc = hostLinkFrameAddPacket(&flat, packet.data(), len);
        if (rc > 0) {
            // Bounded: a packet carries less than 64 KiB, so the buffer stays small.
            if (buffer.size() + static_cast<size_t>(rc) > (size_t{1} << 24)) break;
            buffer.resize(buffer.size() + static_cast<size_t>(rc));
            flat.data = buffer.data();
            flat.capacity = static_cast<uint32_t>(buffer.size());
            rc = hostLinkFrameAddPacket(&flat, packet.data(), len);
            if (rc > 0) __builtin_trap();  // still short after growing by what it asked
        }
    }
    hostLinkFrameComplete(&flat);
    hostLinkFrameType(&flat);
    uint32_t flatSize = 0;
    const uint8_t* out = hostLinkFrameData(&flat, &flatSize);
    if (flatSize > flat.capacity) __builtin_trap();
    if (out && flatSize) {
        volatile uint8_t sink = out[flatSize - 1];
        (void)sink;
    }
    return 0;
}
