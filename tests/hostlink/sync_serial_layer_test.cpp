// SyncSerialLayer without hardware. The bus is a scripted slave: a SerialDevice that
// answers each read from a script (or a function), padded or cut to the size read as a
// bus read would be, and records every transfer with its time. The GPIO line is a
// loopback TCP connection: the layer polls its end (SO_OOBINLINE) for POLLPRI, and the
// test makes a falling edge by sending one urgent byte '0', which reads back as the line's
// value. The sysfs writes go to a temporary folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DummyPhysicalLayer.h"
#include "HostLinkFrame.h"
#include "I2cPhysicalLayer.h"
#include "LogCapture.h"
#include "SerialDevice.h"
#include "SpiPhysicalLayer.h"
#include "SyncSerialLayer.h"
#include "UartPhysicalLayer.h"

namespace {

namespace fs = std::filesystem;
using Properties = HostLinkPhysicalLayer::Properties;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Lines = std::vector<std::string>;

constexpr int kGpio = 7;
const milliseconds kWait(5000);  // bound of every wait for the layer's threads

ByteArray messagePacket(unsigned char frameId, const ByteArray& message) {
    return HostLinkMsgFrame(message, frameId, 65535).serializePacket(0);
}
const ByteArray kSetVolume = {0x01, 0x00, 0x01, 0x09, 0x00, 0xCC, 0x32};
ByteArray irq(unsigned char id, unsigned int value) { return HostLinkIrqFrame::create(id, value); }
ByteArray rsp(unsigned char id, AcknowledgeType type) { return HostLinkRspFrame::create(id, type); }

// The slave's side of the bus, shared between the test and the device the layer owns.
struct Slave {
    struct Transfer {
        bool isWrite;
        ByteArray bytes;  // written
        int n;            // read
        Clock::time_point at;
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Transfer> transfers;
    std::deque<ByteArray> answers;           // one per read; none left: empty
    std::function<ByteArray(int n)> answer;  // when set, used instead of answers
    bool initOk = true;

    std::vector<ByteArray> writes() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<ByteArray> out;
        for (const auto& t : transfers)
            if (t.isWrite) out.push_back(t.bytes);
        return out;
    }
    std::vector<int> reads() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<int> out;
        for (const auto& t : transfers)
            if (!t.isWrite) out.push_back(t.n);
        return out;
    }
    bool waitForWrites(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kWait, [&] {
            return std::count_if(transfers.begin(), transfers.end(), [](const Transfer& t) {
                       return t.isWrite;
                   }) >= static_cast<long>(count);
        });
    }
};

class ScriptedDevice : public SerialDevice {
public:
    explicit ScriptedDevice(std::shared_ptr<Slave> slave) : m_slave(std::move(slave)) {}
    bool init() override { return m_slave->initOk; }
    ByteArray read(int n, std::uint64_t) override {
        std::function<ByteArray(int)> answer;
        ByteArray bytes;
        {
            std::lock_guard<std::mutex> lock(m_slave->mutex);
            m_slave->transfers.push_back({false, {}, n, Clock::now()});
            answer = m_slave->answer;
            if (!answer && !m_slave->answers.empty()) {
                bytes = m_slave->answers.front();
                m_slave->answers.pop_front();
            }
        }
        m_slave->changed.notify_all();
        if (answer) bytes = answer(n);
        if (!bytes.empty()) bytes.resize(static_cast<std::size_t>(n), 0);  // a bus read is n bytes
        return bytes;
    }
    bool write(const ByteArray& bytes) override {
        {
            std::lock_guard<std::mutex> lock(m_slave->mutex);
            m_slave->transfers.push_back({true, bytes, 0, Clock::now()});
        }
        m_slave->changed.notify_all();
        return true;
    }

private:
    std::shared_ptr<Slave> m_slave;
};

