// The transport's reassembly of incoming packets, fed through a layer's data-received path.
// The input is a packet sequence: each packet is a 16-bit little-endian length (masked to
// keep the run small) followed by that many bytes.
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>

#include <cstddef>
#include <cstdint>

#include "HostLinkPhysicalLayer.h"
#include "HostLinkTransportLayer.h"

namespace {

// In-process layer: what arrives is whatever the harness hands to deliver().
class FeedLayer : public HostLinkPhysicalLayer {
public:
    FeedLayer() : HostLinkPhysicalLayer(Properties()) {}
    bool init() override { return true; }
    void shutdown() override {}
    int nextFrameId() override { return 0; }
    WriteDataResponse writeData(const ByteArray&) override { return WriteDataOk; }
    void deliver(const ByteArray& packet) { notifyObservers(packet); }
};

constexpr size_t kMaxPackets = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        // Drops are logged at ERROR; the fuzzer makes many of them.
        log4cplus::Logger::getInstance("HostLinkTransportLayer")
            .setLogLevel(log4cplus::OFF_LOG_LEVEL);
        log4cplus::Logger::getInstance("HostLinkPhysicalLayer")
            .setLogLevel(log4cplus::OFF_LOG_LEVEL);
        return true;
    }();
    (void)quiet;
    if (size > (size_t{1} << 18)) return 0;

    FeedLayer layer;
    size_t delivered = 0;
    {
        HostLinkTransportLayer transport(&layer);
        transport.addMessageReceivedObserver([&](ByteArray m) { delivered += m.size(); });
        size_t pos = 0;
        for (size_t n = 0; n < kMaxPackets && pos + 2 <= size; ++n) {
            size_t len = (data[pos] | (size_t{data[pos + 1]} << 8)) & 0x0FFF;
            pos += 2;
            if (len > size - pos) len = size - pos;
            layer.deliver(ByteArray(data + pos, data + pos + len));
            pos += len;
        }
        // Bounded as documented, whatever was sent.
        if (transport.unfinishedBytes() > HostLinkTransportLayer::kMaxUnfinishedBytes)
            __builtin_trap();
        // The transport must not outlive its registration; the layer stops delivering first.
        layer.shutdown();
    }
    return 0;
}
