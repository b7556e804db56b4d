// The transport over a scripted physical layer: answers per packet are given by the test,
// every packet sent is recorded with the time it was sent.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>

#include "DummyPhysicalLayer.h"
#include "HostLinkFrame.h"
#include "HostLinkTransportLayer.h"
#include "LogCapture.h"
#include "dbglog.h"

namespace {

using Clock = std::chrono::steady_clock;

// Seven message bytes; sent whole they make the 17-byte kSinglePacket, so each packet carries ten
// bytes besides its data.
const ByteArray kMessage = {0x01, 0x00, 0x01, 0x09, 0x00, 0xCC, 0x32};
// The packet expected for kMessage as frame 5, the first id ScriptedLayer hands out, when the
// maximum packet size leaves room for the whole message.
const ByteArray kSinglePacket = {0xFF, 0xFE, 0x11, 0x00, 0x23, 0x05, 0x00, 0x00, 0x01,
                                 0x00, 0x01, 0x09, 0x00, 0xCC, 0x32, 0xA1, 0x55};

// nextFrameId counts up from frameCounter. writeData records each packet and the time it was
// written, then returns the next scripted answer. deliver pushes a packet to the observers as if
// it had been received.
class ScriptedLayer : public HostLinkPhysicalLayer {
public:
    // The base takes its properties at construction, so they are built by a lambda called in
    // place; only MaxPacketSize is set, 65535 unless a test asks for less.
    explicit ScriptedLayer(int maxPacketSize = 65535)
        : HostLinkPhysicalLayer([&] {
              Properties p;
              p.setInt(MaxPacketSize, maxPacketSize);
              return p;
          }()) {}

    bool init() override {
        ++inits;
        return true;
    }
    void shutdown() override { ++shutdowns; }
    // Post-increment: the id handed out is frameCounter's current value, 5 unless a test resets
    // it.
    int nextFrameId() override { return frameCounter++; }
    WriteDataResponse writeData(const ByteArray& packet) override {
        sent.push_back(packet);
        sentAt.push_back(Clock::now());
        // An exhausted script acknowledges, so tests list answers only up to the last one that
        // matters.
        if (answers.empty()) return WriteDataOk;
        const WriteDataResponse r = answers.front();
        answers.pop_front();
        return r;
    }
    void deliver(const ByteArray& packet) { notifyObservers(packet); }

    // Consumed front first, one answer per writeData call, resends included.
    std::deque<WriteDataResponse> answers;
    std::vector<ByteArray> sent;
    // Parallel to sent: sentAt[i] is when sent[i] was written.
    std::vector<Clock::time_point> sentAt;
    int frameCounter = 5;
    int inits = 0;
    int shutdowns = 0;
};

class TransportTest : public ::testing::Test {
protected:
    // m_layer is declared before m_transport, so the layer exists when the transport takes its
    // address and outlives it on destruction; this observer is the first one registered.
    TransportTest() : m_transport(&m_layer) {
        m_transport.addMessageReceivedObserver([this](ByteArray m) { m_received.push_back(m); });
    }

    // Only the ERROR-level lines of the transport's logger, in the order they were logged.
    std::vector<std::string> errors() { return m_log->messages(log4cplus::ERROR_LOG_LEVEL); }

