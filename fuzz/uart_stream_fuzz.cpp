// The UART layer cutting packets out of its byte stream.  The assembly lives in the
// layer's reader thread, so the harness plays the host over a pseudo-terminal: the first
// input byte sets the size of the writes (1 to 256 bytes, in at most 16 writes), the rest
// is the stream.  Each
// write is left to be read before the next goes, so the reader sees the same cuts every
// run; the layer's answers are drained so its writes never block.
#include <fcntl.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "HostLinkPacket.h"
#include "UartPhysicalLayer.h"

#ifndef UART_FUZZ_DELIVERED
#define UART_FUZZ_DELIVERED(packet) (void)(packet)
#endif

namespace {

using Clock = std::chrono::steady_clock;

// A pty holds a few KiB; more input would only wait on the reader.
constexpr size_t kMaxInput = 2048;
constexpr auto kMaxWait = std::chrono::seconds(2);

void drain(int master) {
    unsigned char sink[512];
    while (::read(master, sink, sizeof sink) > 0) {
    }
}

// Waits until the reader has taken every byte written so far.  A pty hands written bytes
// to the reading side from a kernel worker, so an empty queue counts only once it has
// stayed empty for a few checks in a row.
bool waitConsumed(int master, int slave, Clock::time_point deadline) {
    for (int quiet = 0; quiet < 4;) {
        drain(master);
        int pending = 0;
        if (::ioctl(slave, FIONREAD, &pending) != 0) return false;
        quiet = pending == 0 ? quiet + 1 : 0;
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

struct Pty {
    int master = -1;
    int slave = -1;  // kept open, unread, to see how much the layer has yet to read
    std::string path;
    Pty() {
        char name[256];
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) return;
        path = name;
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    ~Pty() {
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        log4cplus::Logger::getInstance("HostLinkPhysicalLayer")
            .setLogLevel(log4cplus::OFF_LOG_LEVEL);
        return true;
    }();
    (void)quiet;
    if (size < 1 || size > kMaxInput) return 0;
    constexpr size_t kMaxWrites = 16;
    const size_t chunk = std::max(size_t{data[0]} + 1, (size - 1 + kMaxWrites - 1) / kMaxWrites);

    Pty pty;
    if (pty.path.empty()) __builtin_trap();  // no pty: nothing here can be tested
    HostLinkPhysicalLayer::Properties properties;
    properties.setString(DevicePath, pty.path);
    properties.setInt(UartParam, 115200);
    properties.setInt(AckTimeoutMs, 100);
    {
        UartPhysicalLayer layer(properties);
        // Only whole message packets may reach the observers.
        layer.addDataReceivedObserver([](ByteArray packet) {
            if (!HostLinkPacket::verify(packet) ||
                HostLinkPacket::frameType(packet) != FrameTypeMessage)
                __builtin_trap();
            UART_FUZZ_DELIVERED(packet);
        });
        if (!layer.init()) __builtin_trap();
        const auto deadline = Clock::now() + kMaxWait;
        for (size_t pos = 1; pos < size;) {
            const size_t n = std::min(chunk, size - pos);
            const ssize_t put = ::write(pty.master, data + pos, n);
            if (put <= 0) break;
            pos += static_cast<size_t>(put);
            if (!waitConsumed(pty.master, pty.slave, deadline)) break;
        }
        drain(pty.master);
    }  // the destructor stops the reader after it has handled what it read
    return 0;
}
