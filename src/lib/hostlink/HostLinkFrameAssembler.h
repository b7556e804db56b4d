// Puts incoming message packets back together into messages, frame by frame. Packets go
// in with addPacket() in the order they arrived; a message comes out when the packet
// carrying FlagLast completes its frame. No I/O, no threads, no logging: the transport,
// the host simulator and the capture decoder all reassemble with it, so the same packets
// give the same messages everywhere. Not thread-safe: its owner serialises the calls.
//
// Frames are keyed by frame id alone; packet ids are not looked at, and packets are
// joined in arrival order. A packet that completes a frame by itself (the common case of
// a message in one packet, with no frame open under its id) needs no storage.
//
// Unfinished frames are bounded, so a peer that opens frames and never finishes them
// cannot make the assembler hold more than a few tens of megabytes:
//  - one frame id takes at most 256 packets (the packet id is one byte); more without a
//    last packet drops that frame (TooManyPackets);
//  - at most kMaxUnfinishedFrames (16) frame ids are open at once; a packet opening
//    another drops the oldest unfinished frame, by when it was opened (TooManyFrames);
//  - unfinished frames hold at most kMaxUnfinishedBytes (40 MiB, 41943040 bytes) of
//    storage after each packet; past that the oldest of the other unfinished frames are
//    dropped (TooManyBytes). The largest message (256 packets of 65535 bytes, 16774400
//    message bytes) takes 17001949 bytes of storage, so two of them always fit side by
//    side. The frame receiving the packet is never dropped for size: one frame alone fits.
// Every drop is reported to the caller with its reason.
#ifndef TETHRA_HOSTLINKFRAMEASSEMBLER_H
#define TETHRA_HOSTLINKFRAMEASSEMBLER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ByteArray.h"
#include "HostLinkFrame.h"
#include "TethraExport.h"

class TETHRA_EXPORT HostLinkFrameAssembler {
public:
    static constexpr std::size_t kMaxUnfinishedFrames = 16;
    static constexpr std::size_t kMaxUnfinishedBytes = std::size_t{40} << 20;

    enum DropReason {
        TooManyPackets,  // more than 256 packets without a last packet
        TooManyFrames,   // a further frame opened while 16 were unfinished
        TooManyBytes,    // unfinished frames would have held more than 40 MiB
    };

    struct Drop {
        int frameId = 0;
        DropReason reason = TooManyPackets;
        unsigned int packets = 0;  // packets the frame had taken
    };

    // Adds one message packet (frame type message; other frame kinds are the caller's).
    // True, with the message in *message, when the packet completed its frame. Frames
    // dropped on the way are appended to *drops, in the order they were dropped.
    bool addPacket(const ByteArray& packet, ByteArray* message, std::vector<Drop>* drops);

    // Why a frame was dropped, in words ("more than 16 frames would be unfinished").
    static std::string describe(DropReason reason);

    // Unfinished frames by id, with the packets each has taken.
    std::map<int, unsigned int> unfinishedFrames() const;
    // Storage held by the unfinished frames now.
    std::size_t unfinishedBytes() const { return m_heldBytes; }

private:
    // A frame being reassembled.
    struct PendingFrame {
        HostLinkFrame frame;
        unsigned int packets = 0;
        std::uint64_t opened = 0;  // order of opening, to find the oldest
        std::size_t held = 0;      // frame.heldBytes() as last counted in m_heldBytes
    };

    using Frames = std::map<int, PendingFrame>;

    // Opens frame `id`, first dropping the oldest frame when too many are open.
    Frames::iterator open(int id, std::vector<Drop>* drops);
    // Drops the oldest unfinished frame other than `keep`; false when there is none.
    bool dropOldest(int keep, DropReason reason, std::vector<Drop>* drops);
    void erase(Frames::iterator frame);

    Frames m_frames;
    std::uint64_t m_nextOpened = 0;
    std::size_t m_heldBytes = 0;  // sum of held over m_frames
};

#endif