    LogCapture m_log{"HostLinkTransportLayer"};
    ScriptedLayer m_layer;
    HostLinkTransportLayer m_transport;
    std::vector<ByteArray> m_received;
};

// init reaches the layer once, and each shutdown call reaches it too, the repeated one included.
TEST_F(TransportTest, StartsAndStopsTheLayer) {
    m_transport.initTransportLayer();
    m_transport.shutdown();
    m_transport.shutdown();
    EXPECT_EQ(m_layer.inits, 1);
    EXPECT_EQ(m_layer.shutdowns, 2);
}

TEST_F(TransportTest, SendsTheWorkedExampleAsOneOrTwoPackets) {
    ASSERT_TRUE(m_transport.writeMessage(kMessage, 0));
    // A non-positive maximum, like 0, falls back to the layer's 65535, so this is again one
    // packet, now with id 6.
    ASSERT_TRUE(m_transport.writeMessage(kMessage, -3));
    // Reset so the split frame reuses id 5 and its packets can be compared with fixed bytes.
    m_layer.frameCounter = 5;
    // At 14 bytes a packet holds 4 of the 7 message bytes, so the message goes as a 14-byte packet
    // and a 13-byte last one.
    ASSERT_TRUE(m_transport.writeMessage(kMessage, 14));
    ASSERT_EQ(m_layer.sent.size(), 4u);
    EXPECT_EQ(m_layer.sent[0], kSinglePacket);
    EXPECT_EQ(m_layer.sent[1][5], 6);  // next frame id
    EXPECT_EQ(m_layer.sent[2], (ByteArray{0xFF, 0xFE, 0x0E, 0x00, 0x03, 0x05, 0x00, 0x00, 0x01,
                                          0x00, 0x01, 0x09, 0xA1, 0x55}));
    EXPECT_EQ(m_layer.sent[3], (ByteArray{0xFF, 0xFE, 0x0D, 0x00, 0x23, 0x05, 0x01, 0x00, 0x00,
                                          0xCC, 0x32, 0xA1, 0x55}));
    EXPECT_TRUE(errors().empty());
}

TEST_F(TransportTest, EmptyMessageSendsNothingButTakesAFrameId) {
    EXPECT_TRUE(m_transport.writeMessage({}, 0));
    EXPECT_TRUE(m_layer.sent.empty());
    // Id 5 is used up even though no packet carries it.
    EXPECT_EQ(m_layer.frameCounter, 6);
}

TEST_F(TransportTest, UseTheLayersMaximumWhenNoneIsGiven) {
    // With no maximum given, the layer's 14 applies, so the 7 bytes need two packets.
    ScriptedLayer small(14);
    HostLinkTransportLayer transport(&small);
    EXPECT_TRUE(transport.writeMessage(kMessage, 0));
    EXPECT_EQ(small.sent.size(), 2u);
}

TEST_F(TransportTest, MessagesThatCannotBeFramedAreRefusedWithoutSendingAnything) {
    const struct {
        std::size_t size;
        int maxPacketSize;
    } cases[] = {{7, 10}, {7, 5}, {1025, 14}};
    for (const auto& c : cases) {
        m_log->clear();
        const HostLinkSendResult result =
            m_transport.sendMessage(ByteArray(c.size, 1), c.maxPacketSize);
        EXPECT_EQ(result.outcome, HostLinkSendResult::NotFramed);
        // attempts stays 0 because the layer is never written.
        EXPECT_EQ(result.attempts, 0);
        EXPECT_TRUE(m_layer.sent.empty());
        EXPECT_EQ(errors(),
                  (std::vector<std::string>{
                      "Unable to frame a message of " + std::to_string(c.size) +
                      " bytes with maximum packet size " + std::to_string(c.maxPacketSize)}));
    }
    EXPECT_TRUE(m_transport.writeMessage(ByteArray(1024, 1), 14));  // 256 packets still fit
    EXPECT_EQ(m_layer.sent.size(), 256u);
}

// One scripted run of sendMessage with a 14-byte maximum, so kMessage goes as two packets; sends
// is how many packets the layer should see in all.
struct RetryCase {
    const char* name;
    std::vector<WriteDataResponse> answers;
    HostLinkSendResult::Outcome outcome;
    int attempts;  // at the packet that ended the message
    std::size_t sends;
    std::vector<std::string> errors;
};
// Names the case in gtest output instead of printing its fields.
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class TransportRetry : public TransportTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(TransportRetry, NackIsRetriedAfterAPauseOtherFailuresEndTheMessage) {
    const RetryCase& c = GetParam();
    m_layer.answers.assign(c.answers.begin(), c.answers.end());
    const HostLinkSendResult result = m_transport.sendMessage(kMessage, 14);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.attempts, c.attempts);
    // (a write beyond the script is acknowledged)
    EXPECT_EQ(result.answer, c.sends > c.answers.size() ? WriteDataOk : c.answers.back());
    // ok() is true exactly when the outcome is Acknowledged.
    EXPECT_EQ(result.ok(), c.outcome == HostLinkSendResult::Acknowledged);
    EXPECT_EQ(m_layer.sent.size(), c.sends);
    EXPECT_EQ(errors(), c.errors);
    // Each resend of a refused packet follows a pause of at least 10 ms.
    for (std::size_t i = 1; i < m_layer.sent.size(); ++i) {
        // Only a resend repeats the previous packet byte for byte, since the two packets of
        // kMessage differ, so other neighbours are skipped.
        if (m_layer.sent[i] != m_layer.sent[i - 1]) continue;
        EXPECT_GE(m_layer.sentAt[i] - m_layer.sentAt[i - 1], std::chrono::milliseconds(10));
    }
}

