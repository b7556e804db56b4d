// Message frames (cutting and reassembly) and the single-packet frame kinds.
#include <gtest/gtest.h>

#include <string>

#include "HostLinkFrame.h"
#include "HostLinkPacket.h"
#include "hostlink_frame.h"

// Defined in c_interface_test.c, which is compiled as C, so the name must not be mangled.
extern "C" int hostlinkCInterfaceRoundTrip(void);

namespace {

// The message holds item 9 = 50 as uint8 (encoding CC). message_test builds the same bytes as
// setStateUint8.
const ByteArray kMessage = {0x01, 0x00, 0x01, 0x09, 0x00, 0xCC, 0x32};
// The packet is 17 bytes: FF FE, length 11 00, flags 23 (message with last), frame 5, packet 0, a
// zero byte, the 7 message bytes and 2 trailing bytes. 8+7+2 = 17.
const ByteArray kSinglePacket = {0xFF, 0xFE, 0x11, 0x00, 0x23, 0x05, 0x00, 0x00, 0x01,
                                 0x00, 0x01, 0x09, 0x00, 0xCC, 0x32, 0xA1, 0x55};
// At a maximum of 14, each packet has 14-8-2 = 4 data bytes. This first packet carries 01 00 01 09
// under flags 03, without last.
const ByteArray kFirstOfTwo = {0xFF, 0xFE, 0x0E, 0x00, 0x03, 0x05, 0x00,
                               0x00, 0x01, 0x00, 0x01, 0x09, 0xA1, 0x55};
// The remaining 3 bytes go in packet 1 with flags 23. Its length is 8+3+2 = 13 (0D).
const ByteArray kSecondOfTwo = {0xFF, 0xFE, 0x0D, 0x00, 0x23, 0x05, 0x01,
                                0x00, 0x00, 0xCC, 0x32, 0xA1, 0x55};

// The bytes count 0, 1, 2 and so on, wrapping to 0 after 255 through the cast.
ByteArray iota(std::size_t n) {
    ByteArray out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i);
    return out;
}

// Indices run from 0 below packetCount, so the returned vector is the whole frame in packet order.
std::vector<ByteArray> allPackets(const HostLinkMsgFrame& frame) {
    std::vector<ByteArray> packets;
    for (unsigned i = 0; i < frame.packetCount(); ++i) packets.push_back(frame.serializePacket(i));
    return packets;
}

TEST(MsgFrame, WorkedExampleAsOneAndAsTwoPackets) {
    HostLinkMsgFrame whole(kMessage, 5, 65535);
    ASSERT_EQ(whole.packetCount(), 1u);
    EXPECT_EQ(whole.serializePacket(0), kSinglePacket);

    // 7 message bytes at 4 per packet give 2 packets.
    HostLinkMsgFrame split(kMessage, 5, 14);
    ASSERT_EQ(split.packetCount(), 2u);
    EXPECT_EQ(split.serializePacket(0), kFirstOfTwo);
    EXPECT_EQ(split.serializePacket(1), kSecondOfTwo);
    // An index past the last packet gives an empty array, not an error.
    EXPECT_TRUE(split.serializePacket(2).empty());
}

TEST(MsgFrame, NonPositiveMaximumMeans65535) {
    // A maximum of 0 or -5 must give exactly the packet built with 65535.
    for (int max : {0, -5}) {
        HostLinkMsgFrame frame(kMessage, 5, max);
        EXPECT_EQ(frame.packetCount(), 1u);
        EXPECT_EQ(frame.serializePacket(0), kSinglePacket) << "max " << max;
    }
}