// The interrupt line: a connected loopback TCP pair. The layer's end has SO_OOBINLINE, so
// an urgent byte gives POLLPRI until it is read, and reads back as the line's value.
class GpioLine {
public:
    GpioLine() {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            if (listener >= 0) ::close(listener);
            return;
        }
        m_test = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_test >= 0 && ::connect(m_test, reinterpret_cast<sockaddr*>(&addr), len) == 0)
            m_layer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        const int on = 1;
        if (m_layer >= 0) ::setsockopt(m_layer, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
    }
    ~GpioLine() {
        if (m_test >= 0) ::close(m_test);
        if (m_layer >= 0) ::close(m_layer);
    }
    bool ok() const { return m_test >= 0 && m_layer >= 0; }
    // Handed to the layer, which closes it.
    int takeLayerEnd() { return std::exchange(m_layer, -1); }
    bool fallingEdge() { return ::send(m_test, "0", 1, MSG_OOB | MSG_NOSIGNAL) == 1; }

private:
    int m_test = -1;
    int m_layer = -1;
};

class TestLayer : public SyncSerialLayer {
public:
    TestLayer(const Properties& p, std::shared_ptr<Slave> slave, const std::string& gpioRoot)
        : SyncSerialLayer(p, std::make_unique<ScriptedDevice>(std::move(slave)), gpioRoot) {}
    ~TestLayer() override { shutdown(); }  // before the overrides go

    int valueFd = -1;  // the descriptor to hand out as the value file; -1: open the real file
    std::string openedPath;

    using SyncSerialLayer::readFromSlave;

protected:
    int openGpioValue(const std::string& path) override {
        openedPath = path;
        return valueFd >= 0 ? std::exchange(valueFd, -1) : SyncSerialLayer::openGpioValue(path);
    }
};

Properties syncProperties() {
    Properties p;
    p.setString(DevicePath, "/nonexistent/bus");
    p.setInt(IrqGpio, kGpio);
    return p;
}

