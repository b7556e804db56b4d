// HostLinkFrameAssembler: which packets make a message, and which frames it gives up on.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "HostLinkFrameAssembler.h"
#include "hostlink_packet.h"

namespace {

using Assembler = HostLinkFrameAssembler;

// One message packet. The checksum field is not the reassembler's business: left 0.
ByteArray packet(int frameId, int packetId, const ByteArray& data, bool last) {
    // The header is 8 bytes, and data adds its own size plus 2 trailing bytes. For example, 3 data
    // bytes give 8+3+2 = 13, and an empty last packet is 8 bytes.
    const std::size_t length = 8 + data.size() + (data.empty() ? 0 : 2);
    ByteArray p(length, 0);
    p[0] = 0xFF;
    p[1] = 0xFE;
    // The length field is little-endian: 13 is written as 0D 00.
    p[2] = static_cast<unsigned char>(length & 0xFF);
    p[3] = static_cast<unsigned char>(length >> 8);
    // Byte 4 holds the format and the last flag, byte 5 the frame id and byte 6 the packet id.
    // Byte 7 stays 0.
    p[4] = static_cast<unsigned char>(FormatMessage | (last ? FlagLast : 0));
    p[5] = static_cast<unsigned char>(frameId);
    p[6] = static_cast<unsigned char>(packetId);
    std::copy(data.begin(), data.end(), p.begin() + 8);
    return p;
}

// A packet repeated `repeat` times with identical bytes. Every step uses packet id 0 unless it
// says otherwise.
struct Step {
    int frameId;
    ByteArray data;
    bool last;
    int repeat = 1;
    int packetId = 0;
};

// unfinished maps each frame id still open to the number of packets it holds, as unfinishedFrames
// reports it.
struct Outcome {
    std::vector<ByteArray> messages;
    std::vector<std::string> drops;  // "<frame id>: <reason> after <n> packets"
    std::map<int, unsigned int> unfinished;
};

std::string dropText(const Assembler::Drop& d) {
    // The index is d.reason, so these names must follow the order of the reason values.
    static const char* const reasons[] = {"TooManyPackets", "TooManyFrames", "TooManyBytes"};
    return std::to_string(d.frameId) + ": " + reasons[d.reason] + " after " +
           std::to_string(d.packets) + " packets";
}

Outcome run(const std::vector<Step>& steps) {
    Assembler assembler;
    Outcome out;
    for (const Step& s : steps) {
        for (int i = 0; i < s.repeat; ++i) {
            ByteArray message;
            std::vector<Assembler::Drop> drops;
            // addPacket returns true when the packet completes a frame, and then the message holds
            // it. Drops caused by this packet are appended to drops.
            if (assembler.addPacket(packet(s.frameId, s.packetId, s.data, s.last), &message,
                                    &drops))
                out.messages.push_back(message);
            for (const auto& d : drops) out.drops.push_back(dropText(d));
        }
    }
    out.unfinished = assembler.unfinishedFrames();
    // With no frame open, no bytes may be held, so the byte count is only checked in that case.
    if (out.unfinished.empty()) {
        EXPECT_EQ(assembler.unfinishedBytes(), 0u);
    }
    return out;
}

// Frames first to last but `except`, each open with one packet.
std::map<int, unsigned int> onePacketEach(int first, int last, int except) {
    std::map<int, unsigned int> frames;
    for (int id = first; id <= last; ++id)
        if (id != except) frames[id] = 1;
    return frames;
}

std::vector<Step> openFrames(std::vector<int> ids) {
    std::vector<Step> steps;
    // Each opening packet carries its own id as data and has no last flag, so each frame is left
    // open with one packet.
    for (int id : ids) steps.push_back({id, {static_cast<unsigned char>(id)}, false});
    return steps;
}

TEST(FrameAssembler, PacketsToMessages) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
        Outcome expected;
    };
    // Id 20 is opened first, but it is not the lowest id. Dropping it on the 17th frame shows that
    // the oldest frame by arrival goes. Frame 3 then finishes as 03 33.
    std::vector<Step> flood = openFrames({20, 3, 7, 1, 2, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15});
    flood.push_back({16, {0x16}, false});  // the 17th: the first opened (20) goes, not id 1
    flood.push_back({3, {0x33}, true});
    std::vector<Step> refill = openFrames({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    // Frame 1 is already open, so its last packet completes 01 11 without counting as a 17th
    // frame.
    refill.push_back({1, {0x11}, true});  // a packet of an open frame opens nothing
    const Case cases[] = {
        {"a message in one packet", {{5, {1, 2, 3}, true}}, {{{1, 2, 3}}, {}, {}}},
        {"an empty last packet ends a frame",
         {{5, {1, 2}, false}, {5, {}, true}},
         {{{1, 2}}, {}, {}}},
        {"frames interleaved are kept apart",
         {{5, {1}, false}, {6, {9}, false}, {5, {2}, true}, {6, {8}, true}},
         {{{1, 2}, {9, 8}}, {}, {}}},
        // The packet id is not looked at: a second packet 0 goes on with the frame.
        {"packet id 0 does not restart a frame",
         {{5, {1}, false}, {5, {2}, false}, {5, {3}, true}},
         {{{1, 2, 3}}, {}, {}}},
        {"a frame left open is reported",
         {{5, {1}, true}, {9, {7}, false, 3}},
         {{{1}}, {}, {{9, 3}}}},
        {"256 packets without a last one are still a frame",
         {{9, {7}, false, 256}},
         {{}, {}, {{9, 256}}}},
        {"the 257th drops the frame, and the id starts afresh",
         {{9, {7}, false, 257}, {9, {1}, true}},
         {{{1}}, {"9: TooManyPackets after 257 packets"}, {}}},
        {"a 17th open frame drops the oldest",
         flood,
         {{{0x03, 0x33}}, {"20: TooManyFrames after 1 packets"}, onePacketEach(1, 16, 3)}},
        {"16 open frames take further packets",
         refill,
         {{{0x01, 0x11}}, {}, onePacketEach(2, 16, 0)}},
    };
    // SCOPED_TRACE puts the case text into every failure below.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome got = run(c.steps);
        EXPECT_EQ(got.messages, c.expected.messages);
        EXPECT_EQ(got.drops, c.expected.drops);
        EXPECT_EQ(got.unfinished, c.expected.unfinished);
    }
}

