// Value-message speed through the classes: a SetStateMessage of n mixed items encoded
// (added one by one, then serialised), decoded (every item's tag, encoding and value) and
// printed. A received message finds where its items start once, so decoding and printing
// grow with n, as encoding does; n = 20 is a typical message, n = 255 the largest one.
//
//   build/bench/hostlink_message_bench
#include <benchmark/benchmark.h>

#include <string>

#include "HostLinkMessage.h"
#include "HostLinkPrinter.h"

namespace {

const std::string kText = "Living room";

HostLinkValueMessage encode(int n) {
    HostLinkValueMessage message(SetStateMessage);
    for (int i = 0; i < n; ++i) {
        const auto tag = static_cast<unsigned short>(i);
        switch (i % 6) {
            case 0:
                message.addValueUint8(tag, static_cast<unsigned char>(i));
                break;
            case 1:
                message.addValueUint16(tag, static_cast<unsigned short>(i * 300));
                break;
            case 2:
                message.addValueUint32(tag, static_cast<unsigned int>(i) * 70000u);
                break;
            case 3:
                message.addValueInt16(tag, static_cast<short>(-i));
                break;
            case 4:
                message.addValueString(tag, kText);
                break;
            default:
                message.addValueNil(tag);
                break;
        }
    }
    return message;
}

// Sums every item so that nothing is optimised away; false when an item failed to read.
bool decode(const HostLinkValueMessage& message, std::uint64_t* sum) {
    bool ok = true;
    bool read = false;
    const int n = message.size();
    for (int i = 0; i < n; ++i) {
        *sum += message.getTag(i, &read);
        ok &= read;
        switch (message.getEnc(i, &read)) {
            case Uint8:
                *sum += message.getUint8(i, &read);
                break;
            case Uint16:
                *sum += message.getUint16(i, &read);
                break;
            case Uint32:
                *sum += message.getUint32(i, &read);
                break;
            case Int16:
                *sum += static_cast<std::uint16_t>(message.getInt16(i, &read));
                break;
            case Bin16:
                *sum += message.getString(i, &read).size();
                break;
            default:
                break;
        }
        ok &= read;
    }
    return ok;
}

void BM_EncodeSetState(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        ByteArray bytes = encode(n).serialize();
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_EncodeSetState)->Arg(20)->Arg(255);

void BM_DecodeSetState(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const ByteArray bytes = encode(n).serialize();
    for (auto _ : state) {
        const HostLinkValueMessage message(bytes);
        std::uint64_t sum = 0;
        if (!decode(message, &sum)) state.SkipWithError("an item did not read back");
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DecodeSetState)->Arg(20)->Arg(255);

void BM_RoundTripSetState(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const HostLinkValueMessage message(encode(n).serialize());
        std::uint64_t sum = 0;
        if (message.size() != n || !decode(message, &sum)) state.SkipWithError("round trip broke");
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_RoundTripSetState)->Arg(20)->Arg(255);

// The readable dump of the same message, as the transport logs it: walks every item once.
void BM_PrintSetState(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const ByteArray bytes = encode(n).serialize();
    for (auto _ : state) {
        std::string text = HostLinkPrinter::printHostLinkMessage(bytes);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PrintSetState)->Arg(20)->Arg(255);

}  // namespace
