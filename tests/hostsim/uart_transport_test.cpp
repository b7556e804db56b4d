// End to end: a HostLinkTransportLayer over a UartPhysicalLayer on one side of a
// pseudo-terminal, the host-processor simulator (a separate process) on the other. Whole
// messages go out and come back as a user of the library sends and receives them, while
// the simulator misbehaves as told.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "Hex.h"
#include "HostLinkMessage.h"
#include "HostLinkTransportLayer.h"
#include "HostSimProcess.h"
#include "LogCapture.h"
#include "UartPhysicalLayer.h"

namespace {

using toolcli::toHex;

ByteArray setState(unsigned short state, const std::string& text) {
    return HostLinkValueMessage(SetStateMessage).addValueString(state, text).serialize();
}

ByteArray getState(unsigned short state) {
    return HostLinkUInt16Message(GetStateMessage).addValue(state).serialize();
}

class UartToHostSim : public ::testing::Test {
protected:
    LogCapture log{"HostLinkPhysicalLayer", log4cplus::WARN_LOG_LEVEL};
    std::unique_ptr<HostSimProcess> sim;
    std::unique_ptr<UartPhysicalLayer> layer;
    std::unique_ptr<HostLinkTransportLayer> transport;

    void start(const std::vector<std::string>& simOptions = {}, int maxPacketSize = 0,
               int ackTimeoutMs = 1000) {
        sim = std::make_unique<HostSimProcess>(simOptions);
        ASSERT_TRUE(sim->started());
        sim->releaseDevice();
        HostLinkPhysicalLayer::Properties p;
        p.setString(DevicePath, sim->slavePath());
        p.setInt(UartParam, 115200);
        p.setInt(AckTimeoutMs, ackTimeoutMs);
        if (maxPacketSize > 0) p.setInt(MaxPacketSize, maxPacketSize);
        layer = std::make_unique<UartPhysicalLayer>(p);
        transport = std::make_unique<HostLinkTransportLayer>(layer.get());
        transport->addMessageReceivedObserver([this](ByteArray message) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received.push_back(std::move(message));
            m_receivedChanged.notify_all();
        });
        transport->initTransportLayer();
        ASSERT_TRUE(layer->uartOk());
    }

    void TearDown() override {
        layer.reset();  // stops delivering before the transport goes
        transport.reset();
        sim.reset();
    }

    bool send(const ByteArray& message) {
        return transport->writeMessage(message, layer->getMaxPacketSize());
    }

    // The next message the host sent, or an empty one after a time-out.
    ByteArray nextReceived(Millis limit = Millis(3000)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_receivedChanged.wait_for(lock, limit, [&] { return !m_received.empty(); }))
            return {};
        ByteArray message = std::move(m_received.front());
        m_received.erase(m_received.begin());
        return message;
    }

    // Ends the simulator and reads the rest of what it printed, so its lines can be counted.
    void stopSim() {
        sim->command("quit");
        EXPECT_EQ(sim->waitExit(Millis(5000)), 0);
        sim->waitLine("\x01", Millis(2000));
    }

    void simCommand(const std::string& line) {
        sim->command(line);
        ASSERT_EQ(sim->waitLine("ok"), "ok") << line;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_receivedChanged;
    std::vector<ByteArray> m_received;
};

TEST_F(UartToHostSim, SetThenGetRoundTrip) {
    start();
    ASSERT_TRUE(send(HostLinkValueMessage(SetStateMessage).addValueUint8(9, 50).serialize()));
    EXPECT_EQ(nextReceived(),
              HostLinkValueMessage(SetStateResponseMessage).addValueUint8(9, 50).serialize());
    ASSERT_TRUE(send(getState(9)));
    EXPECT_EQ(nextReceived(),
              HostLinkValueMessage(GetStateResponseMessage).addValueUint8(9, 50).serialize());
    EXPECT_TRUE(log->records().empty()) << log->records().front().message;
}

