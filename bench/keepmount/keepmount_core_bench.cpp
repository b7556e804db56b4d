// keepmount core speed: Base64 encode/decode throughput, and the time of one sync() of a
// tree of 100, 1,000 and 10,000 files of 1 KiB through the real stand-in fw_setconst
// (which parses the script and rewrites its partition file with fsync).
//
//   build/bench/keepmount_core_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "Base64.h"
#include "ConstFs.h"

namespace {

std::vector<unsigned char> randomBytes(std::size_t n) {
    std::mt19937 rng(1);
    std::vector<unsigned char> out(n);
    for (auto& b : out) b = static_cast<unsigned char>(rng());
    return out;
}

// Into a string of its own, as a file's value is held.
std::string encoded(const std::vector<unsigned char>& bytes) {
    std::string text(Base64::encodedSize(bytes.size()), '=');
    Base64::encode(bytes.data(), bytes.size(), &text[0]);
    return text;
}

void BM_Base64Encode(benchmark::State& state) {
    const auto data = randomBytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(encoded(data));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(1024)->Arg(1 << 20);

void BM_Base64Decode(benchmark::State& state) {
    const std::string text = encoded(randomBytes(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(Base64::decode(text.data(), text.size()));
    // Throughput in decoded bytes, as for encoding.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(1024)->Arg(1 << 20);

// A tree over a partition file in a temporary folder, with the stand-in tools, unlocked,
// without its sync thread so only the measured syncs run the writer.
ConstFs* tree() {
    static ConstFs* fs = [] {
        char dir[] = "/tmp/keepmount-bench.XXXXXX";
        if (!::mkdtemp(dir)) std::exit(1);
        ::setenv("CONSTPART_FILE", (std::string(dir) + "/partition").c_str(), 1);
        ::setenv("CONSTPART_SIZE", "1000000000", 1);  // the largest tree here is 14 MB
        static PartitionTools tools(
            PartitionToolPaths{std::string(CONSTPART_TOOL_DIR) + "/fw_printconst",
                               std::string(CONSTPART_TOOL_DIR) + "/fw_setconst"});
        static ConstFs made(tools);
        made.setPartitionSize(1000000000);  // as CONSTPART_SIZE
        if (!made.load()) std::exit(1);
        ConstFs* fs = &made;
        int fd = fs->open("/_lock", 0);
        fs->write(fd, "0", 1, 0);
        fs->close(fd);
        return fs;
    }();
    return fs;
}

void BM_SyncWholeTree(benchmark::State& state) {
    ConstFs* fs = tree();
    static int files = 0;
    const auto content = randomBytes(1024);
    for (; files < state.range(0); ++files) {
        int fd = fs->open("/f" + std::to_string(files), O_CREAT);
        fs->write(fd, content.data(), content.size(), 0);
        fs->close(fd);
    }
    const int fd = fs->open("/f0", 0);
    unsigned char flip = 0;
    for (auto _ : state) {
        ++flip;  // a change, so that flush() syncs: writing the same byte would not be one
        fs->write(fd, &flip, 1, 0);
        if (fs->flush() != 0) state.SkipWithError("the partition writer failed");
    }
    fs->close(fd);
    state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_SyncWholeTree)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
