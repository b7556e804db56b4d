/*
 * Turns whole messages into host-link packets for a physical layer, and incoming message packets
 * back into whole messages. Sending cuts the message into a MessagePackets frame that carries one
 * frame id and a CRC over the whole message, then writes the packets in order. A negatively
 * acknowledged packet is retried after a pause, and sending stops at the first refusal or failure.
 * Receiving runs on the layer's thread through the observer registered in the constructor:
 * non-message frames are skipped, and the rest go to the frame assembler under m_mutex. Each
 * completed message goes to every registered observer, outside the lock.
 */
#include "HostLinkTransportLayer.h"

#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "HostLinkKeptTexts.h"
#include "HostLinkLogging.h"
#include "HostLinkPacket.h"
#include "HostLinkPrinter.h"
#include "hostlink_frame_internal.h"
#include "hostlink_packet.h"

namespace {

// Pause before resending a negatively acknowledged packet: 10000 µs is 10 ms, so a packet refused
// on all 4 attempts waits 3 times, 30 ms in all.
constexpr std::chrono::microseconds kRetryPause(10000);

// Fills in this file's logger and class name, so each call site gives only the signature and the
// detail.
#define TRANSPORT_TRACE_ENTER(signature, detail) \
    HOSTLINK_TRACE_ENTER(logger(), signature, "HostLinkTransportLayer", detail)

// Every log line here goes through this one shared transport logger, so one level setting controls
// all of them.
log4cplus::Logger& logger() { return hostlink::transportLogger(); }

}  // namespace

// By the time the body runs, the assembler, the mutex and the empty observer list already exist,
// so a packet delivered during registration finds them ready.
HostLinkTransportLayer::HostLinkTransportLayer(HostLinkPhysicalLayer* layer) : m_layer(layer) {
    // Last: a layer that already runs may deliver at once, to a transport it must find whole.
    m_layerObserver =
        m_layer->addDataReceivedObserver([this](ByteArray packet) { onLayerPacket(packet); });
}

// Removal comes first and waits out any delivery in progress, so no onLayerPacket can still be
// reading m_observers when it is cleared below.
HostLinkTransportLayer::~HostLinkTransportLayer() {
    // The layer is the user's: it may outlive this (or be gone already).
    HostLinkPhysicalLayer::removeDataReceivedObserver(m_layerObserver);
    m_observers.clear();
}

// Starting the layer starts its receiving threads, so observers added after this call may miss
// messages that arrive first.
void HostLinkTransportLayer::initTransportLayer() {
    TRANSPORT_TRACE_ENTER("virtual void HostLinkTransportLayer::initTransportLayer()", "");
    m_layer->init();
}

void HostLinkTransportLayer::shutdown() {
    TRANSPORT_TRACE_ENTER("virtual void HostLinkTransportLayer::shutdown()", "");
    m_layer->shutdown();
}

// Drops the outcome, attempt count and answer, keeping only whether every packet was acknowledged.
bool HostLinkTransportLayer::writeMessage(const ByteArray& message, int maxPacketSize) {
    return sendMessage(message, maxPacketSize).ok();
}

HostLinkSendResult HostLinkTransportLayer::sendMessage(const ByteArray& message,
                                                       int maxPacketSize) {
    // One level check per message: TRACE is enabled only where DEBUG is.
    const bool verbose = logger().isEnabledFor(log4cplus::DEBUG_LOG_LEVEL);
    if (verbose) {
        TRANSPORT_TRACE_ENTER(hostlink::kept::kSendSignature, "Data size: " << message.size());
    }
    // The frame id is drawn from the layer before the message is checked, and every packet of this
    // frame is cut with it.
    const int frameId = m_layer->nextFrameId();
    if (verbose)
        LOG4CPLUS_DEBUG(logger(),
                        "Sending Frame: " << HostLinkPrinter::printHostLinkMessage(message));
    // Example: 0 or -1 falls back to the layer's own maximum; a positive value is used as given.
    if (maxPacketSize <= 0) maxPacketSize = m_layer->getMaxPacketSize();

    // The caller's message stays alive throughout: the packets are cut from it, uncopied.
    const hostlink::MessagePackets frame(
        message.data(), static_cast<uint32_t>(message.size()), frameId, maxPacketSize,
        hostLinkMessageCrc16(message.data(), static_cast<uint32_t>(message.size())));
    const unsigned int count = frame.count();
    if (verbose) LOG4CPLUS_TRACE(logger(), "Sending in: " << count << " packets");
    HostLinkSendResult result;
    // Zero packets has two causes. An empty message ends here as Acknowledged with attempts 0 and
    // answer WriteDataOk, the defaults. Any other message could not be framed.
    if (count == 0) {
        if (message.empty()) return result;
        // Either no room for data in a packet or more packets than a frame can number.
        LOG4CPLUS_ERROR(logger(), "Unable to frame a message of "
                                      << message.size() << " bytes with maximum packet size "
                                      << maxPacketSize);
        result.outcome = HostLinkSendResult::NotFramed;
        return result;
    }

    for (unsigned int i = 0; i < count; ++i) {
        const ByteArray packet = frame.packet(static_cast<int>(i));
        if (verbose) {
            LOG4CPLUS_TRACE(logger(), "Sending Packet: \n"
                                          << HostLinkPrinter::printHostLinkPacket(packet));
        }
        // attempts restarts at 1 for each packet, so the result reports the attempts of the last
        // packet written, not a total.
        for (result.attempts = 1;; ++result.attempts) {
            result.answer = m_layer->writeData(packet);
            // Refusal and failure end the whole message at once, with no retry, and any packets
            // not yet sent are abandoned.
            if (result.answer == WriteDataRefused || result.answer == WriteDataFailed) {
                LOG4CPLUS_ERROR(logger(), "Unable to write data to the physical layer: "
                                              << static_cast<int>(result.answer));
                result.outcome = result.answer == WriteDataRefused ? HostLinkSendResult::Refused
                                                                   : HostLinkSendResult::NoAnswer;
                return result;
            }
            if (verbose)
                LOG4CPLUS_TRACE(logger(), "Write response: " << static_cast<int>(result.answer));
            // Only a negative acknowledgement is retried; every other answer counts as done and
            // moves on to the next packet.
            if (result.answer != WriteDataNack) break;
            // With kMaxAttempts 4, the fourth NACK for the same packet ends the message as Refused
            // with attempts 4.
            if (result.attempts == kMaxAttempts) {
                LOG4CPLUS_ERROR(logger(), hostlink::kept::kRejectedAfter
                                              << result.attempts
                                              << hostlink::kept::kRejectedAfterEnd);
                result.outcome = HostLinkSendResult::Refused;
                return result;
            }
            std::this_thread::sleep_for(kRetryPause);
        }
    }
    // Reaching here means every packet got an answer that ended its loop, so outcome keeps its
    // default Acknowledged.
    return result;
}

