// Packet accessors, verification, start-marker search and the CRC.
#include <gtest/gtest.h>

#include <random>

#include "HostLinkPacket.h"
#include "hostlink_packet.h"

namespace {

// Seventeen bytes whose length field (bytes 2 and 3, low byte first) holds 17. After the 8-byte
// header come 7 data bytes, which the CRC test below expects to give 0x55A1. The last two bytes
// hold that CRC low byte first, so data length is 17 - 8 - 2 = 7.
const ByteArray kExamplePacket = {0xFF, 0xFE, 0x11, 0x00, 0x23, 0x05, 0x00, 0x00, 0x01,
                                  0x00, 0x01, 0x09, 0x00, 0xCC, 0x32, 0xA1, 0x55};
// Header alone: the length field says 8, so there is no room for data or a CRC.
const ByteArray kAckFrame = {0xFF, 0xFE, 0x08, 0x00, 0xA3, 0x05, 0x00, 0x00};

// Truncates to 16 bits, as the C functions take; a 65538-byte buffer becomes 2, which the modulo
// test relies on.
uint16_t len(const ByteArray& b) { return static_cast<uint16_t>(b.size()); }

// Bit-at-a-time CRC-16/CCITT-FALSE, the textbook definition, as an independent reference.
uint16_t referenceCrc(const ByteArray& bytes) {
    // Starts at 0xFFFF and has no final XOR, so empty input returns 0xFFFF, as the first CRC
    // expectation requires.
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes) {
        // Each byte enters the high half; the eight shifts then XOR in 0x1021 whenever a set top
        // bit is shifted out.
        crc ^= static_cast<uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// Narrows the size to the 32-bit count the C function takes.
uint16_t crc(const ByteArray& bytes) {
    return hostLinkMessageCrc16(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Byte i is (i*7+3) mod 256 through the cast: i=36 gives 255, i=37 gives 262-256=6.
ByteArray pattern(std::size_t n) {
    ByteArray out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + 3);
    return out;
}

// Fixed vectors pin the exact values, while the random test below only checks agreement with the
// reference.
TEST(Crc16, MatchesPublishedCheckValuesAndPythonCrcHqx) {
    EXPECT_EQ(crc({}), 0xFFFF);
    EXPECT_EQ(crc({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0x29B1);
    EXPECT_EQ(crc({'a', 'b', 'c'}), 0x514A);
    EXPECT_EQ(crc({0x01, 0x00, 0x01, 0x09, 0x00, 0xCC, 0x32}), 0x55A1);
    // binascii.crc_hqx(bytes((i*7+3)&0xff for i in range(n)), 0xFFFF)
    const std::pair<std::size_t, uint16_t> vectors[] = {
        {1, 0xD193}, {2, 0xE916}, {3, 0x7817}, {255, 0xF12C}, {256, 0xFDAD}, {4097, 0x1985}};
    // Sizes 255, 256 and 4097 reach past the range a single byte could count.
    for (auto [n, expected] : vectors) EXPECT_EQ(crc(pattern(n)), expected) << "n=" << n;
}

TEST(Crc16, AgreesWithBitwiseReferenceOnRandomData) {
    // A fixed seed keeps the 200 rounds repeatable; sizes run from 0 to 599, so empty input is
    // included.
    std::mt19937 rng(12345);
    for (int round = 0; round < 200; ++round) {
        ByteArray data(rng() % 600);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        // ASSERT stops at the first mismatch and reports its size instead of flooding the log.
        ASSERT_EQ(crc(data), referenceCrc(data)) << "size " << data.size();
    }
}

// The getters read little-endian fields, so bytes FF FE give 0xFEFF and 11 00 give 17. Packet id,
// last flag and frame type are all expected from this same header, whose flags byte is 0x23.
TEST(PacketAccessors, ReadTheWorkedExampleHeader) {
    int ok = 0;
    const uint8_t* p = kExamplePacket.data();
    EXPECT_EQ(hostLinkPacketGetSop(p, 17, &ok), 0xFEFF);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(hostLinkPacketGetLength(p, 17, &ok), 17);
    EXPECT_EQ(hostLinkPacketGetFlags(p, 17, &ok), 0x23);
    EXPECT_EQ(hostLinkPacketGetFrameId(p, 17, &ok), 5);
    EXPECT_EQ(hostLinkPacketGetPacketId(p, 17, &ok), 0);
    EXPECT_EQ(hostLinkPacketGetLast(p, 17, &ok), 1);
    EXPECT_EQ(hostLinkPacketGetFrameType(p, 17, &ok), FrameTypeMessage);
}

// ok is set to 1 before each call so the test sees the failure clear it; failing getters also
// return 0. Seven bytes is one short of the header, and one byte cannot hold the 2-byte marker.
TEST(PacketAccessors, FailOnBuffersShorterThanAHeader) {
    int ok = 1;
    EXPECT_EQ(hostLinkPacketGetFrameId(kExamplePacket.data(), 7, &ok), 0);
    EXPECT_EQ(ok, 0);
    ok = 1;
    EXPECT_EQ(hostLinkPacketGetFrameType(kExamplePacket.data(), 7, &ok), 0);
    EXPECT_EQ(ok, 0);
    ok = 1;
    EXPECT_EQ(hostLinkPacketGetSop(kExamplePacket.data(), 1, &ok), 0);
    EXPECT_EQ(ok, 0);

    bool okFlag = true;
    EXPECT_EQ(HostLinkPacket::frameId(ByteArray(kExamplePacket.begin(), kExamplePacket.begin() + 7),
                                      &okFlag),
              0);
    EXPECT_FALSE(okFlag);
    EXPECT_EQ(HostLinkPacket::frameType(ByteArray{}), 0);  // ok may be null
}

// An 8-byte frame with flags 0xA3 reads as a response and 0x21 as a reset. A flags byte of 0x07
// comes back as the raw value 7, not mapped to any named type.
TEST(PacketAccessors, HeaderOnlyMessageFormatIsAResponse) {
    bool ok = false;
    EXPECT_EQ(HostLinkPacket::frameType(kAckFrame, &ok), FrameTypeResponse);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(HostLinkPacket::last(kAckFrame, &ok));
    EXPECT_EQ(HostLinkPacket::frameId(kAckFrame, &ok), 5);

    ByteArray reset = {0xFF, 0xFE, 0x08, 0x00, 0x21, 0x01, 0x00, 0x00};
    EXPECT_EQ(HostLinkPacket::frameType(reset), FrameTypeReset);
    ByteArray format7 = kExamplePacket;
    format7[4] = 0x07;
    EXPECT_EQ(HostLinkPacket::frameType(format7), 7);
}

// verifies is expected from verify(); hasData and dataLength are expected from
// hostLinkPacketGetData.
struct VerifyCase {
    const char* name;
    ByteArray bytes;
    bool verifies;
    bool hasData;
    uint16_t dataLength;
};
// Makes gtest name a failing case instead of dumping its bytes.
void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

// Pads with zeros or truncates, then writes the field low byte first, so claimed length and buffer
// size vary independently.
ByteArray withLengthField(ByteArray packet, uint16_t field, std::size_t bufferSize) {
    packet.resize(bufferSize, 0);
    packet[2] = static_cast<uint8_t>(field);
    packet[3] = static_cast<uint8_t>(field >> 8);
    return packet;
}

class PacketLengthRules : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(PacketLengthRules, VerifyAndGetData) {
    const VerifyCase& c = GetParam();
    EXPECT_EQ(HostLinkPacket::verify(c.bytes), c.verifies);
    // Sentinels show that both outputs are written even when there is no data: dataLength must
    // come back 0, not 0xBEEF.
    int ok = -1;
    uint16_t dataLength = 0xBEEF;
    const uint8_t* data = hostLinkPacketGetData(c.bytes.data(), len(c.bytes), &dataLength, &ok);
    EXPECT_EQ(ok, c.hasData ? 1 : 0);
    EXPECT_EQ(dataLength, c.dataLength);
    // The data pointer is into the caller's buffer, 8 bytes in, just past the header.
    EXPECT_EQ(data, c.hasData ? c.bytes.data() + 8 : nullptr);
}

ByteArray badSop() {
    ByteArray b = kExamplePacket;
    b[1] = 0xFF;
    return b;
}

// Verify fails when the buffer is shorter than the field or the start marker is wrong, and ignores
// the checksum. Lengths 7, 9 and 10 verify inside a 17-byte buffer but yield no data. A 40-byte
// buffer with field 17 still gives 7 data bytes, taken from the field.
INSTANTIATE_TEST_SUITE_P(
    Cases, PacketLengthRules,
    ::testing::Values(
        VerifyCase{"message17", kExamplePacket, true, true, 7},
        VerifyCase{"headerOnly8", kAckFrame, true, true, 0},
        VerifyCase{"buffer9", withLengthField(kAckFrame, 9, 9), false, false, 0},
        VerifyCase{"buffer10", withLengthField(kAckFrame, 10, 10), false, false, 0},
        VerifyCase{"buffer7", ByteArray(kAckFrame.begin(), kAckFrame.begin() + 7), false, false, 0},
        VerifyCase{"bufferLongerThanField", withLengthField(kExamplePacket, 17, 40), true, true, 7},
        VerifyCase{"bufferShorterThanField", withLengthField(kExamplePacket, 18, 17), false, false,
                   0},
        VerifyCase{"lengthField9InLargeBuffer", withLengthField(kExamplePacket, 9, 17), true, false,
                   0},
        VerifyCase{"lengthField10InLargeBuffer", withLengthField(kExamplePacket, 10, 17), true,
                   false, 0},
        VerifyCase{"lengthField7", withLengthField(kExamplePacket, 7, 17), true, false, 0},
        VerifyCase{"wrongStartMarker", badSop(), false, true, 7},
        VerifyCase{"wrongChecksumIsAccepted",
                   [] {
                       ByteArray b = kExamplePacket;
                       b[15] ^= 0xFF;
                       return b;
                   }(),
                   true, true, 7}),
    [](const auto& info) { return std::string(info.param.name); });

// Returns the index of the first FF FE, or -1; in FF FF FE the first FF is skipped and the marker
// is found at 1.
TEST(StartMarkerSearch, FindsTheFirstMarker) {
    const struct {
        ByteArray bytes;
        int expected;
    } cases[] = {
        {{0x00, 0x00, 0x00, 0xFF, 0xFE}, 3},
        {{0xFF, 0xFE, 0xFF, 0xFE}, 0},
        {{0xFF, 0xFF, 0xFE}, 1},
        {{0xFF}, -1},
        {{}, -1},
        {{0x00, 0x01, 0x02, 0xFE, 0xFF}, -1},
        {{0x00, 0x00, 0xFF}, -1},  // a final lone FF is not a marker
    };
    // The bytes are printed on failure so the case can be told apart.
    for (const auto& c : cases) {
        EXPECT_EQ(hostLinkPacketHasSop(c.bytes.data(), len(c.bytes)), c.expected)
            << ::testing::PrintToString(c.bytes);
    }
}

// The cast makes 65538 into 2, so only two zero bytes are searched and the marker at index 5 is
// never reached.
TEST(StartMarkerSearch, LengthIsTakenModulo65536) {
    // A buffer seen through a 16-bit length: 65538 bytes look like 2.
    ByteArray big(65538, 0);
    big[5] = 0xFF;
    big[6] = 0xFE;
    EXPECT_EQ(hostLinkPacketHasSop(big.data(), static_cast<uint16_t>(big.size())), -1);
}

}  // namespace