// fourNacks shows the limit: four writes of the first packet, then Refused with attempts 4.
// threeNacksThenAck spends four writes there and one on the second packet, five in all. A refused
// or failed answer ends the message at once, and an answer outside the enum counts as success.
INSTANTIATE_TEST_SUITE_P(
    Answers, TransportRetry,
    ::testing::Values(
        // (the second packet is acknowledged by the layer's default answer)
        RetryCase{"threeNacksThenAck",
                  {WriteDataNack, WriteDataNack, WriteDataNack, WriteDataOk},
                  HostLinkSendResult::Acknowledged,
                  1,
                  5,
                  {}},
        RetryCase{"fourNacks",
                  {WriteDataNack, WriteDataNack, WriteDataNack, WriteDataNack},
                  HostLinkSendResult::Refused,
                  4,
                  4,
                  {"Unable to write data to the physical layer: rejected after 4 retries"}},
        RetryCase{"nackThenBothBits",
                  {WriteDataNack, WriteDataRefused},
                  HostLinkSendResult::Refused,
                  2,
                  2,
                  {"Unable to write data to the physical layer: 2"}},
        RetryCase{"refused",
                  {WriteDataRefused},
                  HostLinkSendResult::Refused,
                  1,
                  1,
                  {"Unable to write data to the physical layer: 2"}},
        RetryCase{"failedOnSecondPacket",
                  {WriteDataOk, WriteDataFailed},
                  HostLinkSendResult::NoAnswer,
                  1,
                  2,
                  {"Unable to write data to the physical layer: 3"}},
        RetryCase{"unknownAnswerCountsAsDone",
                  {static_cast<WriteDataResponse>(7)},
                  HostLinkSendResult::Acknowledged,
                  1,
                  2,
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The fixture's observer was registered first, so it runs first. Each observer gets its own copy,
// so the second one clearing its argument still leaves 7 bytes for the third.
TEST_F(TransportTest, SingleMessagePacketReachesEveryObserverInOrder) {
    std::vector<std::string> order;
    m_transport.addMessageReceivedObserver([&](ByteArray m) {
        order.push_back("second:" + std::to_string(m.size()));
        m.clear();
    });
    m_transport.addMessageReceivedObserver(
        [&](ByteArray m) { order.push_back("third:" + std::to_string(m.size())); });
    m_layer.deliver(kSinglePacket);
    EXPECT_EQ(m_received, (std::vector<ByteArray>{kMessage}));
    EXPECT_EQ(order, (std::vector<std::string>{"second:7", "third:7"}));
}

TEST_F(TransportTest, InterleavedFramesAreReassembledSeparately) {
    const ByteArray five = {1, 2, 3, 4, 5, 6};
    const ByteArray six = {9, 8, 7, 6, 5};
    // At 14 bytes each message needs two packets, 4 data bytes and then the rest, so alternating
    // the ids keeps both frames open at once.
    const HostLinkMsgFrame f5(five, 5, 14), f6(six, 6, 14);
    for (const auto& p : {f5.serializePacket(0), f6.serializePacket(0), f5.serializePacket(1),
                          f6.serializePacket(1)})
        m_layer.deliver(p);
    // Order of completion decides order of delivery: frame 5's last packet arrives first.
    EXPECT_EQ(m_received, (std::vector<ByteArray>{five, six}));
}

TEST_F(TransportTest, OtherFrameKindsAreIgnored) {
    // Response, interrupt and reset frames and a two-byte fragment are all passed over without
    // disturbing open message frames.
    for (const auto& p : {HostLinkRspFrame::create(5, AckTypeAck), HostLinkIrqFrame::create(5, 64),
                          HostLinkRstFrame::create(5), ByteArray{0xFF, 0xFE}})
        m_layer.deliver(p);
    m_layer.deliver(kSinglePacket);  // frame 5 was not disturbed by the others
    EXPECT_EQ(m_received, (std::vector<ByteArray>{kMessage}));
}

TEST_F(TransportTest, FrameWithoutLastPacketIsDroppedAfter256Packets) {
    // Packet 0 of an 8-byte message at 14 bytes per packet is not the last one, so repeating it
    // keeps frame 9 open.
    const ByteArray notLast = HostLinkMsgFrame(ByteArray(8, 0xAB), 9, 14).serializePacket(0);
    for (int i = 0; i < 256; ++i) m_layer.deliver(notLast);
    EXPECT_TRUE(errors().empty());
    // The 257th packet passes the limit: the frame is dropped with a single error.
    m_layer.deliver(notLast);
    EXPECT_EQ(errors(), (std::vector<std::string>{
                            "Frame id: 9 dropped: more than 256 packets without a last packet"}));
    // The id starts afresh: a complete frame 9 now arrives whole.
    ByteArray single = HostLinkMsgFrame(kMessage, 9, 65535).serializePacket(0);
    m_layer.deliver(single);
    EXPECT_EQ(m_received, (std::vector<ByteArray>{kMessage}));
}

// One flood scenario: each id gets its packets copies of packet 0 in turn, no frame is finished,
// and the first id is the one expected to be dropped.
struct FloodCase {
    const char* name;
    std::vector<int> ids;  // opened in this order, none finished
    std::size_t chunk;     // data bytes per packet
    unsigned int packets;  // packets per frame before the next one opens
    std::string dropReason;
};
void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

// Not derived from TransportTest: each run builds its own layer, transport and quieter log
// capture.
class TransportFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(TransportFlood, OldestUnfinishedFrameIsDroppedAndTheOthersStillComplete) {
    const FloodCase& c = GetParam();
    // ERROR only: dumping megabytes of packets at TRACE would dwarf what is measured.
    LogCapture log("HostLinkTransportLayer", log4cplus::ERROR_LOG_LEVEL);
    ScriptedLayer layer;
    HostLinkTransportLayer transport(&layer);
    std::vector<ByteArray> received;
    transport.addMessageReceivedObserver([&](ByteArray m) { received.push_back(std::move(m)); });

    // Packet 0 of a two-packet frame is a full chunk without FlagLast, packet 1 ends it.
    auto frameOf = [&](int id) {
        // A maximum of chunk + 10 leaves exactly chunk data bytes per packet, so a message of 2 *
        // chunk bytes makes two packets.
        return HostLinkMsgFrame(ByteArray(2 * c.chunk, static_cast<uint8_t>(id)), id,
                                static_cast<int>(c.chunk + 10));
    };
    for (int id : c.ids) {
        const ByteArray notLast = frameOf(id).serializePacket(0);
        for (unsigned int i = 0; i < c.packets; ++i) {
            layer.deliver(notLast);
            // Checked after every packet, not only at the end, so the drop must come before the
            // bound is passed.
            ASSERT_LE(transport.unfinishedBytes(), HostLinkTransportLayer::kMaxUnfinishedBytes);
        }
    }
    EXPECT_EQ(log->messages(log4cplus::ERROR_LOG_LEVEL),
              (std::vector<std::string>{"Dropping unfinished frame " + std::to_string(c.ids[0]) +
                                        ": " + c.dropReason}));

    std::vector<ByteArray> expected;
    for (std::size_t i = 1; i < c.ids.size(); ++i) {
        // Each surviving frame is completed by its last packet; the dropped first id gets none.
        layer.deliver(frameOf(c.ids[i]).serializePacket(1));
        // Each repeated copy of packet 0 is appended, so a frame holds packets copies of the first
        // chunk plus the last one: for largePackets, 256 × 65525 bytes.
        expected.push_back(ByteArray((c.packets + 1) * c.chunk, static_cast<uint8_t>(c.ids[i])));
    }
    EXPECT_TRUE(received == expected);  // not EXPECT_EQ: a failure would print megabytes
    EXPECT_EQ(received.size(), expected.size());
    // Finished and dropped frames leave nothing buffered.
    EXPECT_EQ(transport.unfinishedBytes(), 0u);
}

// largePackets: each frame holds 255 × 65525 = 16,708,875 bytes, two make 33,417,750, under
// 41,943,040, and the third passes it at its 131st packet. manyFrameIds: sixteen ids stay open,
// and opening the seventeenth, 16, drops 20, the first opened and not the lowest id.
INSTANTIATE_TEST_SUITE_P(Peers, TransportFlood,
                         ::testing::Values(
                             // Three frames of 255 packets of 65535 bytes: two fit, the third
                             // pushes out the oldest (9, not the lowest id 4).
                             FloodCase{"largePackets",
                                       {9, 4, 200},
                                       65525,
                                       255,
                                       "unfinished frames would hold more than 41943040 bytes"},
                             FloodCase{"manyFrameIds",
                                       {20, 3, 7, 1, 2, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                                       4,
                                       1,
                                       "more than 16 frames would be unfinished"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransportTest, LogsPacketsAndFramesAtTheirLevels) {
    // One 17-byte single packet yields four TRACE lines in this order, then a single DEBUG line
    // for the finished frame.
    m_layer.deliver(kSinglePacket);
    const auto traces = m_log->messages(log4cplus::TRACE_LOG_LEVEL);
    ASSERT_GE(traces.size(), 4u);
    EXPECT_EQ(traces[0], "Enter " +
                             dbglog_scopedFunction(
                                 "void HostLinkTransportLayer::on_data_received(const ByteArray&)",
                                 "HostLinkTransportLayer") +
                             ": Data size: 17");
    // rfind at position 0 tests a prefix; the packet dump after the newline is not compared.
    EXPECT_EQ(traces[1].rfind("Packet received: \n", 0), 0u);
    EXPECT_EQ(traces[2], "Incoming frame id: 5");
    EXPECT_EQ(traces[3], "Frame id: 5 is complete");
    const auto debug = m_log->messages(log4cplus::DEBUG_LOG_LEVEL);
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].rfind("Frame received: ", 0), 0u);
    // The first record's file is the transport's own source, so these lines come from its logging
    // calls.
    EXPECT_EQ(m_log->records()[0].file, "src/lib/hostlink/HostLinkTransportLayer.cpp");
}

TEST(TransportOverDummy, EveryNonEmptyMessageFailsAtOnce) {
    LogCapture log("HostLinkTransportLayer");
    DummyPhysicalLayer layer{HostLinkPhysicalLayer::Properties()};
    HostLinkTransportLayer transport(&layer);
    // The empty message writes nothing, so it succeeds whatever the layer answers; kMessage fails
    // on its first packet with a single error line.
    EXPECT_TRUE(transport.writeMessage({}, 0));
    EXPECT_FALSE(transport.writeMessage(kMessage, 0));
    EXPECT_EQ(log->messages(log4cplus::ERROR_LOG_LEVEL),
              (std::vector<std::string>{"Unable to write data to the physical layer: 2"}));
}

}  // namespace
