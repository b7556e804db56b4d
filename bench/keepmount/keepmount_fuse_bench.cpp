// keepmount through FUSE against memfs_baseline, the smallest FUSE file system that does
// the same durable work (on each flush with a change pending, the whole store text through
// the same spawned /sbin/fw_setconst before the flush returns). Both run in the same
// process of the benchmark, each over a partition file of its own holding the same tree:
// N files of 1 KiB (/f00000 ...) below "/".
//
//   build/bench/keepmount_fuse_bench        (as root, /dev/fuse needed)
//   KEEPMOUNT_BENCH_BIN=/path/to/keepmount build/bench/keepmount_fuse_bench
//                                           (measure another keepmount binary)
//
// - BM_ChangedClose/N: open a file, write 1 KiB that differs from what it holds, close;
//   every close writes the tree. Rates in closes per second; ratio against the baseline.
//   Both daemons take turns within one run (see BM_ChangedClose).
// - BM_UnchangedClose/N: the same with the bytes the file already holds (keepmount runs
//   no writer), against BM_RoundTrip/N: open, read 1 KiB, close on the baseline, the same
//   four FUSE requests with no work behind them.
// - BM_ReadDuringSlowWrite/N: open, read 1 KiB, close of other files while keepmount's
//   writer, made to take 500 ms, runs over and over; median and slowest latency, and the
//   rate against BM_RoundTrip/N.
// - BM_Memory/N: keepmount's memory, from /proc/<pid>/status of the daemon: VmRSS after
//   loading N files (at rest), VmHWM while loading, VmHWM over 5 changed closes (the peak
//   is reset before them through /proc/<pid>/clear_refs) and VmRSS after them, in MB and
//   as multiples of the data size (N KiB).
// Every benchmark run (each repetition included) mounts both daemons afresh over the same
// tree. The partition files are put on /dev/shm when it exists, so the figures show the
// daemons rather than the disk's fsync.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ConstToolsNamespace.h"
#include "RatioReporter.h"

namespace {

constexpr int kFileSize = 1024;

void die(const std::string& message) {
    std::fprintf(stderr, "keepmount_fuse_bench: %s\n", message.c_str());
    std::exit(1);
}

bool mounted(const std::string& dir) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.find(" " + dir + " ") != std::string::npos) return true;
    return false;
}

const char* keepmountBinary() {
    const char* other = std::getenv("KEEPMOUNT_BENCH_BIN");
    return other && *other ? other : KEEPMOUNT_BIN;
}

std::string base64(const std::string& in) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += i + 1 < in.size() ? a[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? a[v & 63] : '=';
    }
    return out;
}

// The content of every file of a fresh tree, and the one a changed close writes.
std::string content(char fill) {
    std::string s(kFileSize, fill);
    for (int i = 0; i < kFileSize; i += 7)
        s[static_cast<std::size_t>(i)] = static_cast<char>('a' + i % 26);
    return s;
}

std::string fileName(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "/f%05d", i);
    return name;
}

class Workspace {
public:
    Workspace() {
        const std::string error = constpart::enterConstToolsNamespace(CONSTPART_TOOL_DIR);
        if (!error.empty()) die(error + " (run as root)");
        const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        m_root = std::string(base) + "/keepmount-fuse-bench.XXXXXX";
        if (!::mkdtemp(&m_root[0])) die("mkdtemp failed");
    }
    ~Workspace() { std::system(("rm -rf '" + m_root + "'").c_str()); }
    const std::string& root() const { return m_root; }

private:
    std::string m_root;
};

Workspace& workspace() {
    static Workspace w;
    return w;
}

