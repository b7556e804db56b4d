// Messages through the transport over an in-process layer that acknowledges every packet
// at once and hands it straight back, so each message is framed, "sent", reassembled and
// delivered.  Beside each, a baseline doing the same essential work in the same run:
//  - a 7-byte message against the codec alone cutting and reassembling it (HostLinkMsgFrame
//    and HostLinkFrame), aiming at no more than 1.5 times its time;
//  - a frame of 256 packets of 4096 bytes (1,046,016 message bytes, the largest frame at
//    that packet size) against one CRC pass plus one copy of the message, which any sender
//    and receiver must do, aiming at no more than 1.1 times its time.
//
//   build/bench/transport_bench --benchmark_repetitions=10
//   --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <log4cplus/logger.h>

#include "HostLinkFrame.h"
#include "HostLinkTransportLayer.h"
#include "RatioReporter.h"
#include "hostlink_packet.h"

namespace {

constexpr int kLargePacket = 4096;
constexpr std::size_t kLargeMessage = 256 * (kLargePacket - HOSTLINK_PACKET_OVERHEAD);

class LoopbackLayer : public HostLinkPhysicalLayer {
public:
    LoopbackLayer() : HostLinkPhysicalLayer(Properties()) {}
    bool init() override { return true; }
    void shutdown() override {}
    int nextFrameId() override { return m_frameId++ & 0xFF; }
    WriteDataResponse writeData(const ByteArray& packet) override {
        notifyObservers(packet);
        return WriteDataOk;
    }

private:
    int m_frameId = 0;
};

ByteArray message(std::size_t n) {
    ByteArray m(n);
    for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<unsigned char>(i * 13 + 1);
    return m;
}

// A deployed system logs at INFO or above; the per-message dumps are then never built.
void quietLogs() {
    log4cplus::Logger::getInstance("HostLinkTransportLayer").setLogLevel(log4cplus::INFO_LOG_LEVEL);
    log4cplus::Logger::getInstance("HostLinkPhysicalLayer").setLogLevel(log4cplus::INFO_LOG_LEVEL);
}

// Arguments: message size, maximum packet size (0: the layer's, 65535).
void BM_Transport(benchmark::State& state) {
    quietLogs();
    const ByteArray m = message(static_cast<std::size_t>(state.range(0)));
    const int maxPacket = static_cast<int>(state.range(1));
    LoopbackLayer layer;
    HostLinkTransportLayer transport(&layer);
    std::size_t delivered = 0;
    transport.addMessageReceivedObserver([&](ByteArray received) { delivered += received.size(); });
    for (auto _ : state) {
        if (!transport.writeMessage(m, maxPacket)) state.SkipWithError("send failed");
    }
    if (delivered != m.size() * state.iterations()) state.SkipWithError("messages lost");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.size()));
}
BENCHMARK(BM_Transport)->Args({7, 0})->Args({64 * 1024, 0})->Args({kLargeMessage, kLargePacket});

// The codec alone: cut into packets, reassemble, take the message out.
void BM_CodecOnly(benchmark::State& state) {
    const ByteArray m = message(static_cast<std::size_t>(state.range(0)));
    const int maxPacket = static_cast<int>(state.range(1));
    int frameId = 0;
    for (auto _ : state) {
        HostLinkMsgFrame out(m, frameId++ & 0xFF, maxPacket);
        HostLinkFrame in;
        for (unsigned i = 0; i < out.packetCount(); ++i)
            in.addPacket(out.serializePacket(static_cast<int>(i)));
        ByteArray back = in.takeData();
        benchmark::DoNotOptimize(back.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.size()));
}
BENCHMARK(BM_CodecOnly)->Args({7, 0})->Args({64 * 1024, 0});

// What moving a message needs at the least: one CRC pass and one copy.
void BM_CrcPlusCopy(benchmark::State& state) {
    const ByteArray m = message(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(hostLinkMessageCrc16(m.data(), static_cast<uint32_t>(m.size())));
        ByteArray copy(m);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.size()));
}
BENCHMARK(BM_CrcPlusCopy)->Arg(kLargeMessage);

}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter({
        {"BM_Transport/7/0", "BM_CodecOnly/7/0", "7-byte message: transport vs codec alone",
         1 / 1.5},
        {"BM_Transport/65536/0", "BM_CodecOnly/65536/0", "64 KiB message: transport vs codec alone",
         0},
        {"BM_Transport/1046016/4096", "BM_CrcPlusCopy/1046016",
         "256-packet frame: transport vs one CRC pass plus one copy", 1 / 1.1},
    });
    return reporter.run(argc, argv);
}
