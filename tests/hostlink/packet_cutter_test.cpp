// HostLinkPacketCutter: what it makes of a byte stream, however the stream is split.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "HostLinkFrame.h"
#include "HostLinkPacketCutter.h"
#include "hex_bytes.h"

namespace {

using Cutter = HostLinkPacketCutter;

ByteArray operator+(ByteArray a, const ByteArray& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Cut {
    Cutter::PieceKind kind;
    std::size_t offset;
    std::size_t size;
    bool operator==(const Cut& o) const {
        return kind == o.kind && offset == o.offset && size == o.size;
    }
};

std::ostream& operator<<(std::ostream& out, const Cut& c) {
    static const char* const names[] = {"Packet",        "BadLength",  "BeforeStartMarker",
                                        "NoStartMarker", "Unfinished", "Abandoned"};
    return out << names[c.kind] << " at " << c.offset << ", " << c.size << " bytes";
}

// Feeds the stream in pieces of `step` bytes (0: all at once), takes every piece after
// each append, then finishes the stream.
std::vector<Cut> cutAll(const ByteArray& stream, std::size_t step,
                        std::vector<ByteArray>* packets = nullptr) {
    Cutter cutter;
    Cutter::Piece piece;
    std::vector<Cut> cuts;
    auto take = [&] {
        cuts.push_back({piece.kind, piece.offset, piece.bytes.size()});
        EXPECT_EQ(ByteArray(stream.begin() + static_cast<long>(piece.offset),
                            stream.begin() + static_cast<long>(piece.offset + piece.bytes.size())),
                  piece.bytes);
        if (packets && piece.kind == Cutter::Packet) packets->push_back(piece.bytes);
    };
    if (step == 0) step = stream.size() + 1;
    for (std::size_t at = 0; at < stream.size(); at += step) {
        cutter.append(stream.data() + at, std::min(step, stream.size() - at));
        while (cutter.next(&piece)) take();
    }
    if (cutter.finish(&piece)) take();
    EXPECT_EQ(cutter.buffered(), 0u);
    return cuts;
}

const ByteArray kAck = HostLinkRspFrame::create(2, AckTypeAck);
const ByteArray kSetVolume =
    HostLinkMsgFrame({0x01, 0x00, 0x01, 0x09, 0x00, 0xCC, 0x32}, 5, 65535).serializePacket(0);

// Every way a stream can arrive, cut at once: what each byte becomes.
TEST(PacketCutter, EachByteEndsInOnePiece) {
    struct Case {
        const char* what;
        ByteArray stream;
        std::vector<Cut> cuts;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, {}},
        {"fewer than 8 bytes are kept, even without a marker",
         hexBytes("00 01 02 03 04 05 06"),
         {{Cutter::Unfinished, 0, 7}}},
        {"two packets", kSetVolume + kAck, {{Cutter::Packet, 0, 17}, {Cutter::Packet, 17, 8}}},
        {"noise before a marker",
         hexBytes("00 11 22") + kAck,
         {{Cutter::BeforeStartMarker, 0, 3}, {Cutter::Packet, 3, 8}}},
        {"FE FF is no marker, nor is a lone FF",
         hexBytes("FE FF FF 00") + kAck,
         {{Cutter::BeforeStartMarker, 0, 4}, {Cutter::Packet, 4, 8}}},
        {"no marker at all",
         hexBytes("01 02 03 04 05 06 07 08 09"),
         {{Cutter::NoStartMarker, 0, 9}}},
        {"a last FF may begin a marker and is kept",
         hexBytes("01 02 03 04 05 06 07 08 FF"),
         {{Cutter::NoStartMarker, 0, 8}, {Cutter::Unfinished, 8, 1}}},
        {"length 0 cuts the marker, not nothing",
         hexBytes("FF FE 00 00 00 00 00 00") + kAck,
         {{Cutter::BadLength, 0, 2}, {Cutter::BeforeStartMarker, 2, 6}, {Cutter::Packet, 8, 8}}},
        {"a bad length cuts only its marker: the acknowledgement after it is found",
         hexBytes("FF FE 05 00") + kAck,
         {{Cutter::BadLength, 0, 2}, {Cutter::BeforeStartMarker, 2, 2}, {Cutter::Packet, 4, 8}}},
        {"length 7, one short of a header",
         hexBytes("FF FE 07 00 23 01 00") + kAck,
         {{Cutter::BadLength, 0, 2}, {Cutter::BeforeStartMarker, 2, 5}, {Cutter::Packet, 7, 8}}},
        {"lengths 9 and 10 are cut as they say",
         hexBytes("FF FE 09 00 23 01 00 00 00") + kAck,
         {{Cutter::Packet, 0, 9}, {Cutter::Packet, 9, 8}}},
        {"a packet cut short by the end",
         kAck + ByteArray(kSetVolume.begin(), kSetVolume.end() - 3),
         {{Cutter::Packet, 0, 8}, {Cutter::Unfinished, 8, 14}}},
        {"a long length swallows what follows",
         hexBytes("FF FE 14 00 23 01 00 00") + kAck + kAck,
         {{Cutter::Packet, 0, 20}, {Cutter::Unfinished, 20, 4}}},
        {"a marker after 64 KiB of noise",
         ByteArray(70000, 0x00) + kAck,
         {{Cutter::BeforeStartMarker, 0, 70000}, {Cutter::Packet, 70000, 8}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cutAll(c.stream, 0), c.cuts);
    }
}

// The packets do not depend on how the stream is split: only where noise is dropped may
// be cut into more pieces.
TEST(PacketCutter, PacketsDoNotDependOnHowTheStreamIsSplit) {
    // Noise never holds FF FE, so that no false marker swallows the rest of the stream.
    static const unsigned char kNoise[] = {0x00, 0x12, 0xFE};
    std::mt19937 random(7);
    ByteArray stream;
    for (int i = 0; i < 200; ++i) {
        switch (random() % 4) {
            case 0:
                stream = stream + kAck;
                break;
            case 1:
                stream = stream + kSetVolume;
                break;
            case 2:
                for (std::size_t n = random() % 12; n > 0; --n)
                    stream.push_back(kNoise[random() % 3]);
                break;
            default:
                stream = stream + hexBytes("FF 00");
                break;
        }
    }
    std::vector<ByteArray> whole;
    cutAll(stream, 0, &whole);
    ASSERT_GT(whole.size(), 50u);
    for (std::size_t step : {1, 2, 3, 7, 8, 9, 64}) {
        std::vector<ByteArray> split;
        cutAll(stream, step, &split);
        EXPECT_EQ(split, whole) << "in pieces of " << step;
    }
}

// A marker split over two reads after noise is found: the FF that ended the first read
// was kept.
TEST(PacketCutter, AMarkerSplitAfterNoiseIsFound) {
    Cutter cutter;
    Cutter::Piece piece;
    cutter.append(hexBytes("01 02 03 04 05 06 07 FF"));
    ASSERT_TRUE(cutter.next(&piece));
    EXPECT_EQ(piece.kind, Cutter::NoStartMarker);
    EXPECT_FALSE(cutter.next(&piece));
    cutter.append(ByteArray(kAck.begin() + 1, kAck.end()));
    ASSERT_TRUE(cutter.next(&piece));
    EXPECT_EQ(piece.kind, Cutter::Packet);
    EXPECT_EQ(piece.offset, 7u);
    EXPECT_EQ(piece.bytes, kAck);
}

// abandon() gives up waiting when the stream stalls: the marker of a packet whose rest
// never came, then whatever precedes the next marker, so that a packet inside the bytes
// the damaged length field claimed is found.
TEST(PacketCutter, AbandonGivesUpOnAStalledPacketAndFindsWhatItHid) {
    Cutter cutter;
    Cutter::Piece piece;
    EXPECT_FALSE(cutter.abandon(&piece));
    cutter.append(hexBytes("FF FE 00 10 23 05 00 00 01 02") + kAck);  // claims 4096 bytes
    EXPECT_FALSE(cutter.next(&piece));
    ASSERT_TRUE(cutter.abandon(&piece));
    EXPECT_EQ(Cut({piece.kind, piece.offset, piece.bytes.size()}), Cut({Cutter::Abandoned, 0, 2}));
    ASSERT_TRUE(cutter.next(&piece));
    EXPECT_EQ(Cut({piece.kind, piece.offset, piece.bytes.size()}),
              Cut({Cutter::BeforeStartMarker, 2, 8}));
    ASSERT_TRUE(cutter.next(&piece));
    EXPECT_EQ(piece.bytes, kAck);

    // Fewer than 8 bytes are not held for ever either: noise goes, a lone FF with it.
    cutter.append(hexBytes("01 02 FF"));
    ASSERT_TRUE(cutter.abandon(&piece));
    EXPECT_EQ(Cut({piece.kind, piece.offset, piece.bytes.size()}),
              Cut({Cutter::NoStartMarker, 18, 3}));
    EXPECT_FALSE(cutter.abandon(&piece));
}

// missing() is what the UART reader asks for next: the rest of a packet whose header has
// come, and nothing otherwise.
TEST(PacketCutter, MissingCountsTheRestOfAPacketWhoseHeaderHasCome) {
    Cutter cutter;
    Cutter::Piece piece;
    EXPECT_EQ(cutter.missing(), 0u);
    cutter.append(kSetVolume.data(), 7);
    EXPECT_FALSE(cutter.next(&piece));
    EXPECT_EQ(cutter.missing(), 0u) << "the length field is not trusted before 8 bytes";
    cutter.append(kSetVolume.data() + 7, 5);
    EXPECT_FALSE(cutter.next(&piece));
    EXPECT_EQ(cutter.missing(), 5u);
    cutter.append(kSetVolume.data() + 12, 5);
    ASSERT_TRUE(cutter.next(&piece));
    EXPECT_EQ(piece.bytes, kSetVolume);
    EXPECT_EQ(cutter.missing(), 0u);
    EXPECT_FALSE(cutter.finish(&piece));
}

}  // namespace