// One daemon over a partition file of its own holding files files of 1 KiB; each run of
// its writer takes writeMs milliseconds longer, as a device's flash may.
class Daemon {
public:
    Daemon(const char* program, const std::string& name, int files, int writeMs = 0)
        : m_dir(workspace().root() + "/" + name), m_partition(m_dir + ".partition") {
        {
            std::ofstream out(m_partition, std::ios::trunc);
            out << "BOOT=1\nTEE_/=.\n";
            const std::string value = base64(content('.'));
            for (int i = 0; i < files; ++i) out << "TEE_" << fileName(i) << "=" << value << "\n";
        }
        ::mkdir(m_dir.c_str(), 0755);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the benchmark
            ::setenv("CONSTPART_FILE", m_partition.c_str(), 1);
            ::setenv("CONSTPART_SIZE", "1000000000", 1);  // trees far larger than a device's
            ::setenv("CONSTPART_WRITE_MS", std::to_string(writeMs).c_str(), 1);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl(program, program, m_dir.c_str(), "-f", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; !mounted(m_dir); ++i) {
            if (i > 6000) die(std::string(program) + " did not mount");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~Daemon() {
        ::umount2(m_dir.c_str(), MNT_DETACH);
        ::waitpid(m_pid, nullptr, 0);
        ::unlink(m_partition.c_str());
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    std::string path(int i) const { return m_dir + fileName(i); }
    pid_t pid() const { return m_pid; }
    void unlock() const { std::ofstream(m_dir + "/_lock", std::ios::in | std::ios::out) << "0"; }

    // A field of /proc/<pid>/status in kB, or -1.
    long status(const char* field) const {
        std::ifstream in("/proc/" + std::to_string(m_pid) + "/status");
        std::string line;
        const std::string key = std::string(field) + ":";
        while (std::getline(in, line))
            if (line.compare(0, key.size(), key) == 0) return std::atol(line.c_str() + key.size());
        return -1;
    }
    void resetPeak() const {
        std::ofstream("/proc/" + std::to_string(m_pid) + "/clear_refs") << "5";
    }

private:
    std::string m_dir, m_partition;
    pid_t m_pid = -1;
};

void writeClose(const std::string& path, const std::string& data) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0 || ::pwrite(fd, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size()))
        die("write to " + path + " failed");
    if (::close(fd) != 0) die("close of " + path + " failed: " + std::strerror(errno));
}

void readClose(const std::string& path) {
    char buf[kFileSize];
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0 || ::read(fd, buf, sizeof buf) != kFileSize) die("read of " + path + " failed");
    ::close(fd);
}

void perSecond(benchmark::State& state) {
    state.counters["closes/s"] =
        benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

// Each close writes content that differs from what the file holds: the files take turns,
// and each round flips between two contents. Both daemons run side by side and every
// iteration closes a file on each, in turns of order, timing only the measured one: the
// two figures then see the same moments of the machine, whose noise on a shared virtual
// machine is larger than the difference being measured.
void BM_ChangedClose(benchmark::State& state, bool isKeepmount) {
    const int files = static_cast<int>(state.range(0));
    Daemon keepmount(keepmountBinary(), "keepmount", files);
    Daemon baseline(MEMFS_BIN, "baseline", files);
    keepmount.unlock();
    const Daemon& measured = isKeepmount ? keepmount : baseline;
    const Daemon& other = isKeepmount ? baseline : keepmount;
    const std::string contents[2] = {content('x'), content('y')};
    long n = 0;
    for (auto _ : state) {
        const std::string& data = contents[(n / files) % 2];
        const int file = static_cast<int>(n % files);
        if (n % 2) writeClose(other.path(file), data);
        const auto start = std::chrono::steady_clock::now();
        writeClose(measured.path(file), data);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (n % 2 == 0) writeClose(other.path(file), data);
        ++n;
    }
    perSecond(state);
}

void BM_UnchangedClose(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    Daemon daemon(keepmountBinary(), "keepmount", files);
    daemon.unlock();
    const std::string same = content('.');
    long n = 0;
    for (auto _ : state) writeClose(daemon.path(static_cast<int>(n++ % files)), same);
    perSecond(state);
}

void BM_RoundTrip(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    Daemon daemon(MEMFS_BIN, "baseline", files);
    long n = 0;
    for (auto _ : state) readClose(daemon.path(static_cast<int>(n++ % files)));
    perSecond(state);
}

// Reads of other files while a writer of 500 ms runs without end: open, read 1 KiB and
// close, timed one by one; the figures are their median and slowest. Beside
// BM_RoundTrip, the same requests on the baseline with no writer at all.
void BM_ReadDuringSlowWrite(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    Daemon daemon(keepmountBinary(), "keepmount", files, 500);
    daemon.unlock();
    std::atomic<bool> stop{false};
    std::atomic<int> writes{0};
    std::thread writer([&] {
        for (int n = 0; !stop; ++n) {
            writeClose(daemon.path(0), content(n % 2 ? 'x' : 'y'));
            ++writes;
        }
    });
    while (writes == 0) writeClose(daemon.path(1), content('.'));  // once the writer runs
    std::vector<double> seconds;
    long n = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        readClose(daemon.path(1 + static_cast<int>(n++ % (files - 1))));
        seconds.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.SetIterationTime(seconds.back());
    }
    stop = true;
    writer.join();
    std::sort(seconds.begin(), seconds.end());
    state.counters["median_us"] = seconds[seconds.size() / 2] * 1e6;
    state.counters["max_us"] = seconds.back() * 1e6;
    state.counters["writes"] = writes.load();
    perSecond(state);
}

