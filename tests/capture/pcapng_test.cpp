// The pcapng capture format as written and read here.
#include "Pcapng.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace hostlinkcapture;

// Takes the left side by value and appends to it, so blocks chain as in capture().
ByteArray operator+(ByteArray a, const ByteArray& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const ByteArray kAck = {0xFF, 0xFE, 0x08, 0x00, 0xA3, 0x02, 0x00, 0x00};
// Eleven bytes, not a multiple of four, so its block must pad and the reader must drop the
// padding.
const ByteArray kOdd = {0xFF, 0xFE, 0x0B, 0x00, 0x23, 0x07, 0x02, 0x00, 0x6F, 0x3F, 0x0A};

// The two timestamps are in microseconds and are checked back exactly by the test below.
ByteArray capture() {
    return sectionHeaderBlock() + interfaceDescriptionBlock("hostlink uart on /dev/ttyS1") +
           enhancedPacketBlock(Direction::Outbound, 1700000000123456ull, kOdd) +
           enhancedPacketBlock(Direction::Inbound, 1700000000123999ull, kAck);
}

// Every packet comes back with its bytes (any length: the blocks pad to 4), its direction
// and its time.
TEST(Pcapng, PacketsComeBackAsWritten) {
    std::vector<CapturedPacket> packets;
    std::string error;
    ASSERT_TRUE(looksLikePcapng(capture()));
    ASSERT_TRUE(readPcapng(capture(), &packets, &error)) << error;
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].bytes, kOdd);
    EXPECT_TRUE(packets[0].directionKnown);
    EXPECT_EQ(packets[0].direction, Direction::Outbound);
    EXPECT_EQ(packets[0].microseconds, 1700000000123456ull);
    EXPECT_EQ(packets[1].bytes, kAck);
    EXPECT_EQ(packets[1].direction, Direction::Inbound);
    for (const ByteArray& block : {sectionHeaderBlock(), interfaceDescriptionBlock("x"),
                                   enhancedPacketBlock(Direction::Inbound, 0, kOdd)})
        EXPECT_EQ(block.size() % 4, 0u);
}

// Damaged or foreign files are refused with the reason, never read past their end.
TEST(Pcapng, DamagedAndForeignFilesAreRefused) {
    const ByteArray good = capture();
    ByteArray foreignLink = interfaceDescriptionBlock("eth0");
    // Bytes 8 and 9 of the interface description block hold the link type, low byte first.
    foreignLink[8] = 1;  // LINKTYPE_ETHERNET
    foreignLink[9] = 0;
    ByteArray badTrailer = good;
    // Flips a bit in the last block's trailing length, which then differs from its leading length.
    badTrailer[badTrailer.size() - 1] =
        static_cast<unsigned char>(badTrailer[badTrailer.size() - 1] ^ 1);
    ByteArray bigEndian = good;
    // Reverses bytes 8 to 11 of the section header, its byte-order magic, so the file reads as
    // big-endian.
    std::swap(bigEndian[8], bigEndian[11]);
    std::swap(bigEndian[9], bigEndian[10]);
    struct Case {
        const char* what;
        ByteArray file;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"cut inside a block", ByteArray(good.begin(), good.end() - 5),
         "a damaged block at offset"},
        {"cut inside a header", ByteArray(good.begin(), good.end() - 60), "a damaged block"},
        {"a trailer that does not match", badTrailer, "a damaged block at offset"},
        {"big-endian", bigEndian, "big-endian"},
        {"another link type",
         sectionHeaderBlock() + foreignLink + enhancedPacketBlock(Direction::Inbound, 0, kAck),
         "not a host-link capture: link type 1"},
        {"a packet before its interface",
         sectionHeaderBlock() + enhancedPacketBlock(Direction::Inbound, 0, kAck),
         "a packet of an undescribed interface"},
        {"no section header", interfaceDescriptionBlock("x"), "no section header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<CapturedPacket> packets;
        std::string error;
        // Refusal alone is not enough; the reason must name the case.
        EXPECT_FALSE(readPcapng(c.file, &packets, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

}  // namespace