// At a small packet size a message travels as many packets, both ways.
TEST_F(UartToHostSim, MultiPacketMessagesBothWays) {
    start({"--max-packet-size", "24"}, /*maxPacketSize=*/24);
    std::string text;
    for (int i = 0; i < 200; ++i) text += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(send(setState(1, text)));
    EXPECT_EQ(nextReceived(),
              HostLinkValueMessage(SetStateResponseMessage).addValueString(1, text).serialize());
    ASSERT_TRUE(send(getState(1)));
    EXPECT_EQ(nextReceived(),
              HostLinkValueMessage(GetStateResponseMessage).addValueString(1, text).serialize());
    stopSim();
    EXPECT_GT(sim->countLines("rx "), 20);
}

TEST_F(UartToHostSim, RefusalsRetriesAndSilence) {
    struct Case {
        const char* command;
        bool delivered;
        int attempts;  // packets the host saw
    };
    const Case cases[] = {
        {"nack 2", true, 3},        // NACK, NACK, ACK: the transport retries
        {"nack 4", false, 4},       // four attempts in all
        {"ack-nack on", false, 1},  // refused: no retry
    };
    for (const Case& c : cases) {
        start();
        simCommand(c.command);
        EXPECT_EQ(send(getState(9)), c.delivered) << c.command;
        stopSim();
        int messagePackets = 0;  // "rx ff fe LL LL 23 ...": the control byte of a message packet
        for (const std::string& line : sim->lines())
            messagePackets += line.compare(0, 3, "rx ") == 0 && line.compare(15, 2, "23") == 0;
        EXPECT_EQ(messagePackets, c.attempts) << c.command;
        TearDown();
    }

    log->clear();
    start({"--silent"}, 0, /*ackTimeoutMs=*/150);
    const auto begin = SteadyClock::now();
    EXPECT_FALSE(send(getState(9)));
    EXPECT_GE(SteadyClock::now() - begin, Millis(150));
    EXPECT_EQ(
        log->messages(log4cplus::ERROR_LOG_LEVEL),
        (std::vector<std::string>{"Empty response from host", "Error uart bus master recv (ack)"}));
}

// A host whose bytes come late, in pieces, behind garbage or damaged still gets through,
// and the reader says what it dropped.
TEST_F(UartToHostSim, MisbehavingHostStillGetsThrough) {
    start();
    simCommand("garbage 5");
    simCommand("split 3 2");
    ASSERT_TRUE(send(getState(9)));
    EXPECT_EQ(nextReceived(),
              HostLinkValueMessage(GetStateResponseMessage).addValueNil(9).serialize());
    EXPECT_EQ(log->messages(log4cplus::WARN_LOG_LEVEL).front(),
              "Removing 5bytes from start after SOP found");
    simCommand("garbage 0");
    simCommand("split 0 0");

    log->clear();
    for (const int length : {0, 3, 7}) {
        sim->command("bad-length " + std::to_string(length));
        ASSERT_EQ(sim->waitLine("ok"), "ok");
    }
    const ByteArray changed =
        HostLinkValueMessage(StateChangedMessage).addValueUint8(9, 1).serialize();
    sim->command("send " + toHex(changed));
    EXPECT_EQ(sim->waitLine("sent "), "sent ok");
    EXPECT_EQ(nextReceived(), changed);
    EXPECT_EQ(log->messages(log4cplus::ERROR_LOG_LEVEL),
              (std::vector<std::string>(3, "Invalid message received")));

    // A bad checksum is not tested: the message is acknowledged and delivered.
    sim->command("bad-checksum " + toHex(changed));
    EXPECT_EQ(sim->waitLine("sent "), "sent ok");
    EXPECT_EQ(nextReceived(), changed);
}

// The host goes away: the reader stops, and writes fail instead of hanging.
TEST_F(UartToHostSim, HostGoingAwayStopsTheReader) {
    LogCapture info{"HostLinkPhysicalLayer", log4cplus::INFO_LOG_LEVEL};
    start({}, 0, /*ackTimeoutMs=*/200);
    sim->command("quit");
    EXPECT_EQ(sim->waitExit(Millis(5000)), 0);
    const auto end = SteadyClock::now() + Millis(3000);
    auto stopped = [&] {
        const auto lines = info->messages(log4cplus::INFO_LOG_LEVEL);
        return std::find(lines.begin(), lines.end(), "Stopping reading thread") != lines.end();
    };
    while (!stopped() && SteadyClock::now() < end) std::this_thread::sleep_for(Millis(5));
    EXPECT_TRUE(stopped());
    EXPECT_FALSE(send(getState(9)));
}

}  // namespace