// A packet without readable data still counts towards its frame's 256, but adds nothing.
TEST(FrameAssembler, PacketWithoutReadableDataAddsNothing) {
    Assembler assembler;
    ByteArray message;
    std::vector<Assembler::Drop> drops;
    ByteArray unreadable = packet(4, 0, {1, 2, 3}, true);
    // The length field still says 13 while only 12 bytes remain.
    unreadable.pop_back();  // shorter than its length field
    // The packet is refused, yet frame 4 goes on: the next packet completes it with only its own
    // data, {9}, and nothing is dropped.
    EXPECT_FALSE(assembler.addPacket(unreadable, &message, &drops));
    EXPECT_TRUE(assembler.addPacket(packet(4, 1, {9}, true), &message, &drops));
    EXPECT_EQ(message, ByteArray{9});
    EXPECT_TRUE(drops.empty());
}

// The texts state the limits themselves. 41943040 is 40 × 1024 × 1024.
TEST(FrameAssembler, DescribesEachReasonInTheTransportsWords) {
    EXPECT_EQ(Assembler::describe(Assembler::TooManyPackets),
              "more than 256 packets without a last packet");
    EXPECT_EQ(Assembler::describe(Assembler::TooManyFrames),
              "more than 16 frames would be unfinished");
    EXPECT_EQ(Assembler::describe(Assembler::TooManyBytes),
              "unfinished frames would hold more than 41943040 bytes");
}

}  // namespace
