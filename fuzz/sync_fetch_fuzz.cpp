// The SPI/I2C layer fetching one packet from the slave: readFromSlave(64) on a scripted
// bus, called directly (no init, no threads).  The slave's answers are consecutive slices
// of the input; the master's writes (interrupt and response frames) are dropped.
//
// First input byte:
//   bit 0 clear  the first answer starts with FF FE (the start marker), prepended here,
//                so that most inputs get past the first read without the read back-off
//   bit 1 clear  each answer is the next n bytes of the rest, n being the size read
//        set     each answer is led by one length byte: the next that many bytes
// An answer is cut or zero-padded to the size read, as a bus read would be.  After
// kMaxReads reads, after kMaxMisses answers in a row without the start marker, or once
// the input is used up, the slave answers FF FE and zeros, which is no packet: the layer
// refuses it and the exchange ends without (more of) the read back-off.
// Every packet the layer delivers must verify.
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "HostLinkPacket.h"
#include "SerialDevice.h"
#include "SyncSerialLayer.h"

namespace {

constexpr size_t kMaxInput = 4096;
// Each link of an interrupt-frame chain costs a 5 ms wait; a short chain keeps it quick.
constexpr int kMaxReads = 8;
// Each answer without the start marker makes the layer wait longer (5, 10, 20, ... ms)
// before it reads again; one retry shows that path.
constexpr int kMaxMisses = 1;

class SliceDevice : public SerialDevice {
public:
    SliceDevice(const uint8_t* data, size_t size, bool prependMarker, bool lengthBytes)
        : m_data(data), m_size(size), m_prependMarker(prependMarker), m_lengthBytes(lengthBytes) {}

    bool init() override { return true; }
    ByteArray read(int n, std::uint64_t) override {
        if (n <= 0) return {};
        const size_t want = static_cast<size_t>(n);
        ByteArray answer;
        if (m_reads++ >= kMaxReads || m_misses >= kMaxMisses || m_pos >= m_size) {
            answer = {0xFF, 0xFE};
        } else {
            size_t take = want;
            if (m_lengthBytes) take = m_data[m_pos++];
            take = std::min(take, m_size - m_pos);
            answer.assign(m_data + m_pos, m_data + m_pos + take);
            m_pos += take;
            if (m_prependMarker) answer.insert(answer.begin(), {0xFF, 0xFE});
            m_prependMarker = false;
        }
        answer.resize(want, 0);  // a bus read is n bytes
        m_misses = want >= 2 && answer[0] == 0xFF && answer[1] == 0xFE ? 0 : m_misses + 1;
        return answer;
    }
    bool write(const ByteArray&) override { return true; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
    int m_reads = 0;
    int m_misses = 0;
    bool m_prependMarker;
    bool m_lengthBytes;
};

class FetchLayer : public SyncSerialLayer {
public:
    explicit FetchLayer(std::unique_ptr<SerialDevice> device)
        : SyncSerialLayer(properties(), std::move(device), "/nonexistent/gpio") {}
    using SyncSerialLayer::readFromSlave;

private:
    static Properties properties() {
        Properties p;
        p.setString(DevicePath, "/nonexistent/bus");
        p.setInt(IrqGpio, 7);
        return p;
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
    const bool prependMarker = (data[0] & 1) == 0;
    const bool lengthBytes = (data[0] & 2) != 0;
    FetchLayer layer(std::make_unique<SliceDevice>(data + 1, size - 1, prependMarker, lengthBytes));
    layer.addDataReceivedObserver([](ByteArray packet) {
        if (!HostLinkPacket::verify(packet)) __builtin_trap();
    });
    layer.readFromSlave(64);
    return 0;
}
