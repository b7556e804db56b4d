/*
 * Sends each incoming message packet to the frame open under its frame id, or returns it at once
 * when it is a whole message and no frame is open. Open frames sit in a map by id, each with an
 * opening stamp, a packet count and the storage last charged for it. open() and erase() keep
 * m_heldBytes equal to the sum of those charges. Every limit removes frames through dropOldest(),
 * which records each removal in the caller's drops vector.
 */
#include "HostLinkFrameAssembler.h"

#include <algorithm>

#include "HostLinkPacket.h"
#include "hostlink_packet.h"

namespace {

// The data of a packet that is a whole message by itself; false for any other packet.
bool wholeMessage(const ByteArray& packet, ByteArray* message) {
    // Packets longer than 65535 bytes are read as though they were 65535 bytes long.
    const auto size = static_cast<uint16_t>(std::min<std::size_t>(packet.size(), UINT16_MAX));
    uint16_t dataLength = 0;
    int ok = 0;
    const uint8_t* data = hostLinkPacketGetData(packet.data(), size, &dataLength, &ok);
    // A packet needs both valid data and the last-packet flag. The first packet of several, or one
    // the reader rejects, falls through to open a frame.
    if (!ok || !HostLinkPacket::last(packet)) return false;
    message->assign(data, data + dataLength);
    return true;
}

}  // namespace

// message and drops are written through without a null check, so a caller must pass both whenever
// a drop or a message can result.
bool HostLinkFrameAssembler::addPacket(const ByteArray& packet, ByteArray* message,
                                       std::vector<Drop>* drops) {
    const int id = HostLinkPacket::frameId(packet);
    auto found = m_frames.find(id);
    if (found == m_frames.end()) {
        // The fast path is tried only when no frame is open under this id, so a last packet for an
        // open frame is always joined to that frame.
        if (wholeMessage(packet, message)) return true;
        found = open(id, drops);
    }
    PendingFrame& pending = found->second;
    // The result is not checked: the packet counts toward the frame's packet limit whatever the
    // flat add made of it.
    pending.frame.addPacket(packet);
    // Only the change in this frame's capacity is charged, which keeps m_heldBytes equal to the
    // sum of every frame's held.
    m_heldBytes = m_heldBytes - pending.held + pending.frame.heldBytes();
    pending.held = pending.frame.heldBytes();
    if (++pending.packets > HOSTLINK_FRAME_MAX_PACKETS) {
        drops->push_back({id, TooManyPackets, pending.packets});
        erase(found);
        return false;
    }
    // Only other frames are dropped, oldest first. The loop ends when the total fits or when this
    // frame is the only one left.
    while (m_heldBytes > kMaxUnfinishedBytes && dropOldest(id, TooManyBytes, drops)) {
    }
    if (!pending.frame.complete()) return false;
    *message = pending.frame.takeData();
    erase(found);
    return true;
}

std::string HostLinkFrameAssembler::describe(DropReason reason) {
    switch (reason) {
        case TooManyPackets:
            return "more than " + std::to_string(HOSTLINK_FRAME_MAX_PACKETS) +
                   " packets without a last packet";
        case TooManyFrames:
            return "more than " + std::to_string(kMaxUnfinishedFrames) +
                   " frames would be unfinished";
        case TooManyBytes:
            return "unfinished frames would hold more than " + std::to_string(kMaxUnfinishedBytes) +
                   " bytes";
    }
    // Reached only for a value outside the enum.
    return "unknown reason";
}

std::map<int, unsigned int> HostLinkFrameAssembler::unfinishedFrames() const {
    std::map<int, unsigned int> frames;
    for (const auto& entry : m_frames) frames[entry.first] = entry.second.packets;
    return frames;
}

HostLinkFrameAssembler::Frames::iterator HostLinkFrameAssembler::open(int id,
                                                                      std::vector<Drop>* drops) {
    // The id is not yet in the map, so every open frame is a candidate. With 16 frames open, the
    // oldest goes before the new one enters, so the map never holds more than 16.
    while (m_frames.size() >= kMaxUnfinishedFrames && dropOldest(id, TooManyFrames, drops)) {
    }
    const auto frame = m_frames.emplace(id, PendingFrame{}).first;
    // The stamp comes from a 64-bit counter, so stamps do not repeat in practice and the smallest
    // one marks the earliest opened frame.
    frame->second.opened = m_nextOpened++;
    frame->second.held = frame->second.frame.heldBytes();
    m_heldBytes += frame->second.held;
    return frame;
}

bool HostLinkFrameAssembler::dropOldest(int keep, DropReason reason, std::vector<Drop>* drops) {
    auto oldest = m_frames.end();
    // A linear scan is enough, because open() keeps the map at 16 frames or fewer.
    for (auto it = m_frames.begin(); it != m_frames.end(); ++it) {
        if (it->first == keep) continue;
        if (oldest == m_frames.end() || it->second.opened < oldest->second.opened) oldest = it;
    }
    if (oldest == m_frames.end()) return false;
    drops->push_back({oldest->first, reason, oldest->second.packets});
    erase(oldest);
    return true;
}

void HostLinkFrameAssembler::erase(Frames::iterator frame) {
    // The charge is removed before erasing, while the iterator is still valid.
    m_heldBytes -= frame->second.held;
    m_frames.erase(frame);
}
