// UartPhysicalLayer over a pseudo-terminal against a host peer that answers every packet
// with a response frame, beside, in the same run, a raw ping-pong of the same bytes over
// another pseudo-terminal: the same packet written, the same 8-byte answer read back,
// with plain read/write in two threads and no library. The ratio of the two rates is the
// layer's own cost (its reader thread's hand-over to the writer, one copy, its checks).
//
//   build/bench/uart_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// CPU is the whole process's (both sides, every thread) per exchange: a layer that spun
// while waiting would show here.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "HostLinkFrame.h"
#include "RatioReporter.h"
#include "UartPhysicalLayer.h"

namespace {

bool readExactly(int fd, unsigned char* to, std::size_t n, const std::atomic<bool>& stop) {
    std::size_t got = 0;
    while (got < n) {
        pollfd p = {fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (stop) return false;
        if (ready <= 0) continue;
        const ssize_t r = ::read(fd, to + got, n - got);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

bool writeAll(int fd, const unsigned char* from, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, from, n);
        if (w <= 0) return false;
        from += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// The host processor: reads each packet whole (header, then the length it gives) and
// answers it with a positive response frame. The same for both contenders.
class HostPeer {
public:
    explicit HostPeer(int fd) : m_fd(fd), m_thread([this] { run(); }) {}
    ~HostPeer() {
        m_stop = true;
        m_thread.join();
    }

private:
    void run() {
        const ByteArray ack = HostLinkRspFrame::create(0, AckTypeAck);
        ByteArray packet(65536);
        while (readExactly(m_fd, packet.data(), 8, m_stop)) {
            const std::size_t length = packet[2] | (packet[3] << 8);
            if (length < 8 || !readExactly(m_fd, packet.data() + 8, length - 8, m_stop)) return;
            if (!writeAll(m_fd, ack.data(), ack.size())) return;
        }
    }

    const int m_fd;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct Pty {
    int master = -1;
    int slave = -1;
    std::string slavePath;
    Pty() {
        char name[256];
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        slavePath = name;
        termios tio{};
        ::tcgetattr(slave, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(slave, TCSANOW, &tio);
    }
    ~Pty() {
        ::close(slave);
        ::close(master);
    }
};

// The packets of one message, cut as the transport would at the default packet size.
std::vector<ByteArray> packetsOf(std::size_t messageSize) {
    ByteArray message(messageSize);
    for (std::size_t i = 0; i < messageSize; ++i) message[i] = static_cast<unsigned char>(i * 7);
    HostLinkMsgFrame frame(message, 1, 65535);
    std::vector<ByteArray> packets;
    for (unsigned i = 0; i < frame.packetCount(); ++i)
        packets.push_back(frame.serializePacket(static_cast<int>(i)));
    return packets;
}

void report(benchmark::State& state, const std::vector<ByteArray>& packets,
            std::size_t messageSize) {
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * messageSize));
    state.counters["packets"] = static_cast<double>(packets.size());
}

// A deployed system logs at INFO or above (here into nothing): no packet dumps are built.
void quietLogs() {
    static const bool once = [] {
        log4cplus::Logger::getRoot().addAppender(
            log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
        log4cplus::Logger::getInstance("HostLinkPhysicalLayer")
            .setLogLevel(log4cplus::INFO_LOG_LEVEL);
        return true;
    }();
    (void)once;
}

void BM_UartLayer(benchmark::State& state) {
    quietLogs();
    const auto messageSize = static_cast<std::size_t>(state.range(0));
    const std::vector<ByteArray> packets = packetsOf(messageSize);
    Pty pty;
    HostPeer host(pty.master);
    HostLinkPhysicalLayer::Properties p;
    p.setString(DevicePath, pty.slavePath);
    p.setInt(UartParam, 115200);
    p.setInt(AckTimeoutMs, 2000);
    UartPhysicalLayer layer(p);
    if (!layer.init()) {
        state.SkipWithError("the layer did not start");
        return;
    }
    for (auto _ : state)
        for (const ByteArray& packet : packets)
            if (layer.writeData(packet) != WriteDataOk) state.SkipWithError("not acknowledged");
    report(state, packets, messageSize);
}

// The same exchanges with nothing between the bytes and the pty.
void BM_RawPtyPingPong(benchmark::State& state) {
    const auto messageSize = static_cast<std::size_t>(state.range(0));
    const std::vector<ByteArray> packets = packetsOf(messageSize);
    Pty pty;
    HostPeer host(pty.master);
    const std::atomic<bool> never{false};
    unsigned char answer[8];
    for (auto _ : state)
        for (const ByteArray& packet : packets)
            if (!writeAll(pty.slave, packet.data(), packet.size()) ||
                !readExactly(pty.slave, answer, sizeof answer, never))
                state.SkipWithError("exchange failed");
    report(state, packets, messageSize);
}

// 7 bytes: one 17-byte packet; 64 KiB: two packets at the default size.
BENCHMARK(BM_UartLayer)->Arg(7)->Arg(64 * 1024)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_RawPtyPingPong)->Arg(7)->Arg(64 * 1024)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter({
        {"BM_UartLayer/7", "BM_RawPtyPingPong/7",
         "UART layer, 7-byte messages (raw pty ping-pong as baseline)", 0.8},
        {"BM_UartLayer/65536", "BM_RawPtyPingPong/65536",
         "UART layer, 64 KiB messages (raw pty ping-pong as baseline)", 0.8},
    });
    return reporter.run(argc, argv);
}