TEST(MsgFrame, PacketCountsAndLastFlagPlacement) {
    // Maximum 14 gives 4 data bytes per packet.
    const struct {
        std::size_t length;
        unsigned packets;
    } cases[] = {{0, 0}, {1, 1}, {4, 1}, {5, 2}, {8, 2}, {9, 3}, {1024, 256}};
    for (const auto& c : cases) {
        const ByteArray message = iota(c.length);
        HostLinkMsgFrame frame(message, 9, 14);
        ASSERT_EQ(frame.packetCount(), c.packets) << "length " << c.length;
        ByteArray joined;
        const auto packets = allPackets(frame);
        for (unsigned i = 0; i < packets.size(); ++i) {
            const ByteArray& p = packets[i];
            ASSERT_TRUE(HostLinkPacket::verify(p));
            // Only the last packet carries the last flag: 0x23 against 0x03.
            EXPECT_EQ(p[4], i + 1 == packets.size() ? 0x23 : 0x03) << "packet " << i;
            EXPECT_EQ(p[5], 9);
            EXPECT_EQ(p[6], static_cast<uint8_t>(i));
            // Data lies between the 8-byte header and the 2 trailing bytes, so joining it must
            // give back the message.
            joined.insert(joined.end(), p.begin() + 8, p.end() - 2);
        }
        EXPECT_EQ(joined, message);
    }
}

TEST(MsgFrame, RefusesMessagesThatCannotBeFramed) {
    // No room for data at maximum packet sizes 1..10; more than 256 packets cannot be
    // numbered.  Either way nothing goes on the wire.
    for (int max : {1, 9, 10}) {
        // A maximum of 10 is taken up by header and trailer. 11 leaves 1 byte per packet, which is
        // why 100 bytes at 11 give 100 packets below.
        HostLinkMsgFrame frame(kMessage, 1, max);
        EXPECT_EQ(frame.packetCount(), 0u) << "max " << max;
        EXPECT_TRUE(frame.serializePacket(0).empty()) << "max " << max;
    }
    // 1025 bytes at 4 per packet would need 257 packets.
    HostLinkMsgFrame tooLong(iota(1025), 1, 14);
    EXPECT_EQ(tooLong.packetCount(), 0u);
    EXPECT_TRUE(tooLong.serializePacket(0).empty());
    EXPECT_EQ(hostLinkFramePacketCount(256 * 4 + 1, 14), 0u);
    EXPECT_EQ(hostLinkFramePacketCount(256 * 4, 14), 256u);
    EXPECT_EQ(hostLinkFramePacketCount(100, 11), 100u);
}

TEST(MsgFrame, LargePacketsGrowTheSerializationBuffer) {
    const ByteArray message = iota(3000);
    // 990 data bytes per packet: 3 × 990 = 2970, and the last 30 bytes make a fourth packet.
    HostLinkMsgFrame frame(message, 2, 1000);
    ASSERT_EQ(frame.packetCount(), 4u);
    EXPECT_EQ(frame.serializePacket(0).size(), 1000u);
    // 3000 - 2970 = 30 data bytes plus 10 header and trailer bytes make 40.
    EXPECT_EQ(frame.serializePacket(3).size(), 3000u - 3 * 990 + 10);
}

// Packet ids are one byte: index 256 of a 256-packet frame, or -1, is no packet, not a
// packet 0 or 255 again.
TEST(MsgFrame, IndicesOutsideTheFrameGiveNoPacket) {
    // 1024 bytes at 4 per packet use packet ids 0 through 255.
    HostLinkMsgFrame frame(iota(1024), 4, 14);
    ASSERT_EQ(frame.packetCount(), 256u);
    EXPECT_FALSE(frame.serializePacket(255).empty());
    for (int index : {-1, 256, 511, -256})
        EXPECT_TRUE(frame.serializePacket(index).empty()) << index;
}

