// UartPhysicalLayer on a pseudo-terminal: the layer opens the slave side as it would a
// real tty, and the test plays the host processor on the master side byte by byte, so
// every way a byte stream can arrive (split, joined, late, garbled) can be composed.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "HostLinkFrame.h"
#include "HostLinkTransportLayer.h"
#include "LogCapture.h"
#include "UartPhysicalLayer.h"

namespace {

using Properties = HostLinkPhysicalLayer::Properties;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

ByteArray operator+(ByteArray a, const ByteArray& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A single-packet message frame carrying the message bytes.
ByteArray messagePacket(unsigned char frameId, const ByteArray& message) {
    return HostLinkMsgFrame(message, frameId, 65535).serializePacket(0);
}

const ByteArray kSetVolume = {0x01, 0x00, 0x01, 0x09, 0x00, 0xCC, 0x32};

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class UartLayerOnPty : public ::testing::Test {
protected:
    LogCapture log{"HostLinkPhysicalLayer"};
    int master = -1;
    std::string slavePath;
    std::unique_ptr<UartPhysicalLayer> layer;

    void SetUp() override {
        int slave = -1;
        char name[256];
        ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
        ::close(slave);  // the layer opens it by name
        slavePath = name;
    }

    void TearDown() override {
        layer.reset();
        if (master >= 0) ::close(master);
    }

    Properties properties(int ackTimeoutMs) const {
        Properties p;
        p.setString(DevicePath, slavePath);
        p.setInt(UartParam, 115200);
        p.setInt(AckTimeoutMs, ackTimeoutMs);
        return p;
    }

    void start(int ackTimeoutMs = 2000) {
        layer = std::make_unique<UartPhysicalLayer>(properties(ackTimeoutMs));
        layer->addDataReceivedObserver([this](ByteArray packet) {
            if (observerDelayMs > 0) std::this_thread::sleep_for(milliseconds(observerDelayMs));
            std::lock_guard<std::mutex> lock(m_mutex);
            m_delivered.push_back(std::move(packet));
            m_deliveredChanged.notify_all();
        });
        ASSERT_TRUE(layer->init());
    }

    void peerWrites(const ByteArray& bytes) {
        ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // What the layer wrote, once n bytes have come or the time is up.
    ByteArray peerReads(std::size_t n, milliseconds limit = milliseconds(3000)) {
        ByteArray got;
        const auto end = Clock::now() + limit;
        while (got.size() < n) {
            const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
            pollfd fd = {master, POLLIN, 0};
            if (left <= 0 || ::poll(&fd, 1, static_cast<int>(left)) <= 0) break;
            unsigned char buf[512];
            const ssize_t r = ::read(master, buf, std::min(sizeof buf, n - got.size()));
            if (r <= 0) break;
            got.insert(got.end(), buf, buf + r);
        }
        return got;
    }

    // The packets delivered to the observer, once there are n (or the time is up).
    std::vector<ByteArray> delivered(std::size_t n, milliseconds limit = milliseconds(3000)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_deliveredChanged.wait_for(lock, limit, [&] { return m_delivered.size() >= n; });
        return m_delivered;
    }

    int observerDelayMs = 0;

private:
    std::mutex m_mutex;
    std::condition_variable m_deliveredChanged;
    std::vector<ByteArray> m_delivered;
};

TEST_F(UartLayerOnPty, WriteDataClassifiesTheAnswer) {
    start(/*ackTimeoutMs=*/150);
    const ByteArray packet = messagePacket(5, kSetVolume);
    ASSERT_EQ(packet, (ByteArray{0xFF, 0xFE, 0x11, 0x00, 0x23, 0x05, 0x00, 0x00, 0x01, 0x00, 0x01,
                                 0x09, 0x00, 0xCC, 0x32, 0xA1, 0x55}));
    struct Case {
        const char* what;
        ByteArray answer;  // empty: the host stays silent
        WriteDataResponse expected;
        std::string error;  // the ERROR line that says why it failed, if it did
    };
    const Case cases[] = {
        {"ack", HostLinkRspFrame::create(9, AckTypeAck), WriteDataOk, ""},
        {"nack", HostLinkRspFrame::create(9, AckTypeNack), WriteDataNack, ""},
        {"ack-nack", HostLinkRspFrame::create(9, AckTypeAckNack), WriteDataRefused, ""},
        {"none", HostLinkRspFrame::create(9, AckTypeNone), WriteDataFailed, ""},
        // (only response frames reach the waiting writer: a message is delivered instead)
        {"a message instead", messagePacket(7, kSetVolume), WriteDataFailed,
         "Empty response from host"},
        {"silence", {}, WriteDataFailed, "Empty response from host"},
    };
    for (const Case& c : cases) {
        log->clear();
        WriteDataResponse result = WriteDataOk;
        const auto begin = Clock::now();
        std::thread writer([&] { result = layer->writeData(packet); });
        EXPECT_EQ(peerReads(packet.size()), packet) << c.what;
        if (!c.answer.empty()) peerWrites(c.answer);
        writer.join();
        EXPECT_EQ(result, c.expected) << c.what;
        if (!c.error.empty()) {
            EXPECT_TRUE(contains(log->messages(log4cplus::ERROR_LOG_LEVEL), c.error)) << c.what;
        }
        if (c.answer.empty()) {
            EXPECT_GE(Clock::now() - begin, milliseconds(150)) << "gave up before AckTimeoutMs";
            EXPECT_TRUE(contains(log->messages(log4cplus::ERROR_LOG_LEVEL),
                                 "Error uart bus master recv (ack)"));
        }
        // A message that came as the answer is answered and delivered like any other.
        if (c.answer.size() > 8) peerReads(8);
    }
    EXPECT_EQ(layer->writeData({}), WriteDataOk);  // nothing to send
}

// Packets are cut out of the stream however the bytes arrive: behind garbage, two in one
// read, split over several, one and a half at a time. Each is answered with a response
// frame (frame ids from the layer's own counter), then delivered, in order.
TEST_F(UartLayerOnPty, StreamIsCutIntoPacketsHoweverItArrives) {
    start();
    std::vector<ByteArray> packets;
    for (unsigned char id = 0; id < 5; ++id)
        packets.push_back(messagePacket(id, ByteArray{0x04, 0x00, 0x01, 0x09, 0x00, 0xCC, id}));
    peerWrites(ByteArray{0x00, 0x11} + packets[0] + packets[1]);
    for (std::size_t at = 0; at < packets[2].size(); at += 6) {
        peerWrites(
            ByteArray(packets[2].begin() + static_cast<long>(at),
                      packets[2].begin() + static_cast<long>(std::min(at + 6, packets[2].size()))));
        std::this_thread::sleep_for(milliseconds(5));
    }
    const ByteArray oneAndAHalf =
        packets[3] + ByteArray(packets[4].begin(), packets[4].begin() + 9);
    peerWrites(oneAndAHalf);
    EXPECT_EQ(delivered(4).size(), 4u) << "the whole packet in a read goes on at once";
    peerWrites(ByteArray(packets[4].begin() + 9, packets[4].end()));

    EXPECT_EQ(delivered(5), packets);
    ByteArray acks;
    for (unsigned char id = 0; id < 5; ++id) acks = acks + HostLinkRspFrame::create(id, AckTypeAck);
    EXPECT_EQ(peerReads(acks.size()), acks);
    EXPECT_EQ(log->messages(log4cplus::WARN_LOG_LEVEL),
              std::vector<std::string>{"Removing 2bytes from start after SOP found"});
    EXPECT_EQ(layer->nextFrameId(), 5);  // the acks took 0-4
}

// Bytes without a start marker are dropped, except a last FF: the next read may bring the
// FE that makes it a marker.
TEST_F(UartLayerOnPty, BytesWithoutAStartMarkerAreDropped) {
    start();
    peerWrites({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF});
    const ByteArray packet = messagePacket(1, kSetVolume);
    const auto end = Clock::now() + milliseconds(3000);
    while (log->messages(log4cplus::WARN_LOG_LEVEL).empty() && Clock::now() < end)
        std::this_thread::sleep_for(milliseconds(2));
    EXPECT_EQ(log->messages(log4cplus::WARN_LOG_LEVEL),
              std::vector<std::string>{"Received data without packet start"});
    peerWrites(ByteArray(packet.begin() + 1, packet.end()));
    EXPECT_EQ(delivered(1), std::vector<ByteArray>{packet});
}

// A length field below the header size cannot describe a packet: its bytes are answered
// with a NACK and dropped, and the reader finds the next packet, also for a length of 0
// (which would otherwise cut nothing and hold the reader on the same bytes for ever).
TEST_F(UartLayerOnPty, BadLengthFieldsNeitherStallNorLoopTheReader) {
    start();
    const ByteArray good = messagePacket(3, kSetVolume);
    std::vector<ByteArray> expected;
    for (unsigned char length = 0; length < 8; ++length) {
        log->clear();
        peerWrites(ByteArray{0xFF, 0xFE, length, 0x00, 0x23, 0x01, 0x00, 0x00} + good);
        expected.push_back(good);
        EXPECT_EQ(delivered(expected.size()).size(), expected.size()) << "length " << int(length);
        const ByteArray answers = peerReads(16);
        ASSERT_EQ(answers.size(), 16u) << "length " << int(length);
        bool ok = false;
        EXPECT_EQ(HostLinkRspFrame::parse(ByteArray(answers.begin(), answers.begin() + 8), &ok),
                  AckTypeNack);
        EXPECT_EQ(HostLinkRspFrame::parse(ByteArray(answers.begin() + 8, answers.end()), &ok),
                  AckTypeAck);
        EXPECT_TRUE(
            contains(log->messages(log4cplus::ERROR_LOG_LEVEL), "Invalid message received"));
    }

    // A length longer than what follows is waited for; the packets after it are taken
    // into it until it is full, and the reader goes on from there.
    peerWrites({0xFF, 0xFE, 40, 0x00, 0x20, 0x01, 0x00, 0x00, 0xAA, 0xBB});
    std::this_thread::sleep_for(milliseconds(20));
    const ByteArray last = messagePacket(4, kSetVolume);
    peerWrites(good + good + last);
    expected.push_back(last);
    const std::vector<ByteArray> got = delivered(expected.size());
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), last);
}

// The checksum is not tested: such a packet is answered positively and delivered.
TEST_F(UartLayerOnPty, BadChecksumIsAcknowledgedAndDelivered) {
    start();
    ByteArray packet = messagePacket(2, kSetVolume);
    packet.back() ^= 0xFF;
    peerWrites(packet);
    EXPECT_EQ(delivered(1), std::vector<ByteArray>{packet});
    bool ok = false;
    EXPECT_EQ(HostLinkRspFrame::parse(peerReads(8), &ok), AckTypeAck);
}

TEST_F(UartLayerOnPty, ResetAndInterruptFramesAreRefused) {
    start();
    peerWrites(HostLinkRstFrame::create(1) + HostLinkIrqFrame::create(2, 100));
    const ByteArray answers = peerReads(16);
    ASSERT_EQ(answers.size(), 16u);
    bool ok = false;
    EXPECT_EQ(HostLinkRspFrame::parse(ByteArray(answers.begin(), answers.begin() + 8), &ok),
              AckTypeNack);
    EXPECT_EQ(HostLinkRspFrame::parse(ByteArray(answers.begin() + 8, answers.end()), &ok),
              AckTypeNack);
    const auto errors = log->messages(log4cplus::ERROR_LOG_LEVEL);
    EXPECT_TRUE(contains(errors, "Unsupported incoming message: 1"));
    EXPECT_TRUE(contains(errors, "Unsupported incoming message: 2"));
    EXPECT_TRUE(delivered(0).empty());
}

// A response frame that nobody waits for (one that came after its writer gave up) answers
// no later write: a packet whose own answer does not come is not reported as delivered.
TEST_F(UartLayerOnPty, AResponseNobodyWaitedForAnswersNoLaterWrite) {
    start(/*ackTimeoutMs=*/100);
    const ByteArray first = messagePacket(1, kSetVolume);
    EXPECT_EQ(layer->writeData(first), WriteDataFailed);  // the host is silent ...
    EXPECT_EQ(peerReads(first.size()), first);
    peerWrites(HostLinkRspFrame::create(1, AckTypeAck));  // ... and answers too late
    const auto end = Clock::now() + milliseconds(3000);
    while (!contains(log->messages(log4cplus::TRACE_LOG_LEVEL), "Received full packet") &&
           Clock::now() < end)
        std::this_thread::sleep_for(milliseconds(2));
    EXPECT_EQ(layer->writeData(messagePacket(2, kSetVolume)), WriteDataFailed);
}

// A transport is its layer's observer only while it lives: transports made and destroyed
// while the layer keeps receiving are never called once gone (ASan and ThreadSanitizer
// watch this), and the layer goes on delivering to its other observers.
TEST_F(UartLayerOnPty, TransportsComeAndGoWhileTheLayerReceives) {
    start(/*ackTimeoutMs=*/200);
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        for (unsigned id = 0; !stop; ++id) {
            const ByteArray packet = messagePacket(static_cast<unsigned char>(id), kSetVolume);
            if (::write(master, packet.data(), packet.size()) !=
                static_cast<ssize_t>(packet.size()))
                return;
            pollfd fd = {master, POLLIN, 0};
            unsigned char acks[512];
            while (::poll(&fd, 1, 0) > 0 && ::read(master, acks, sizeof acks) > 0) {
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    // (A transport's own observers are added before its layer delivers to it; here the
    // layer runs already, so these transports have none and only reassemble.)
    std::mt19937 random(5);
    for (int round = 0; round < 200; ++round) {
        auto transport = std::make_unique<HostLinkTransportLayer>(layer.get());
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        transport.reset();
    }
    const std::size_t before = delivered(0).size();
    std::this_thread::sleep_for(milliseconds(20));
    stop = true;
    peer.join();
    EXPECT_GT(before, 100u) << "the layer hardly received while transports came and went";
    EXPECT_GT(delivered(before + 1).size(), before) << "the layer stopped delivering";
}

// When the peer goes away the reader stops for good, and a writer waiting at that moment
// wakes at once with no answer instead of waiting out its time.
TEST_F(UartLayerOnPty, PeerHangingUpStopsTheReaderAndWakesTheWriter) {
    start(/*ackTimeoutMs=*/10000);
    const ByteArray packet = messagePacket(1, kSetVolume);
    WriteDataResponse result = WriteDataOk;
    Clock::time_point answered;
    std::thread writer([&] {
        result = layer->writeData(packet);
        answered = Clock::now();
    });
    ASSERT_EQ(peerReads(packet.size()), packet);
    const auto hangUp = Clock::now();
    ::close(master);
    master = -1;
    writer.join();
    EXPECT_EQ(result, WriteDataFailed);
    EXPECT_LT(answered - hangUp, milliseconds(2000));
    EXPECT_TRUE(contains(log->messages(log4cplus::INFO_LOG_LEVEL), "Stopping reading thread"));
}

TEST_F(UartLayerOnPty, UnusableLayersSayWhyAndFail) {
    struct Case {
        const char* what;
        std::function<void(Properties&)> change;
        std::string error;
    };
    const Case cases[] = {
        {"no path",
         [](Properties& p) {
             p = Properties();
             p.setInt(UartParam, 115200);
             p.setInt(AckTimeoutMs, 1);
         },
         "Some of UART attributes not defined"},
        {"no speed",
         [](Properties& p) {
             p = Properties();
             p.setString(DevicePath, "/dev/null");
             p.setInt(AckTimeoutMs, 1);
         },
         "Some of UART attributes not defined"},
        {"no time-out",
         [](Properties& p) {
             p = Properties();
             p.setString(DevicePath, "/dev/null");
             p.setInt(UartParam, 9600);
         },
         "Some of UART attributes not defined"},
        {"no such device", [](Properties& p) { p.setString(DevicePath, "/nonexistent/tty"); },
         "Failed to initialize uart"},
        {"not a tty", [](Properties& p) { p.setString(DevicePath, "/dev/null"); },
         "Failed to initialize uart"},
        {"no such parity", [](Properties& p) { p.setString(UartMode, "mark"); },
         "Failed to initialize uart"},
    };
    for (const Case& c : cases) {
        log->clear();
        Properties p = properties(50);
        c.change(p);
        UartPhysicalLayer unusable(p);
        EXPECT_FALSE(unusable.init()) << c.what;
        EXPECT_FALSE(unusable.uartOk()) << c.what;
        EXPECT_EQ(log->messages(log4cplus::ERROR_LOG_LEVEL), std::vector<std::string>{c.error})
            << c.what;
    }
    // "EVEN" is lower-cased before the device sees it.
    Properties upper = properties(50);
    upper.setString(UartMode, "EVEN");
    EXPECT_TRUE(UartPhysicalLayer(upper).init());

    log->clear();
    UartPhysicalLayer never(properties(50));
    EXPECT_EQ(never.writeData(messagePacket(1, kSetVolume)), WriteDataFailed);
    EXPECT_FALSE(never.sendAckPacket(AckTypeAck));
    EXPECT_EQ(log->messages(log4cplus::ERROR_LOG_LEVEL),
              (std::vector<std::string>{
                  "Writing packet failed because the uart initialisation failed!",
                  "Error uart bus master recv (ack)",
                  "sending of Ack packet failed because the uart initialisation failed!"}));
    for (int i = 0; i < 256; ++i) never.nextFrameId();
    EXPECT_EQ(never.nextFrameId(), 0);  // wraps after 255
}

// Destroying the layer is safe wherever its reader is: blocked in a read, about to start
// one, or running an observer. AddressSanitizer sees any use of the freed device.
TEST_F(UartLayerOnPty, DestructionIsSafeWhereverTheReaderIs) {
    const ByteArray packet = messagePacket(1, kSetVolume);
    for (int round = 0; round < 30; ++round) {
        observerDelayMs = round % 3 == 2 ? 20 : 0;
        start();
        if (round % 3 != 0) {  // give the reader something to do
            for (int i = 0; i < 4; ++i) peerWrites(packet);
            delivered(round % 3 == 1 ? 1 : 0, milliseconds(round % 3 == 1 ? 3000 : 0));
        }
        const auto begin = Clock::now();
        layer.reset();
        EXPECT_LT(Clock::now() - begin, milliseconds(2000)) << "round " << round;
        tcflush(master, TCIOFLUSH);
    }
}

}  // namespace
