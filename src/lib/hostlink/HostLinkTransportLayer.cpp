#include "HostLinkTransportLayer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>
#include <thread>

#include "HostLinkLogging.h"
#include "HostLinkPacket.h"
#include "HostLinkPrinter.h"
#include "hostlink_frame_internal.h"
#include "hostlink_packet.h"

namespace {

constexpr int kMaxAttempts = 4;
constexpr std::chrono::microseconds kRetryPause(10000);

const std::string kTooManyFramesReason =
    "more than " + std::to_string(HostLinkTransportLayer::kMaxUnfinishedFrames) +
    " frames would be unfinished";
const std::string kTooManyBytesReason =
    "unfinished frames would hold more than " +
    std::to_string(HostLinkTransportLayer::kMaxUnfinishedBytes) + " bytes";

#define TRANSPORT_TRACE_ENTER(signature, detail) \
    HOSTLINK_TRACE_ENTER(logger(), signature, "HostLinkTransportLayer", detail)

log4cplus::Logger& logger() { return hostlink::transportLogger(); }

}  // namespace

HostLinkTransportLayer::HostLinkTransportLayer(HostLinkPhysicalLayer* layer) : m_layer(layer) {
    // Last: a layer that already runs may deliver at once, to a transport it must find whole.
    m_layerObserver =
        m_layer->addDataReceivedObserver([this](ByteArray packet) { on_data_received(packet); });
}

HostLinkTransportLayer::~HostLinkTransportLayer() {
    // The layer is the user's: it may outlive this (or be gone already).
    HostLinkPhysicalLayer::removeDataReceivedObserver(m_layerObserver);
    m_observers.clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_frames.clear();
}

void HostLinkTransportLayer::initTransportLayer() {
    TRANSPORT_TRACE_ENTER("virtual void HostLinkTransportLayer::initTransportLayer()", "");
    m_layer->init();
}

void HostLinkTransportLayer::shutdown() {
    TRANSPORT_TRACE_ENTER("virtual void HostLinkTransportLayer::shutdown()", "");
    m_layer->shutdown();
}

bool HostLinkTransportLayer::writeMessage(const ByteArray& message, int maxPacketSize) {
    // One level check per message: TRACE is enabled only where DEBUG is.
    const bool verbose = logger().isEnabledFor(log4cplus::DEBUG_LOG_LEVEL);
    if (verbose) {
        TRANSPORT_TRACE_ENTER(
            "virtual bool HostLinkTransportLayer::writeMessage(const ByteArray&, int)",
            "Data size: " << message.size());
    }
    const int frameId = m_layer->nextFrameId();
    if (verbose)
        LOG4CPLUS_DEBUG(logger(), "Sending Frame: " << HostLinkPrinter::printHostLinkMessage(message));
    if (maxPacketSize <= 0) maxPacketSize = m_layer->getMaxPacketSize();

    // The caller's message stays alive throughout: the packets are cut from it, uncopied.
    const hostlink::MessagePackets frame(
        message.data(), static_cast<uint32_t>(message.size()), frameId, maxPacketSize,
        hostLinkMessageCrc16(message.data(), static_cast<uint32_t>(message.size())));
    const unsigned int count = frame.count();
    if (verbose) LOG4CPLUS_TRACE(logger(), "Sending in: " << count << " packets");
    if (count == 0) {
        if (message.empty()) return true;
        // Either no room for data in a packet or more packets than a frame can number.
        LOG4CPLUS_ERROR(logger(), "Unable to frame a message of "
                                      << message.size() << " bytes with maximum packet size "
                                      << maxPacketSize);
        return false;
    }

    for (unsigned int i = 0; i < count; ++i) {
        const ByteArray packet = frame.packet(static_cast<int>(i));
        if (verbose) {
            LOG4CPLUS_TRACE(logger(), "Sending Packet: \n"
                                          << HostLinkPrinter::printHostLinkPacket(packet));
        }
        for (int attempts = 1;; ++attempts) {
            const WriteDataResponse response = m_layer->writeData(packet);
            if (response == WriteDataRefused || response == WriteDataFailed) {
                LOG4CPLUS_ERROR(logger(), "Unable to write data to the physical layer: "
                                              << static_cast<int>(response));
                return false;
            }
            if (verbose) LOG4CPLUS_TRACE(logger(), "Write response: " << static_cast<int>(response));
            if (response != WriteDataNack) break;
            if (attempts == kMaxAttempts) {
                LOG4CPLUS_ERROR(logger(),
                                "Unable to write data to the physical layer: rejected after "
                                    << attempts << " retries");
                return false;
            }
            std::this_thread::sleep_for(kRetryPause);
        }
    }
    return true;
}

