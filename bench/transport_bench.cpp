// Messages per second through the transport over an in-process layer that acknowledges
// every packet at once and hands it straight back, so each message is framed, "sent",
// reassembled and delivered.  Beside it, the codec alone doing the same cut and
// reassembly, so the transport's own cost shows as the ratio of the two.
//
//   build/bench/transport_bench
#include <benchmark/benchmark.h>
#include <log4cplus/logger.h>

#include "HostLinkFrame.h"
#include "HostLinkTransportLayer.h"

namespace {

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

void BM_Transport(benchmark::State& state) {
    quietLogs();
    const ByteArray m = message(static_cast<std::size_t>(state.range(0)));
    LoopbackLayer layer;
    HostLinkTransportLayer transport(&layer);
    std::size_t delivered = 0;
    transport.addMessageReceivedObserver([&](ByteArray received) { delivered += received.size(); });
    for (auto _ : state) {
        if (!transport.writeMessage(m, 0)) state.SkipWithError("send failed");
    }
    if (delivered != m.size() * state.iterations()) state.SkipWithError("messages lost");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.size()));
}
BENCHMARK(BM_Transport)->Arg(7)->Arg(64 * 1024);

// The codec alone: cut into packets, reassemble, take the message out.
void BM_CodecOnly(benchmark::State& state) {
    const ByteArray m = message(static_cast<std::size_t>(state.range(0)));
    int frameId = 0;
    for (auto _ : state) {
        HostLinkMsgFrame out(m, frameId++ & 0xFF, 65535);
        HostLinkFrame in;
        for (unsigned i = 0; i < out.packetCount(); ++i)
            in.addPacket(out.serializePacket(static_cast<int>(i)));
        ByteArray back = in.data();
        benchmark::DoNotOptimize(back.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.size()));
}
BENCHMARK(BM_CodecOnly)->Arg(7)->Arg(64 * 1024);

}  // namespace