std::size_t HostLinkTransportLayer::unfinishedBytes() const {
    // The assembler is also changed on the receiving thread, so even this read takes the lock.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_assembler.unfinishedBytes();
}

// Takes no lock, because observers are meant to be added before the layer starts delivering.
void HostLinkTransportLayer::addMessageReceivedObserver(std::function<void(ByteArray)> observer) {
    m_observers.push_back(std::move(observer));
}

void HostLinkTransportLayer::onLayerPacket(const ByteArray& packet) {
    const bool verbose = logger().isEnabledFor(log4cplus::DEBUG_LOG_LEVEL);
    if (verbose) {
        TRANSPORT_TRACE_ENTER(hostlink::kept::kPacketReceivedSignature,
                              "Data size: " << packet.size());
        LOG4CPLUS_TRACE(logger(), "Packet received: \n"
                                      << HostLinkPrinter::printHostLinkPacket(packet));
    }
    // Reset and interrupt frames are logged above when verbose but not assembled; only message
    // frames reach the assembler.
    if (HostLinkPacket::frameType(packet) != FrameTypeMessage) return;
    const int id = HostLinkPacket::frameId(packet);
    if (verbose) LOG4CPLUS_TRACE(logger(), "Incoming frame id: " << id);

    ByteArray message;
    if (!takeMessage(id, packet, verbose, &message)) return;
    if (verbose) {
        LOG4CPLUS_TRACE(logger(), "Frame id: " << id << " is complete");
        LOG4CPLUS_DEBUG(logger(),
                        "Frame received: " << HostLinkPrinter::printHostLinkMessage(message));
    }
    // Each observer gets its own copy; the last one can have the original.
    for (auto it = m_observers.begin(); it != m_observers.end(); ++it) {
        // Example with three observers: the first two get copies, and the third gets the moved
        // original, so one copy is saved.
        if (std::next(it) == m_observers.end())
            (*it)(std::move(message));
        else
            (*it)(ByteArray(message));
    }
}

// The assembler runs under the lock, but logging is done after the lock is released, so a slow
// logger does not hold up unfinishedBytes() or the next packet.
bool HostLinkTransportLayer::takeMessage(int id, const ByteArray& packet, bool verbose,
                                         ByteArray* message) {
    std::vector<HostLinkFrameAssembler::Drop> drops;
    bool complete = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // drops can name any frames the assembler gave up on while taking this packet, including
        // frames other than this packet's own.
        complete = m_assembler.addPacket(packet, message, &drops);
    }
    bool dropped = false;  // this packet's own frame
    for (const HostLinkFrameAssembler::Drop& drop : drops) {
        const std::string reason = HostLinkFrameAssembler::describe(drop.reason);
        // TooManyPackets gets its own wording; the other reasons are logged as unfinished frames
        // being dropped.
        if (drop.reason == HostLinkFrameAssembler::TooManyPackets) {
            LOG4CPLUS_ERROR(logger(), "Frame id: " << drop.frameId << " dropped: " << reason);
        } else {
            LOG4CPLUS_ERROR(logger(),
                            "Dropping unfinished frame " << drop.frameId << ": " << reason);
        }
        // Tracks whether this packet's own frame was dropped, so the "not complete" trace below is
        // not logged for a frame that no longer exists.
        dropped = dropped || drop.frameId == id;
    }
    if (!complete && !dropped && verbose)
        LOG4CPLUS_TRACE(logger(), "Frame id: " << id << " is not complete");
    // message is filled only when this returns true.
    return complete;
}