std::size_t HostLinkTransportLayer::unfinishedBytes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_heldBytes;
}

bool HostLinkTransportLayer::dropOldest(int keep, const std::string& reason) {
    auto oldest = m_frames.end();
    for (auto it = m_frames.begin(); it != m_frames.end(); ++it) {
        if (it->first == keep) continue;
        if (oldest == m_frames.end() || it->second.opened < oldest->second.opened) oldest = it;
    }
    if (oldest == m_frames.end()) return false;
    LOG4CPLUS_ERROR(logger(), "Dropping unfinished frame " << oldest->first << ": " << reason);
    m_heldBytes -= oldest->second.held;
    m_frames.erase(oldest);
    return true;
}

void HostLinkTransportLayer::addMessageReceivedObserver(std::function<void(ByteArray)> observer) {
    m_observers.push_back(std::move(observer));
}

void HostLinkTransportLayer::on_data_received(const ByteArray& packet) {
    const bool verbose = logger().isEnabledFor(log4cplus::DEBUG_LOG_LEVEL);
    if (verbose) {
        TRANSPORT_TRACE_ENTER("void HostLinkTransportLayer::on_data_received(const ByteArray&)",
                              "Data size: " << packet.size());
        LOG4CPLUS_TRACE(logger(), "Packet received: \n"
                                      << HostLinkPrinter::printHostLinkPacket(packet));
    }
    if (HostLinkPacket::frameType(packet) != FrameTypeMessage) return;
    const int id = HostLinkPacket::frameId(packet);
    if (verbose) LOG4CPLUS_TRACE(logger(), "Incoming frame id: " << id);

    ByteArray message;
    if (!takeMessage(id, packet, verbose, &message)) return;
    if (verbose) {
        LOG4CPLUS_TRACE(logger(), "Frame id: " << id << " is complete");
        LOG4CPLUS_DEBUG(logger(), "Frame received: " << HostLinkPrinter::printHostLinkMessage(message));
    }
    // Each observer gets its own copy; the last one can have the original.
    for (auto it = m_observers.begin(); it != m_observers.end(); ++it) {
        if (std::next(it) == m_observers.end())
            (*it)(std::move(message));
        else
            (*it)(ByteArray(message));
    }
}

bool HostLinkTransportLayer::takeMessage(int id, const ByteArray& packet, bool verbose,
                                         ByteArray* message) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_frames.find(id);
    if (found == m_frames.end()) {
        // A whole message in one packet, the common case, needs no frame to collect it.
        const auto size = static_cast<uint16_t>(std::min<std::size_t>(packet.size(), UINT16_MAX));
        uint16_t dataLength = 0;
        int ok = 0;
        const uint8_t* data = hostLinkPacketGetData(packet.data(), size, &dataLength, &ok);
        if (ok && HostLinkPacket::last(packet)) {
            message->assign(data, data + dataLength);
            return true;
        }
        while (m_frames.size() >= kMaxUnfinishedFrames && dropOldest(id, kTooManyFramesReason)) {
        }
        found = m_frames.emplace(id, PendingFrame{}).first;
        found->second.opened = m_nextOpened++;
        found->second.held = found->second.frame.heldBytes();
        m_heldBytes += found->second.held;
    }
    PendingFrame& pending = found->second;
    pending.frame.addPacket(packet);
    m_heldBytes = m_heldBytes - pending.held + pending.frame.heldBytes();
    pending.held = pending.frame.heldBytes();
    if (++pending.packets > HOSTLINK_FRAME_MAX_PACKETS) {
        m_heldBytes -= pending.held;
        m_frames.erase(found);
        LOG4CPLUS_ERROR(logger(), "Frame id: " << id << " dropped: more than "
                                               << HOSTLINK_FRAME_MAX_PACKETS
                                               << " packets without a last packet");
        return false;
    }
    while (m_heldBytes > kMaxUnfinishedBytes && dropOldest(id, kTooManyBytesReason)) {
    }
    if (!pending.frame.complete()) {
        if (verbose) LOG4CPLUS_TRACE(logger(), "Frame id: " << id << " is not complete");
        return false;
    }
    m_heldBytes -= pending.held;
    *message = pending.frame.takeData();
    m_frames.erase(found);
    return true;
}
