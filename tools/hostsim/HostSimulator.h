// The host processor's side of the host link, as a state machine without I/O of its own:
// bytes from the tty come in through onBytes, everything it sends leaves through the
// TtyWriter, and every event is reported as one line through `say`.
//
// It cuts packets out of the bytes and reassembles messages with the device's own cutter
// and frame assembler, answers each message packet with a response frame and serves the
// state messages from a table of states.  The messages it sends wait in
// a queue and go out one packet at a time, each waiting for the peer's response frame.
// Misbehaviour for tests (NACKs, silence, garbage, split writes) is switched at any time.
#ifndef HOSTSIM_HOSTSIMULATOR_H
#define HOSTSIM_HOSTSIMULATOR_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ByteArray.h"
#include "HostLinkFrame.h"
#include "HostLinkFrameAssembler.h"
#include "HostLinkMessage.h"
#include "HostLinkPacketCutter.h"
#include "TtyWriter.h"

namespace hostsim {

struct Misbehaviour {
    int nackNext = 0;           // message packets still to be answered with a NACK
    bool ackNack = false;       // answer message packets with ACK and NACK both set
    bool silent = false;        // send no response frames at all
    std::size_t garbage = 0;    // bytes of garbage written before every packet
    std::size_t splitSize = 0;  // write packets in pieces of this many bytes (0: whole)
    int pauseMs = 0;            // between those pieces
};

class HostSimulator {
public:
    using Say = std::function<void(const std::string&)>;
    // Outcome of a message sent: "" when every packet was acknowledged, else the reason.
    using Sent = std::function<void(const std::string& failure)>;

    static constexpr std::chrono::milliseconds kResponseTimeout{1000};
    static constexpr int kNackResends = 3;
    // Bytes that wait this long for more (an incomplete packet: a damaged length field)
    // are given up on, and the hunt for packets goes on after them.
    static constexpr std::chrono::milliseconds kPartialTimeout{1000};

    HostSimulator(TtyWriter& writer, Say say, int maxPacketSize);

    // Sees everything written (packets, garbage, raw bytes) and every packet and dropped
    // run read, as it is queued or cut: what a capture records.
    using Tap = std::function<void(bool outbound, const ByteArray& bytes)>;
    void setTap(Tap tap) { m_tap = std::move(tap); }

    Misbehaviour& misbehaviour() { return m_misbehaviour; }

    void onBytes(const unsigned char* bytes, std::size_t count, Clock::time_point now);
    void tick(Clock::time_point now);
    // When tick() has something to do next, if ever.
    std::optional<Clock::time_point> wakeUp() const;

    // Queues a message; it is cut at the maximum packet size.
    void sendMessage(const ByteArray& message, Sent sent);
    // Queues a message sent as one packet whose checksum field is wrong.
    void sendBadChecksum(const ByteArray& message, Sent sent);
    // Bytes written exactly as given: no garbage, no pieces.
    void writeRaw(const ByteArray& bytes, TtyWriter::Written written);
    // An 8-byte message header whose length field says `length`.
    void writeBadLength(std::uint16_t length, TtyWriter::Written written);
    // Sets a state without telling anyone; false unless `encoded` is one typed value.
    bool setState(std::uint16_t id, const ByteArray& encoded);

private:
    struct Outgoing {
        ByteArray message;
        bool badChecksum;
        Sent sent;
        std::vector<ByteArray> packets;  // cut when the message starts, with its frame id
        std::size_t next = 0;
        int nacks = 0;
    };
    enum class Wait { Idle, Writing, Response };

    // Hands on what the cutter can cut now; `abandon` first gives up on what waits.
    void deliver(bool abandon);
    void dropped(ByteArray* run);
    void onPacket(const ByteArray& packet);
    void onMessagePacket(const ByteArray& packet);
    void onResponse(const ByteArray& packet);
    void onMessage(const ByteArray& message);
    void onSetState(const HostLinkValueMessage& request);
    void onGetState(const HostLinkUInt16Message& request);
    void onSubscription(const HostLinkUInt16Message& request, bool subscribe);
    void reply(const HostLinkMessageSerializable& message);

    AcknowledgeType answerFor();
    void respond(AcknowledgeType type);
    void writePacket(const ByteArray& packet, TtyWriter::Written written);
    void startNext();
    bool cutPackets(Outgoing& out);
    void transmit();
    void finish(const std::string& failure);
    unsigned char nextFrameId() { return m_frameCounter++; }

    void tap(bool outbound, const ByteArray& bytes) const {
        if (m_tap && !bytes.empty()) m_tap(outbound, bytes);
    }

    TtyWriter& m_writer;
    Tap m_tap;
    Say m_say;
    int m_maxPacketSize;
    Misbehaviour m_misbehaviour;

    HostLinkPacketCutter m_cutter;
    Clock::time_point m_lastRx{};
    HostLinkFrameAssembler m_frames;  // incoming messages

    std::map<std::uint16_t, ByteArray> m_states;  // state id -> encoded typed value
    std::set<std::uint16_t> m_subscribed;

    unsigned char m_frameCounter = 0;  // frame ids of response frames and messages alike
    std::deque<Outgoing> m_queue;      // front: the message being sent
    Wait m_wait = Wait::Idle;
    Clock::time_point m_deadline{};
    unsigned m_transmission = 0;  // tells a stale write report from the current one
    std::uint32_t m_garbageState = 1;
};

}  // namespace hostsim

#endif