TEST(FlatMsgSerialize, ReportsShortfallAfterSettingTheLength) {
    uint8_t buffer[16];
    uint16_t length = 0;
    // The packet needs 17 bytes and the buffer has 16, so the call returns the shortfall, 1. It
    // still sets length to 17, so a caller can size a buffer from it.
    EXPECT_EQ(hostLinkFrameMsgSerialize(buffer, sizeof buffer, &length, 5, kMessage.data(), 7,
                                        65535, 0, 0),
              1);
    EXPECT_EQ(length, 17);

    uint8_t big[32];
    ASSERT_EQ(
        hostLinkFrameMsgSerialize(big, sizeof big, &length, 5, kMessage.data(), 7, 65535, 0, 1), 0);
    EXPECT_EQ(big[4], 0xA3);  // the ack flag adds FlagAck
    // A nonzero argument in this position, and an empty message below, give -1 rather than a
    // shortfall.
    EXPECT_EQ(
        hostLinkFrameMsgSerialize(big, sizeof big, &length, 5, kMessage.data(), 7, 65535, 1, 0),
        -1);
    EXPECT_EQ(
        hostLinkFrameMsgSerialize(big, sizeof big, &length, 5, kMessage.data(), 0, 65535, 0, 0),
        -1);
}

TEST(SingleFrames, BytesOnTheWire) {
    // Over a last message packet's 0x23, Ack sets 0x80 and Nack 0x40. AckNack sets both (0xE3),
    // and None sets neither.
    EXPECT_EQ(HostLinkRspFrame::create(5, AckTypeAck),
              (ByteArray{0xFF, 0xFE, 0x08, 0x00, 0xA3, 0x05, 0x00, 0x00}));
    EXPECT_EQ(HostLinkRspFrame::create(5, AckTypeNack),
              (ByteArray{0xFF, 0xFE, 0x08, 0x00, 0x63, 0x05, 0x00, 0x00}));
    EXPECT_EQ(HostLinkRspFrame::create(5, AckTypeNone)[4], 0x23);
    EXPECT_EQ(HostLinkRspFrame::create(5, AckTypeAckNack)[4], 0xE3);
    EXPECT_EQ(HostLinkRstFrame::create(3),
              (ByteArray{0xFF, 0xFE, 0x08, 0x00, 0x21, 0x03, 0x00, 0x00}));
    // The 4-byte value goes in little-endian after the header, followed by 2 zero trailing bytes.
    // 8+4+2 = 14 (0E).
    EXPECT_EQ(HostLinkIrqFrame::create(4, 0x12345678),
              (ByteArray{0xFF, 0xFE, 0x0E, 0x00, 0x22, 0x04, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12,
                         0x00, 0x00}));
    // A packet with only a header is the smallest frame, so the minimum is 8.
    EXPECT_EQ(HostLinkRspFrame::minFrameSize(), 8);

    uint8_t small[7];
    uint16_t length = 0;
    // Each call returns the missing byte count: 8-7 = 1 for a response, 8-2 = 6 for a reset, and
    // 14-7 = 7 for an interrupt.
    EXPECT_EQ(hostLinkFrameRspSerialize(small, 7, &length, 1, AckTypeAck), 1);
    EXPECT_EQ(hostLinkFrameRstSerialize(small, 2, &length, 1, 0), 6);
    EXPECT_EQ(hostLinkFrameIrqSerialize(small, 7, &length, 1, 0, 0), 7);
    uint8_t buffer[14];
    // For a reset frame, the last argument sets the same 0x80 bit, giving 0xA1.
    ASSERT_EQ(hostLinkFrameRstSerialize(buffer, 14, &length, 1, 1), 0);
    EXPECT_EQ(buffer[4], 0xA1);
    // An unknown acknowledge type adds no bit and is not refused.
    ASSERT_EQ(hostLinkFrameRspSerialize(buffer, 14, &length, 1, 7), 0);  // no such type
    EXPECT_EQ(buffer[4], 0x23);
}

