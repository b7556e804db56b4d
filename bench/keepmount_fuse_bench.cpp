// keepmount through FUSE against a minimal in-memory FUSE file system (memfs_baseline),
// both mounted in the same run: create+write+close 2,000 files of 100 bytes, read them
// back, and stat each. Counters give operations per second (one file = one operation).
//
//   build/bench/keepmount_fuse_bench        (as root, /dev/fuse needed)
//
// keepmount runs with the real stand-in partition tools bound over /sbin (private mount
// namespace). Every close makes FUSE flush, and a flush with a change pending writes the
// whole tree through fw_setconst at once: the partition file is put on /dev/shm when it
// exists, so the figures show the daemon rather than the disk's fsync.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ConstToolsNamespace.h"

namespace {

constexpr int kFiles = 2000;
constexpr char kContent[] =
    "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789";
static_assert(sizeof kContent - 1 == 100, "files of 100 bytes");

bool mounted(const std::string& dir) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.find(" " + dir + " ") != std::string::npos) return true;
    return false;
}

void die(const std::string& message) {
    std::fprintf(stderr, "keepmount_fuse_bench: %s\n", message.c_str());
    std::exit(1);
}

struct Daemon {
    std::string mountPoint;
    pid_t pid = -1;

    void start(const char* program, const std::string& dir) {
        mountPoint = dir;
        ::mkdir(dir.c_str(), 0755);
        pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the benchmark
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl(program, program, dir.c_str(), "-f", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; !mounted(dir); ++i) {
            if (i > 3000) die(std::string(program) + " did not mount");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    void stop() {
        if (pid > 0) {
            ::umount2(mountPoint.c_str(), MNT_DETACH);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~Daemon() { stop(); }
};

struct Setup {
    std::string root;
    Daemon keepmount, baseline;

    Setup() {
        std::string error = constpart::enterConstToolsNamespace(CONSTPART_TOOL_DIR);
        if (!error.empty()) die(error + " (run as root)");
        const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        root = std::string(base) + "/keepmount-fuse-bench.XXXXXX";
        if (!::mkdtemp(&root[0])) die("mkdtemp failed");
        ::setenv("CONSTPART_FILE", (root + "/partition").c_str(), 1);
        keepmount.start(KEEPMOUNT_BIN, root + "/keepmount");
        baseline.start(MEMFS_BIN, root + "/baseline");
        std::ofstream(root + "/keepmount/_lock", std::ios::in | std::ios::out) << "0";
    }
    ~Setup() {
        keepmount.stop();
        baseline.stop();
        std::system(("rm -rf '" + root + "'").c_str());
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

std::string folder(bool isKeepmount) {
    return isKeepmount ? setup().keepmount.mountPoint : setup().baseline.mountPoint;
}

std::string fileName(const std::string& dir, int round, int i) {
    return dir + "/r" + std::to_string(round) + "-" + std::to_string(i);
}

void BM_CreateWriteClose(benchmark::State& state, bool isKeepmount) {
    const std::string dir = folder(isKeepmount);
    static int rounds[2];  // per file system: the first round is what reads and stats use
    int& round = rounds[isKeepmount];
    for (auto _ : state) {
        ++round;
        for (int i = 0; i < kFiles; ++i) {
            int fd = ::open(fileName(dir, round, i).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            if (fd < 0 || ::write(fd, kContent, 100) != 100) die("create/write failed");
            ::close(fd);
        }
    }
    state.counters["ops/s"] =
        benchmark::Counter(kFiles, benchmark::Counter::kIsIterationInvariantRate);
}

// Reads and stats go to the first round's files, which both file systems have.
void BM_ReadBack(benchmark::State& state, bool isKeepmount) {
    const std::string dir = folder(isKeepmount);
    char buf[256];
    for (auto _ : state) {
        for (int i = 0; i < kFiles; ++i) {
            int fd = ::open(fileName(dir, 1, i).c_str(), O_RDONLY);
            if (fd < 0 || ::read(fd, buf, sizeof buf) != 100) die("read failed");
            ::close(fd);
        }
    }
    state.counters["ops/s"] =
        benchmark::Counter(kFiles, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Stat(benchmark::State& state, bool isKeepmount) {
    const std::string dir = folder(isKeepmount);
    struct stat st;
    for (auto _ : state) {
        for (int i = 0; i < kFiles; ++i)
            if (::stat(fileName(dir, 1, i).c_str(), &st) != 0 || st.st_size != 100)
                die("stat failed");
    }
    state.counters["ops/s"] =
        benchmark::Counter(kFiles, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK_CAPTURE(BM_CreateWriteClose, keepmount, true)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_CreateWriteClose, baseline, false)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReadBack, keepmount, true)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReadBack, baseline, false)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Stat, keepmount, true)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Stat, baseline, false)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