void BM_Memory(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    const double dataMB = files * static_cast<double>(kFileSize) / 1e6;
    for (auto _ : state) {
        Daemon daemon(keepmountBinary(), "keepmount", files);
        daemon.unlock();
        writeClose(daemon.path(0), content('z'));                      // a first sync is done
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // and the thread's
        const long loadPeak = daemon.status("VmHWM"), atRest = daemon.status("VmRSS");
        daemon.resetPeak();
        for (int i = 0; i < 5; ++i) writeClose(daemon.path(i % files), content(i % 2 ? 'x' : 'y'));
        const long syncPeak = daemon.status("VmHWM"), afterSync = daemon.status("VmRSS");
        state.counters["data_MB"] = dataMB;
        state.counters["rest_MB"] = atRest / 1e3 * 1.024;
        state.counters["load_peak_MB"] = loadPeak / 1e3 * 1.024;
        state.counters["sync_peak_MB"] = syncPeak / 1e3 * 1.024;
        state.counters["after_sync_MB"] = afterSync / 1e3 * 1.024;
        state.counters["rest_x"] = atRest * 1024.0 / 1e6 / dataMB;
        state.counters["sync_peak_x"] = syncPeak * 1024.0 / 1e6 / dataMB;
    }
}

#define CLOSES(bm, ...) \
    BENCHMARK_CAPTURE(bm, __VA_ARGS__)->Unit(benchmark::kMicrosecond)->UseManualTime()

CLOSES(BM_ChangedClose, keepmount, true)->Arg(10)->Iterations(3000);
CLOSES(BM_ChangedClose, baseline, false)->Arg(10)->Iterations(3000);
CLOSES(BM_ChangedClose, keepmount, true)->Arg(100)->Iterations(2000);
CLOSES(BM_ChangedClose, baseline, false)->Arg(100)->Iterations(2000);
CLOSES(BM_ChangedClose, keepmount, true)->Arg(1000)->Iterations(500);
CLOSES(BM_ChangedClose, baseline, false)->Arg(1000)->Iterations(500);
BENCHMARK(BM_UnchangedClose)
    ->Arg(1000)
    ->Iterations(20000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_RoundTrip)->Arg(1000)->Iterations(20000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ReadDuringSlowWrite)
    ->Arg(1000)
    ->MinTime(3.0)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();
BENCHMARK(BM_Memory)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Changed closes within 1.05x of the baseline's time (ratio at least 1/1.05); an
    // unchanged close within 2x of a round trip.
    RatioReporter reporter({
        {"BM_ChangedClose/keepmount/10", "BM_ChangedClose/baseline/10", "changed close, 10 files",
         0.95},
        {"BM_ChangedClose/keepmount/100", "BM_ChangedClose/baseline/100",
         "changed close, 100 files", 0.95},
        {"BM_ChangedClose/keepmount/1000", "BM_ChangedClose/baseline/1000",
         "changed close, 1000 files", 0.95},
        {"BM_UnchangedClose/1000", "BM_RoundTrip/1000",
         "unchanged close vs FUSE round trip, 1000 files", 0.5},
        {"BM_ReadDuringSlowWrite/1000", "BM_RoundTrip/1000",
         "read during a 500 ms write vs FUSE round trip, 1000 files", 0.5},
    });
    return reporter.run(argc, argv);
}