TEST(SingleFrames, ParseResponsesAndInterrupts) {
    bool ok = false;
    EXPECT_EQ(HostLinkRspFrame::parse(HostLinkRspFrame::create(5, AckTypeNack), &ok), AckTypeNack);
    EXPECT_TRUE(ok);
    // Three bytes are shorter than a header, so the result is None with ok false.
    EXPECT_EQ(HostLinkRspFrame::parse(ByteArray{0xFF, 0xFE, 0x08}, &ok), AckTypeNone);
    EXPECT_FALSE(ok);

    EXPECT_EQ(HostLinkIrqFrame::parse(HostLinkIrqFrame::create(1, 4096), &ok), 4096u);
    EXPECT_TRUE(ok);
    // A reset frame has no data, so there are no 4 bytes to read.
    EXPECT_EQ(HostLinkIrqFrame::parse(HostLinkRstFrame::create(1), &ok), 0u);  // header only
    EXPECT_FALSE(ok);
    // Data shorter than the 4-byte value.
    EXPECT_EQ(HostLinkIrqFrame::parse(
                  ByteArray{0xFF, 0xFE, 0x0B, 0x00, 0x22, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00}, &ok),
              0u);
    EXPECT_FALSE(ok);
}

TEST(SingleFrames, ParsersAcceptANullOk) {
    // Both readers are applied to every packet; what each reads must not depend on ok.
    const struct {
        const char* name;
        ByteArray packet;
        AcknowledgeType ack;
        unsigned int value;
    } cases[] = {
        {"response", HostLinkRspFrame::create(5, AckTypeNack), AckTypeNack, 0},
        {"interrupt", HostLinkIrqFrame::create(1, 4096), AckTypeNone, 4096},
        {"headerOnly", HostLinkRstFrame::create(1), AckTypeNone, 0},
        {"tooShort", {0xFF, 0xFE, 0x08}, AckTypeNone, 0},
        {"empty", {}, AckTypeNone, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t length = static_cast<uint16_t>(c.packet.size());
        // Every packet goes through both readers, so each reader also sees packets of the other
        // kind.
        EXPECT_EQ(HostLinkRspFrame::parse(c.packet, nullptr), c.ack);
        EXPECT_EQ(HostLinkIrqFrame::parse(c.packet, nullptr), c.value);
        EXPECT_EQ(hostLinkFrameRspDeserialize(c.packet.data(), length, nullptr), c.ack);
        EXPECT_EQ(hostLinkFrameIrqDeserialize(c.packet.data(), length, nullptr), c.value);
    }
}

struct ReassemblyCase {
    const char* name;
    std::vector<ByteArray> packets;
    ByteArray expected;
    bool complete;
};
// With this PrintTo, gtest names a failing case instead of dumping its byte vectors.
void PrintTo(const ReassemblyCase& c, std::ostream* os) { *os << c.name; }

class Reassembly : public ::testing::TestWithParam<ReassemblyCase> {};

// Packet ids are not checked, so data is appended in the order addPacket receives it. Duplicates
// and a lone last packet show this.
TEST_P(Reassembly, AppendsInArrivalOrder) {
    const ReassemblyCase& c = GetParam();
    HostLinkFrame frame;
    for (const auto& p : c.packets) frame.addPacket(p);
    EXPECT_EQ(frame.data(), c.expected);
    EXPECT_EQ(frame.complete(), c.complete);
}

// Length 8: a header and nothing else, with no trailer either.
const ByteArray kHeaderOnly = {0xFF, 0xFE, 0x08, 0x00, 0x03, 0x07, 0x00, 0x00};
// Length 9 is one byte past the header, too few for data and trailer. This packet is refused,
// whereas a header-only packet is accepted and adds nothing.
const ByteArray kNoData = {0xFF, 0xFE, 0x09, 0x00, 0x03, 0x07, 0x00, 0x00, 0x00};

INSTANTIATE_TEST_SUITE_P(
    Cases, Reassembly,
    ::testing::Values(
        ReassemblyCase{"singlePacket", {kSinglePacket}, kMessage, true},
        ReassemblyCase{"inOrder", {kFirstOfTwo, kSecondOfTwo}, kMessage, true},
        ReassemblyCase{"lastFirstCompletesAtOnce", {kSecondOfTwo}, {0x00, 0xCC, 0x32}, true},
        ReassemblyCase{"duplicatesAreAppended",
                       {kFirstOfTwo, kFirstOfTwo, kSecondOfTwo},
                       {0x01, 0x00, 0x01, 0x09, 0x01, 0x00, 0x01, 0x09, 0x00, 0xCC, 0x32},
                       true},
        ReassemblyCase{"firstOnly", {kFirstOfTwo}, {0x01, 0x00, 0x01, 0x09}, false},
        ReassemblyCase{"packetWithoutDataIsRefused", {kNoData}, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Reassembly, RefusedOrEmptyFirstPacketLeavesIdAndTypeToTheNextOne) {
    for (const ByteArray& first : {kNoData, kHeaderOnly}) {
        uint8_t buffer[32];
        hostLinkFrame_t frame;
        hostLinkFrameInit(&frame, buffer, sizeof buffer);
        const int result =
            hostLinkFrameAddPacket(&frame, first.data(), static_cast<uint16_t>(first.size()));
        // The data-less packet gives -1 and the header-only one gives 0. Neither adds bytes.
        EXPECT_EQ(result, first == kNoData ? -1 : 0);
        EXPECT_EQ(frame.size, 0u);
        // Frame id 5 and the message type still come from this packet, because the first packet
        // set neither.
        ASSERT_EQ(hostLinkFrameAddPacket(&frame, kSinglePacket.data(), 17), 0);
        EXPECT_EQ(frame.frameId, 5);
        EXPECT_EQ(hostLinkFrameType(&frame), FrameTypeMessage);
        uint32_t size = 0;
        EXPECT_EQ(hostLinkFrameData(&frame, &size), buffer);
        EXPECT_EQ(size, 7u);
        EXPECT_EQ(hostLinkFrameComplete(&frame), 1);
    }
}

TEST(Reassembly, FlatAddReportsShortfallAndChangesNothing) {
    uint8_t buffer[5];
    hostLinkFrame_t frame;
    hostLinkFrameInit(&frame, buffer, sizeof buffer);
    // Seven message bytes into a 5-byte buffer give a shortfall of 2. The frame is left unchanged,
    // not partly filled.
    EXPECT_EQ(hostLinkFrameAddPacket(&frame, kSinglePacket.data(), 17), 2);
    EXPECT_EQ(frame.size, 0u);
    EXPECT_EQ(frame.last, 0);
}

TEST(Reassembly, ClassGrowsFromTenBytesAndSurvivesCopies) {
    // 256 packets of 990 bytes: the storage starts at 10 bytes and grows on each shortfall.
    const ByteArray message = iota(256 * 990);
    HostLinkMsgFrame out(message, 3, 1000);
    HostLinkFrame in;
    for (const auto& p : allPackets(out)) ASSERT_EQ(in.addPacket(p), 0);
    ASSERT_TRUE(in.complete());
    EXPECT_EQ(in.data(), message);

    // The copy and the moved-to frame must both keep the whole message, so a copy cannot share the
    // other frame's storage.
    HostLinkFrame copy = in;
    HostLinkFrame moved = std::move(in);
    EXPECT_EQ(copy.data(), message);
    EXPECT_EQ(moved.data(), message);

    // Taken out, the message leaves a frame that collects the next one from scratch.
    EXPECT_EQ(moved.takeData(), message);
    EXPECT_FALSE(moved.complete());
    EXPECT_TRUE(moved.data().empty());
    const ByteArray next = iota(25);
    // 25 bytes at 4 per packet make 7 packets, collected by the frame emptied by takeData.
    for (const auto& p : allPackets(HostLinkMsgFrame(next, 4, 14)))
        ASSERT_EQ(moved.addPacket(p), 0);
    EXPECT_TRUE(moved.complete());
    EXPECT_EQ(moved.takeData(), next);
}

// The C function returns 0, or the number of the first step that failed.
TEST(CInterface, UsableFromC) { EXPECT_EQ(hostlinkCInterfaceRoundTrip(), 0); }

}  // namespace
