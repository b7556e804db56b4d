// Packet/frame codec speed: the CRC against a plain loop of the same formula, and a
// message cut into packets and reassembled against one CRC pass plus one copy.
//
//   build/bench/hostlink_codec_bench
#include <benchmark/benchmark.h>

#include <cstring>

#include "HostLinkFrame.h"
#include "hostlink_packet.h"

namespace {

ByteArray pattern(std::size_t n) {
    ByteArray out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 31 + 7);
    return out;
}

// The same byte-wise formula as the library, compiled here, as the yardstick.
__attribute__((noinline)) uint16_t plainCrcLoop(const uint8_t* p, std::size_t n) {
    uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        uint8_t x = static_cast<uint8_t>((crc >> 8) ^ p[i]);
        x ^= x >> 4;
        crc = static_cast<uint16_t>((crc << 8) ^ (x << 12) ^ (x << 5) ^ x);
    }
    return crc;
}

constexpr std::size_t kCrcBytes = 1 << 20;

void BM_Crc16_Library(benchmark::State& state) {
    const ByteArray data = pattern(kCrcBytes);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            hostLinkMessageCrc16(data.data(), static_cast<uint32_t>(data.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Crc16_Library);

void BM_Crc16_PlainLoop(benchmark::State& state) {
    const ByteArray data = pattern(kCrcBytes);
    for (auto _ : state) benchmark::DoNotOptimize(plainCrcLoop(data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Crc16_PlainLoop);

// 1 MiB at a maximum packet size of 4096 needs 257 packets, one more than a frame can
// number, so the round trip uses the largest message that fits: 256 full packets.
constexpr int kMaxPacketSize = 4096;
constexpr std::size_t kRoundTripBytes = 256 * (kMaxPacketSize - 10);

void BM_FrameRoundTrip(benchmark::State& state) {
    const ByteArray message = pattern(kRoundTripBytes);
    for (auto _ : state) {
        HostLinkMsgFrame out(message, 7, kMaxPacketSize);
        HostLinkFrame in;
        const unsigned count = out.packetCount();
        for (unsigned i = 0; i < count; ++i) in.addPacket(out.serializePacket(static_cast<int>(i)));
        const bool complete = in.complete();
        ByteArray back = in.takeData();
        benchmark::DoNotOptimize(back.data());
        if (!complete || back.size() != message.size()) state.SkipWithError("round trip broke");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_FrameRoundTrip);

// The yardstick for the round trip: one CRC pass plus one copy of the message.
void BM_CrcPlusCopy(benchmark::State& state) {
    const ByteArray message = pattern(kRoundTripBytes);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            hostLinkMessageCrc16(message.data(), static_cast<uint32_t>(message.size())));
        ByteArray copy(message);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_CrcPlusCopy);

}  // namespace