std::string fileText(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A layer on a scripted slave, with a GPIO folder of its own and an observer that
// collects what it delivers.
struct Rig {
    std::shared_ptr<Slave> slave = std::make_shared<Slave>();
    fs::path gpioRoot;
    GpioLine line;
    std::unique_ptr<TestLayer> layer;
    std::mutex mutex;
    std::vector<ByteArray> delivered;

    explicit Rig(bool withGpioFolder = true) {
        char folder[] = "/tmp/syncserial-XXXXXX";
        if (::mkdtemp(folder)) gpioRoot = folder;
        if (withGpioFolder) fs::create_directories(gpioRoot / ("gpio" + std::to_string(kGpio)));
        layer = std::make_unique<TestLayer>(syncProperties(), slave, gpioRoot.string());
        layer->addDataReceivedObserver([this](ByteArray packet) {
            std::lock_guard<std::mutex> lock(mutex);
            delivered.push_back(std::move(packet));
        });
    }
    ~Rig() {
        layer.reset();  // its threads end before the line and the folder go
        std::error_code ignored;
        if (!gpioRoot.empty()) fs::remove_all(gpioRoot, ignored);
    }
    bool start() {
        if (!line.ok()) return false;
        layer->valueFd = line.takeLayerEnd();
        return layer->init();
    }
    std::vector<ByteArray> deliveredPackets() {
        std::lock_guard<std::mutex> lock(mutex);
        return delivered;
    }
};

// Waits, bounded, until the log holds `count` records with the message.
bool waitForLog(CapturingAppender& log, const std::string& message, std::size_t count) {
    const auto end = Clock::now() + kWait;
    for (;;) {
        std::size_t seen = 0;
        for (const auto& r : log.records()) seen += r.message == message;
        if (seen >= count) return true;
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
}

class SyncSerialLayerTest : public ::testing::Test {
protected:
    LogCapture log{"HostLinkPhysicalLayer"};
    Lines errors() { return log->messages(log4cplus::ERROR_LOG_LEVEL); }
};

TEST_F(SyncSerialLayerTest, WriteDataReadsSixteenBytesAndMapsTheAnswer) {
    const ByteArray packet = messagePacket(5, kSetVolume);
    struct Case {
        const char* what;
        ByteArray answer;
        WriteDataResponse expected;
        Lines errors;
    };
    const Case cases[] = {
        {"ack", rsp(9, AckTypeAck), WriteDataOk, {}},
        {"nack", rsp(9, AckTypeNack), WriteDataNack, {}},
        {"ack-nack", rsp(9, AckTypeAckNack), WriteDataRefused, {}},
        {"none", rsp(9, AckTypeNone), WriteDataFailed, {}},
        // (17 bytes, of which the 16 read cannot hold the whole packet)
        {"a message",
         messagePacket(3, kSetVolume),
         WriteDataFailed,
         {"Expected ack, got something else: 3 valid: 0"}},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.slave->answers = {c.answer};
        log->clear();
        const auto begin = Clock::now();
        EXPECT_EQ(rig.layer->writeData(packet), c.expected) << c.what;
        EXPECT_EQ(rig.slave->writes(), std::vector<ByteArray>{packet}) << c.what;
        EXPECT_EQ(rig.slave->reads(), std::vector<int>{16}) << c.what;
        EXPECT_EQ(errors(), c.errors) << c.what;
        EXPECT_GE(Clock::now() - begin, milliseconds(5)) << c.what;
        EXPECT_TRUE(rig.deliveredPackets().empty()) << c.what;
    }
    Rig rig;
    EXPECT_EQ(rig.layer->writeData({}), WriteDataOk);
    EXPECT_TRUE(rig.slave->writes().empty());
}

// A slow slave is read again after 5, 10, 20, 40 and 80 ms; the sixth answer is taken
// as it is, whatever it holds.
TEST_F(SyncSerialLayerTest, SlowSlaveIsReadWithBackOff) {
    const ByteArray garbage = {0x00, 0x11, 0x22};
    struct Case {
        const char* what;
        std::deque<ByteArray> answers;
        std::size_t reads;
        WriteDataResponse expected;
        Lines errors;
    };
    const Case cases[] = {
        {"answers on the second read", {garbage, rsp(1, AckTypeAck)}, 2, WriteDataOk, {}},
        {"never answers",
         {},
         6,
         WriteDataFailed,
         {"Serial device read write failed", "Error Serial device bus master recv (ack)"}},
        {"answers on the sixth read",
         {garbage, {}, garbage, {}, garbage, rsp(1, AckTypeNack)},
         6,
         WriteDataNack,
         {"Serial device read write failed"}},
    };
    const int gapsMs[] = {5, 5, 10, 20, 40, 80};  // before each read
    for (const Case& c : cases) {
        Rig rig;
        rig.slave->answers = c.answers;
        log->clear();
        EXPECT_EQ(rig.layer->writeData(messagePacket(1, kSetVolume)), c.expected) << c.what;
        EXPECT_EQ(errors(), c.errors) << c.what;
        std::lock_guard<std::mutex> lock(rig.slave->mutex);
        const auto& t = rig.slave->transfers;
        ASSERT_EQ(t.size(), c.reads + 1) << c.what;
        for (std::size_t i = 1; i < t.size(); ++i)
            EXPECT_GE(t[i].at - t[i - 1].at, milliseconds(gapsMs[i - 1]))
                << c.what << " read " << i;
        if (c.reads == 2) {
            EXPECT_LT(t.back().at - t.front().at, milliseconds(20)) << "no third wait";
        }
    }
}

// Each falling edge of the line gives one interrupt-frame exchange of 64 bytes; what the
// slave answers decides what follows.
TEST_F(SyncSerialLayerTest, InterruptExchanges) {
    const ByteArray message = messagePacket(9, kSetVolume);
    struct Case {
        const char* what;
        std::deque<ByteArray> answers;
        std::vector<ByteArray> writes;
        std::vector<int> reads;
        bool delivered;
        Lines errors;
    };
    const Case cases[] = {
        {"a message", {message}, {irq(0, 64), rsp(1, AckTypeAck)}, {64}, true, {}},
        {"asks for 200 bytes",
         {irq(4, 200), message},
         {irq(0, 64), irq(1, 200), rsp(2, AckTypeAck)},
         {64, 200},
         true,
         {}},
        {"asks for the most a packet can be",
         {irq(4, 65535), message},
         {irq(0, 64), irq(1, 65535), rsp(2, AckTypeAck)},
         {64, 65535},
         true,
         {}},
        {"asks for more than a packet can be",
         {irq(4, 65536)},
         {irq(0, 64), rsp(1, AckTypeNack)},
         {64},
         false,
         {"Interrupt frame asks for too many bytes: 65536"}},
        {"asks for 2 GiB",
         {irq(4, 0x7FFFFFFF)},
         {irq(0, 64), rsp(1, AckTypeNack)},
         {64},
         false,
         {"Interrupt frame asks for too many bytes: 2147483647"}},
        {"asks for less than a header",
         {irq(4, 7)},
         {irq(0, 64), rsp(1, AckTypeNack)},
         {64},
         false,
         {"Interrupt frame asks for too few bytes: 7"}},
        {"asks for nothing",
         {irq(4, 0)},
         {irq(0, 64), rsp(1, AckTypeNack)},
         {64},
         false,
         {"Interrupt frame asks for too few bytes: 0"}},
        {"a response frame",
         {rsp(4, AckTypeAck)},
         {irq(0, 64)},
         {64},
         false,
         {"Unsupported incoming message: 0"}},
        {"a length beyond the read",
         {{0xFF, 0xFE, 0xFF, 0x00, 0x23, 0x01, 0x00, 0x00}},
         {irq(0, 64), rsp(1, AckTypeNack)},
         {64},
         false,
         {"Invalid message received"}},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.slave->answers = c.answers;
        log->clear();
        ASSERT_TRUE(rig.start()) << c.what;
        ASSERT_TRUE(rig.line.fallingEdge());
        EXPECT_TRUE(rig.slave->waitForWrites(c.writes.size())) << c.what;
        rig.layer->shutdown();  // serves the exchange under way first

        EXPECT_EQ(rig.slave->writes(), c.writes) << c.what;
        EXPECT_EQ(rig.slave->reads(), c.reads) << c.what;
        EXPECT_EQ(errors(), c.errors) << c.what;
        const auto delivered = rig.deliveredPackets();
        ASSERT_EQ(delivered.size(), c.delivered ? 1u : 0u) << c.what;
        if (c.delivered) {
            ByteArray padded = message;
            padded.resize(static_cast<std::size_t>(c.reads.back()), 0);
            EXPECT_EQ(delivered[0], padded) << "the whole read goes on";
        }
        const Lines trace = log->messages(log4cplus::TRACE_LOG_LEVEL);
        EXPECT_EQ(std::count(trace.begin(), trace.end(), "IRQ GPIO falling edge (rdbuf = 0)"), 1)
            << c.what;
    }
    // The bytes of the first exchange, as the slave sees them.
    EXPECT_EQ(irq(0, 64), (ByteArray{0xFF, 0xFE, 0x0E, 0x00, 0x22, 0x00, 0x00, 0x00, 0x40, 0x00,
                                     0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(rsp(1, AckTypeAck), (ByteArray{0xFF, 0xFE, 0x08, 0x00, 0xA3, 0x01, 0x00, 0x00}));
}

// A capture of the bus sees every packet the layer writes, as it starts, and every answer
// that starts with a marker, whole as read: a write with its response frame, then an
// interrupt chain with the slave's interrupt frame, its message and our acknowledgement.
TEST_F(SyncSerialLayerTest, PacketTapSeesEveryPacketOnTheBus) {
    using Way = HostLinkPhysicalLayer::TapDirection;
    const ByteArray message = messagePacket(9, kSetVolume);
    const ByteArray written = messagePacket(5, kSetVolume);
    auto padded = [](ByteArray bytes, std::size_t n) {
        bytes.resize(n, 0);
        return bytes;
    };
    Rig rig;
    std::mutex mutex;
    std::vector<std::pair<Way, ByteArray>> tapped;
    rig.layer->setPacketTap([&](Way way, const ByteArray& packet) {
        std::lock_guard<std::mutex> lock(mutex);
        tapped.emplace_back(way, packet);
    });
    rig.slave->answers = {rsp(9, AckTypeAck), irq(4, 200), message};
    EXPECT_EQ(rig.layer->writeData(written), WriteDataOk);
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.line.fallingEdge());
    EXPECT_TRUE(rig.slave->waitForWrites(4));
    rig.layer->shutdown();

    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(tapped, (std::vector<std::pair<Way, ByteArray>>{
                          {Way::Sent, written},
                          {Way::Received, padded(rsp(9, AckTypeAck), 16)},
                          {Way::Sent, irq(0, 64)},
                          {Way::Received, padded(irq(4, 200), 64)},
                          {Way::Sent, irq(1, 200)},
                          {Way::Received, padded(message, 200)},
                          {Way::Sent, rsp(2, AckTypeAck)},
                      }));
}

// An observer runs while the bus is held: one that answers through the same layer from
// within its call is refused at once (it would wait for ever on the bus it holds), and
// the layer goes on serving.
TEST_F(SyncSerialLayerTest, AnObserverSendingThroughItsLayerIsRefused) {
    const ByteArray message = messagePacket(9, kSetVolume);
    Rig rig;
    std::atomic<int> answered{-1};
    rig.layer->addDataReceivedObserver(
        [&](ByteArray) { answered = rig.layer->writeData(messagePacket(3, kSetVolume)); });
    rig.slave->answers = {message, rsp(5, AckTypeAck)};
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.line.fallingEdge());
    ASSERT_TRUE(rig.slave->waitForWrites(2));
    const auto end = Clock::now() + kWait;
    while (answered == -1 && Clock::now() < end) std::this_thread::sleep_for(milliseconds(1));
    EXPECT_EQ(answered, WriteDataFailed);
    EXPECT_EQ(errors(), Lines{"writeData called by an observer of this layer, which holds the "
                              "bus: send from another thread"});
    // Another thread's write goes through as ever.
    EXPECT_EQ(rig.layer->writeData(messagePacket(4, kSetVolume)), WriteDataOk);
    rig.layer->shutdown();
    EXPECT_EQ(rig.deliveredPackets().size(), 1u);
}

TEST_F(SyncSerialLayerTest, InitSetsUpTheLineInSysfs) {
    {
        Rig rig;
        ASSERT_TRUE(rig.start());
        const fs::path gpio = rig.gpioRoot / "gpio7";
        EXPECT_EQ(fileText(rig.gpioRoot / "export"), "7");
        EXPECT_EQ(fileText(gpio / "direction"), "in");
        EXPECT_EQ(fileText(gpio / "edge"), "falling");
        EXPECT_EQ(rig.layer->openedPath, (gpio / "value").string());
        EXPECT_TRUE(errors().empty());
    }
    struct Case {
        const char* what;
        bool gpioFolder;
        Lines errors;
    };
    const Case cases[] = {
        {"no value file", true, {"Open failed: 7"}},
        {"line not exported",
         false,
         {"Gpio direction failed: 7", "Gpio edge failed: 7", "Open failed: 7"}},
    };
    for (const Case& c : cases) {
        Rig rig(c.gpioFolder);
        log->clear();
        EXPECT_FALSE(rig.layer->init()) << c.what;  // the real open of a missing file
        EXPECT_EQ(errors(), c.errors) << c.what;
        log->clear();
        rig.layer->shutdown();
        EXPECT_TRUE(log->records().empty()) << c.what << ": no thread to stop";
    }
}

// Edges that come while the event thread is busy are queued and served one by one, in
// the order they came.
TEST_F(SyncSerialLayerTest, EdgesQueuedWhileBusyAreServedInOrder) {
    Rig rig;
    const std::vector<ByteArray> messages = {messagePacket(10, {0x04, 0x00, 0x01}),
                                             messagePacket(11, {0x04, 0x00, 0x02}),
                                             messagePacket(12, {0x04, 0x00, 0x03})};
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool open = false;
    std::atomic<int> reads{0};
    rig.slave->answer = [&](int) {
        const int i = reads++;
        if (i == 0) {  // hold the first exchange until every edge has been seen
            std::unique_lock<std::mutex> lock(gateMutex);
            gateChanged.wait_for(lock, kWait, [&] { return open; });
        }
        return i < 3 ? messages[static_cast<std::size_t>(i)] : ByteArray{};
    };
    ASSERT_TRUE(rig.start());
    for (std::size_t edge = 1; edge <= 3; ++edge) {
        ASSERT_TRUE(rig.line.fallingEdge());
        ASSERT_TRUE(waitForLog(*log, "IRQ GPIO falling edge (rdbuf = 0)", edge));
    }
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        open = true;
    }
    gateChanged.notify_all();
    EXPECT_TRUE(rig.slave->waitForWrites(6));
    rig.layer->shutdown();
    EXPECT_EQ(rig.slave->writes(),
              (std::vector<ByteArray>{irq(0, 64), rsp(1, AckTypeAck), irq(2, 64),
                                      rsp(3, AckTypeAck), irq(4, 64), rsp(5, AckTypeAck)}));
    std::vector<ByteArray> expected;
    for (ByteArray m : messages) {
        m.resize(64, 0);
        expected.push_back(m);
    }
    EXPECT_EQ(rig.deliveredPackets(), expected);
}

// A slave may chain interrupt frames for as long as it likes: every link runs at the same
// stack depth, and a writer waiting for the bus goes in between two links.
TEST_F(SyncSerialLayerTest, LongInterruptChainRunsFlatAndLetsWritesIn) {
    LogCapture quiet{"HostLinkPhysicalLayer", log4cplus::INFO_LOG_LEVEL};  // no dumps per link
    constexpr int kLinks = 400;
    constexpr int kWriterAt = 20;
    Rig rig;
    const ByteArray message = messagePacket(1, kSetVolume);
    std::atomic<int> links{0};
    std::atomic<bool> writerGo{false};
    std::vector<std::uintptr_t> depths;  // where in this thread's stack each link's read ran
    rig.slave->answer = [&](int n) -> ByteArray {
        if (n == 16) return rsp(0, AckTypeAck);  // the writer's exchange, on its own thread
        int marker = 0;
        depths.push_back(reinterpret_cast<std::uintptr_t>(&marker));
        const int link = ++links;
        if (link == kWriterAt) writerGo = true;
        return link < kLinks ? irq(0, 64) : message;
    };
    std::thread writer([&] {
        const auto end = Clock::now() + kWait;
        while (!writerGo && Clock::now() < end) std::this_thread::sleep_for(milliseconds(1));
        EXPECT_EQ(rig.layer->writeData(messagePacket(2, kSetVolume)), WriteDataOk);
    });
    rig.layer->readFromSlave(64);  // on this thread: its stack is the one measured
    writer.join();

    EXPECT_EQ(links.load(), kLinks);
    EXPECT_EQ(rig.deliveredPackets().size(), 1u);
    const auto writes = rig.slave->writes();
    ASSERT_EQ(writes.size(), static_cast<std::size_t>(kLinks + 2));  // links, the packet, the ack
    const auto at = std::find(writes.begin(), writes.end(), messagePacket(2, kSetVolume));
    ASSERT_NE(at, writes.end());
    EXPECT_LT(at - writes.begin(), kLinks - 1) << "the writer had to wait for the whole chain";
    ASSERT_EQ(depths.size(), static_cast<std::size_t>(kLinks));
    const auto [low, high] = std::minmax_element(depths.begin(), depths.end());
    EXPECT_LT(*high - *low, 256u) << "the chain nests calls";
}

TEST_F(SyncSerialLayerTest, ShutdownIsIdempotent) {
    {
        Rig rig;
        log->clear();
        rig.layer->shutdown();
        EXPECT_TRUE(log->records().empty()) << "never started";
    }
    Rig rig;
    ASSERT_TRUE(rig.start());
    rig.layer->shutdown();
    EXPECT_EQ(log->messages(log4cplus::INFO_LOG_LEVEL), Lines{"stopping irq loop"});
    EXPECT_TRUE(errors().empty());
    log->clear();
    rig.layer->shutdown();
    EXPECT_TRUE(log->records().empty()) << "second shutdown";
    rig.line.fallingEdge();  // nobody listens any more
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_TRUE(rig.slave->writes().empty());
}

// Without every property the layer has no device: it exists, and every bus operation fails.
TEST_F(SyncSerialLayerTest, MissingPropertiesLeaveNoDevice) {
    struct Case {
        const char* what;
        const char* kind;
        std::vector<DeviceProperties> omit;
        Lines errors;
        Lines debug;
    };
    const Case cases[] = {
        {"spi without SpiParam",
         "spi",
         {SpiParam},
         {"Some of SPI attributes not defined"},
         {"Max packet size: 65535", "Serial device path: /nonexistent/bus", "gpio: 7"}},
        {"spi without IrqGpio",
         "spi",
         {IrqGpio},
         {"Some of Serial device attributes not defined", "Some of SPI attributes not defined"},
         {"Max packet size: 65535"}},
        {"i2c without I2cSlaveAddress",
         "i2c",
         {I2cSlaveAddress},
         {"Some of I2C attributes not defined"},
         {"Max packet size: 65535", "Serial device path: /nonexistent/bus", "gpio: 7"}},
        {"i2c without DevicePath",
         "i2c",
         {DevicePath},
         {"Some of Serial device attributes not defined", "Some of I2C attributes not defined"},
         {"Max packet size: 65535"}},
        // Everything given, but the device does not open: no message for that.
        {"i2c on a missing bus",
         "i2c",
         {},
         {},
         {"Max packet size: 65535", "Serial device path: /nonexistent/bus", "gpio: 7",
          "slave address: 66"}},
    };
    for (const Case& c : cases) {
        Properties p = syncProperties();
        p.setInt(SpiParam, 1000000);
        p.setInt(I2cSlaveAddress, 0x42);
        Properties given;
        for (const DeviceProperties key : {DevicePath, IrqGpio, SpiParam, I2cSlaveAddress})
            if (std::find(c.omit.begin(), c.omit.end(), key) == c.omit.end())
                given.setString(key, p.getString(key));
        log->clear();
        std::unique_ptr<SyncSerialLayer> layer;
        if (std::string(c.kind) == "spi")
            layer = std::make_unique<SpiPhysicalLayer>(given);
        else
            layer = std::make_unique<I2cPhysicalLayer>(given);
        EXPECT_EQ(errors(), c.errors) << c.what;
        EXPECT_EQ(log->messages(log4cplus::DEBUG_LOG_LEVEL), c.debug) << c.what;
        EXPECT_FALSE(layer->serialOk()) << c.what;

        log->clear();
        EXPECT_EQ(layer->writeData(messagePacket(1, kSetVolume)), WriteDataFailed) << c.what;
        EXPECT_FALSE(layer->sendAckPacket(AckTypeAck)) << c.what;
        EXPECT_EQ(errors(),
                  (Lines{"Reading packet failed because the Serial device initialisation failed!",
                         "Error Serial device bus master recv (ack)",
                         "sending of Ack packet failed because the Serial device initialisation "
                         "failed!"}))
            << c.what;
    }
}

TEST_F(SyncSerialLayerTest, FactoryBuildsByExactName) {
    Properties p = syncProperties();
    p.setInt(SpiParam, 1000000);
    p.setInt(I2cSlaveAddress, 0x42);
    p.setInt(UartParam, 115200);
    p.setInt(AckTimeoutMs, 100);
    const auto kindOf = [](HostLinkPhysicalLayer* layer) -> std::string {
        if (!layer) return "null";
        if (dynamic_cast<DummyPhysicalLayer*>(layer)) return "dummy";
        if (dynamic_cast<UartPhysicalLayer*>(layer)) return "uart";
        if (dynamic_cast<SpiPhysicalLayer*>(layer)) return "spi";
        if (dynamic_cast<I2cPhysicalLayer*>(layer)) return "i2c";
        return "other";
    };
    const std::pair<const char*, const char*> cases[] = {
        {"dummy", "dummy"}, {"uart", "uart"}, {"spi", "spi"}, {"i2c", "i2c"},
        {"Dummy", "null"},  {"UART", "null"}, {"", "null"},   {"spi ", "null"},
    };
    for (const auto& [name, kind] : cases) {
        log->clear();
        std::unique_ptr<HostLinkPhysicalLayer> layer(HostLinkPhysicalLayer::create(name, p));
        EXPECT_EQ(kindOf(layer.get()), kind) << '"' << name << '"';
        if (!layer) {
            EXPECT_TRUE(log->records().empty()) << '"' << name << '"';
        } else if (kindOf(layer.get()) == "dummy") {
            EXPECT_TRUE(layer->init());
        }
    }
}

}  // namespace
