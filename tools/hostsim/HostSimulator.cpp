/*
 * Plays the host side of the link. onBytes feeds the packet cutter, and deliver hands each cut
 * packet to onPacket and reports runs of dropped bytes. Message packets are acknowledged and
 * reassembled, and complete state messages are served from m_states and m_subscribed, with replies
 * sent back through sendMessage. Outgoing messages wait in m_queue while m_wait moves from Idle to
 * Writing for the front packet, then to Response until the peer answers or the deadline passes;
 * finish pops the message, reports its outcome and starts the next. tick and wakeUp drive both
 * timeouts.
 */
#include "HostSimulator.h"

#include "Hex.h"
#include "HostLinkPacket.h"
#include "HostLinkPrinter.h"
#include "StateValue.h"

namespace hostsim {

namespace {

// The printer ends every field with a blank; a line should not.
std::string readable(const ByteArray& message) {
    std::string text = HostLinkPrinter::printHostLinkMessage(message);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace

HostSimulator::HostSimulator(TtyWriter& writer, Say say, int maxPacketSize)
    : m_writer(writer), m_say(std::move(say)), m_maxPacketSize(maxPacketSize) {}

// --- receiving ---------------------------------------------------------------------------

void HostSimulator::onBytes(const unsigned char* bytes, std::size_t count, Clock::time_point now) {
    m_lastRx = now;
    m_cutter.append(bytes, count);
    deliver(false);
}

void HostSimulator::deliver(bool abandon) {
    ByteArray run;  // bytes dropped one piece after another are told as one run
    HostLinkPacketCutter::Piece piece;
    // With abandon set, the first piece comes from abandon(), which gives up on the bytes still
    // waiting; later pieces come from next() as usual.
    for (bool more = abandon ? m_cutter.abandon(&piece) : m_cutter.next(&piece); more;
         more = m_cutter.next(&piece)) {
        if (piece.kind != HostLinkPacketCutter::Packet) {
            run.insert(run.end(), piece.bytes.begin(), piece.bytes.end());
            continue;
        }
        // The dropped run is reported before the packet that ends it, so say lines and tap records
        // keep the order the bytes arrived in.
        dropped(&run);
        tap(false, piece.bytes);
        onPacket(piece.bytes);
    }
    dropped(&run);
}

void HostSimulator::dropped(ByteArray* run) {
    if (run->empty()) return;
    tap(false, *run);
    m_say("dropped " + toolcli::toHex(*run, " "));
    run->clear();
}

void HostSimulator::onPacket(const ByteArray& packet) {
    m_say("rx " + toolcli::toHex(packet, " "));
    // A packet that fails verification is NACKed whatever its type, before anything in it is used.
    if (!HostLinkPacket::verify(packet)) {
        respond(AckTypeNack);
        return;
    }
    switch (HostLinkPacket::frameType(packet)) {
        case FrameTypeResponse:
            onResponse(packet);
            break;
        case FrameTypeMessage:
            onMessagePacket(packet);
            break;
        default:  // reset and interrupt frames mean nothing on a UART
            respond(AckTypeNack);
            break;
    }
}

void HostSimulator::onMessagePacket(const ByteArray& packet) {
    const AcknowledgeType answer = answerFor();
    // The response frame goes out before reassembly. With nackNext at 2 and ackNack off, the first
    // two message packets are NACKed and not kept, and the third is ACKed and assembled.
    if (!m_misbehaviour.silent) respond(answer);
    // A packet not accepted is sent again or given up by the peer: keep none of it.
    if (m_misbehaviour.silent || answer != AckTypeAck) return;

    ByteArray message;
    std::vector<HostLinkFrameAssembler::Drop> drops;
    // True only when this packet completes a message; each frame the assembler gives up on comes
    // back in drops and is reported on its own line.
    const bool complete = m_frames.addPacket(packet, &message, &drops);
    for (const HostLinkFrameAssembler::Drop& drop : drops) {
        m_say("frame " + std::to_string(drop.frameId) +
              " dropped: " + HostLinkFrameAssembler::describe(drop.reason));
    }
    if (complete) onMessage(message);
}

void HostSimulator::onMessage(const ByteArray& message) {
    m_say("message in: " + readable(message));
    bool ok = false;
    switch (HostLinkMessage::messageId(message, &ok)) {
        case SetStateMessage:
            onSetState(HostLinkValueMessage(message));
            break;
        case GetStateMessage:
            onGetState(HostLinkUInt16Message(message));
            break;
        case SubscribeStateMessage:
            onSubscription(HostLinkUInt16Message(message), true);
            break;
        case UnsubscribeStateMessage:
            onSubscription(HostLinkUInt16Message(message), false);
            break;
        default:  // everything else is only shown
            break;
    }
}

void HostSimulator::onSetState(const HostLinkValueMessage& request) {
    HostLinkValueMessage response(SetStateResponseMessage);
    HostLinkValueMessage changed(StateChangedMessage);
    for (int i = 0; i < request.size(); ++i) {
        bool ok = false;
        const std::uint16_t id = request.getTag(i, &ok);
        ByteArray value;
        // Items with an unreadable tag or value are skipped and left out of the response.
        if (!ok || !readEncodedValue(request, i, &value)) continue;
        auto it = m_states.find(id);
        // differs is computed before the table is overwritten. Setting a state to the value it
        // already holds is answered in the response but sends no StateChanged.
        const bool differs = it == m_states.end() || it->second != value;
        m_states[id] = value;
        appendEncodedValue(response, id, value);
        if (differs && m_subscribed.count(id)) appendEncodedValue(changed, id, value);
    }
    // The response goes out before the StateChanged message, and that one only when at least one
    // subscribed state really changed.
    reply(response);
    if (changed.size() > 0) reply(changed);
}

void HostSimulator::onGetState(const HostLinkUInt16Message& request) {
    HostLinkValueMessage response(GetStateResponseMessage);
    for (int i = 0; i < request.size(); ++i) {
        bool ok = false;
        const std::uint16_t id = request.get(i, &ok);
        if (!ok) continue;
        auto it = m_states.find(id);
        if (it == m_states.end())
            response.addValueNil(id);
        else
            appendEncodedValue(response, id, it->second);
    }
    reply(response);
}

void HostSimulator::onSubscription(const HostLinkUInt16Message& request, bool subscribe) {
    HostLinkUInt16Message response(subscribe ? SubscribeStateResponseMessage
                                             : UnsubscribeStateResponseMessage);
    for (int i = 0; i < request.size(); ++i) {
        bool ok = false;
        const std::uint16_t id = request.get(i, &ok);
        if (!ok) continue;
        if (subscribe)
            m_subscribed.insert(id);
        else
            m_subscribed.erase(id);
        response.addValue(id);
    }
    reply(response);
}

void HostSimulator::reply(const HostLinkMessageSerializable& message) {
    sendMessage(message.serialize(), [this](const std::string& failure) {
        if (!failure.empty()) m_say("reply failed " + failure);
    });
}

void HostSimulator::onResponse(const ByteArray& packet) {
    // Accepts the packet only while the front message awaits an answer; this guard is also what
    // makes m_queue.front() valid below.
    if (m_wait != Wait::Response) {
        m_say("response ignored");
        return;
    }
    bool ok = false;
    Outgoing& out = m_queue.front();
    switch (HostLinkRspFrame::parse(packet, &ok)) {
        case AckTypeAck:
            ++out.next;
            out.nacks = 0;
            // An ACK moves on to the next packet and resets the NACK count; after the last packet
            // the message is done.
            if (out.next == out.packets.size())
                finish("");
            else
                transmit();
            break;
        case AckTypeNack:
            // A NACK resends the same packet up to kNackResends times. With 3, a packet is written
            // at most four times before the message fails with "nack".
            if (out.nacks < kNackResends) {
                ++out.nacks;
                transmit();
            } else {
                finish("nack");
            }
            break;
        case AckTypeAckNack:
            finish("refused");
            break;
        default:
            finish("no acknowledgement");
            break;
    }
}

// --- answering -----------------------------------------------------------------------------

AcknowledgeType HostSimulator::answerFor() {
    if (m_misbehaviour.nackNext > 0) {
        --m_misbehaviour.nackNext;
        return AckTypeNack;
    }
    return m_misbehaviour.ackNack ? AckTypeAckNack : AckTypeAck;
}

void HostSimulator::respond(AcknowledgeType type) {
    if (m_misbehaviour.silent) return;
    writePacket(HostLinkRspFrame::create(nextFrameId(), type), nullptr);
}

void HostSimulator::writePacket(const ByteArray& packet, TtyWriter::Written written) {
    ByteArray bytes;
    // No FF at all: the garbage can neither hold a marker nor start one with the packet.
    for (std::size_t i = 0; i < m_misbehaviour.garbage; ++i) {
        // A linear congruential step on m_garbageState, starting at 1, so the garbage repeats from
        // run to run. Taking % 0xFF keeps each byte in 0..0xFE.
        m_garbageState = m_garbageState * 1103515245u + 12345u;
        bytes.push_back(static_cast<unsigned char>((m_garbageState >> 16) % 0xFF));
    }
    tap(true, bytes);  // the garbage, a record of its own
    tap(true, packet);
    // The garbage and the packet go out in one write, so splitSize and pauseMs cut across both of
    // them.
    bytes.insert(bytes.end(), packet.begin(), packet.end());
    m_say("tx " + toolcli::toHex(packet, " "));
    m_writer.write(std::move(bytes), m_misbehaviour.splitSize, m_misbehaviour.pauseMs,
                   std::move(written));
}

// --- sending -------------------------------------------------------------------------------

void HostSimulator::sendMessage(const ByteArray& message, Sent sent) {
    m_queue.push_back({message, false, std::move(sent), {}});
    startNext();
}

void HostSimulator::sendBadChecksum(const ByteArray& message, Sent sent) {
    m_queue.push_back({message, true, std::move(sent), {}});
    startNext();
}

void HostSimulator::writeRaw(const ByteArray& bytes, TtyWriter::Written written) {
    tap(true, bytes);
    m_writer.write(bytes, 0, 0, std::move(written));
}

void HostSimulator::writeBadLength(std::uint16_t length, TtyWriter::Written written) {
    // The length goes low byte first: length 0x0102 gives FF FE 02 01, then the format byte, a
    // fresh frame id and two zero bytes.
    const ByteArray header{0xFF,
                           0xFE,
                           static_cast<unsigned char>(length & 0xFF),
                           static_cast<unsigned char>(length >> 8),
                           static_cast<unsigned char>(FormatMessage | FlagLast),
                           nextFrameId(),
                           0,
                           0};
    m_say("tx " + toolcli::toHex(header, " "));
    tap(true, header);
    m_writer.write(header, 0, 0, std::move(written));
}

bool HostSimulator::setState(std::uint16_t id, const ByteArray& encoded) {
    // A scratch message checks that the bytes form one typed value; on failure the table is
    // unchanged and nothing is sent.
    HostLinkValueMessage check(SetStateMessage);
    if (!appendEncodedValue(check, id, encoded)) return false;
    m_states[id] = encoded;
    return true;
}

void HostSimulator::startNext() {
    // Loops so that a message that cannot be cut is reported and the next one tried at once. It
    // stops when a message starts transmitting or the queue is empty.
    while (m_wait == Wait::Idle && !m_queue.empty()) {
        Outgoing& out = m_queue.front();
        if (!cutPackets(out)) {
            Outgoing failed = std::move(out);
            m_queue.pop_front();
            if (failed.sent) failed.sent(failed.message.empty() ? "empty message" : "too long");
            continue;
        }
        m_say("message out: " + readable(out.message));
        transmit();
    }
}

bool HostSimulator::cutPackets(Outgoing& out) {
    // The frame id is taken when the message starts, not when it is queued, and is used up even if
    // cutting fails. A bad-checksum message is cut at 0xFFFF, so it must fit one packet.
    const HostLinkMsgFrame frame(out.message, nextFrameId(),
                                 out.badChecksum ? 0xFFFF : m_maxPacketSize);
    const unsigned count = frame.packetCount();
    if (count == 0 || (out.badChecksum && count != 1)) return false;
    for (unsigned i = 0; i < count; ++i)
        out.packets.push_back(frame.serializePacket(static_cast<int>(i)));
    if (out.badChecksum) {
        ByteArray& packet = out.packets.front();
        // Inverting every bit of the last two bytes makes them differ from what was serialized.
        packet[packet.size() - 2] ^= 0xFF;
        packet[packet.size() - 1] ^= 0xFF;
    }
    return true;
}

void HostSimulator::transmit() {
    const Outgoing& out = m_queue.front();
    m_wait = Wait::Writing;
    // Each write gets a number. A report for an older number, or one arriving after the state has
    // left Writing, is ignored.
    const unsigned transmission = ++m_transmission;
    writePacket(out.packets[out.next], [this, transmission](bool written) {
        if (transmission != m_transmission || m_wait != Wait::Writing) return;
        if (!written) {
            finish("write failed");
            return;
        }
        // The peer cannot answer what it has not got: the wait starts with the last byte.
        m_wait = Wait::Response;
        m_deadline = Clock::now() + kResponseTimeout;
    });
}

void HostSimulator::finish(const std::string& failure) {
    Outgoing done = std::move(m_queue.front());
    m_queue.pop_front();
    m_wait = Wait::Idle;
    // Bumping the counter here voids the write report of a packet still in flight.
    ++m_transmission;
    if (done.sent) done.sent(failure);
    startNext();
}

// --- time ----------------------------------------------------------------------------------

void HostSimulator::tick(Clock::time_point now) {
    if (m_wait == Wait::Response && now >= m_deadline) finish("timeout");
    // After abandoning, m_lastRx moves to now, so any bytes still buffered get a fresh
    // kPartialTimeout.
    if (m_cutter.buffered() > 0 && now - m_lastRx >= kPartialTimeout) {
        m_lastRx = now;
        deliver(true);
    }
}

std::optional<Clock::time_point> HostSimulator::wakeUp() const {
    std::optional<Clock::time_point> at;
    if (m_wait == Wait::Response) at = m_deadline;
    if (m_cutter.buffered() > 0) {
        const auto partial = m_lastRx + kPartialTimeout;
        if (!at || partial < *at) at = partial;
    }
    return at;
}

}  // namespace hostsim
