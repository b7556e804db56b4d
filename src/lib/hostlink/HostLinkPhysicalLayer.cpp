#include "HostLinkPhysicalLayer.h"

#include <iomanip>
#include <sstream>

#include "HostLinkFrame.h"
#include "HostLinkLogging.h"
#include "HostLinkPacket.h"

namespace {

constexpr int kDefaultMaxPacketSize = 65535;
constexpr int kBytesPerDumpLine = 16;

}  // namespace

bool HostLinkPhysicalLayer::Properties::contains(DeviceProperties key) const {
    return m_values.count(key) != 0;
}

int HostLinkPhysicalLayer::Properties::getInt(DeviceProperties key) const {
    const auto it = m_values.find(key);
    return it == m_values.end() ? 0 : std::stoi(it->second);
}

std::string HostLinkPhysicalLayer::Properties::getString(DeviceProperties key) const {
    const auto it = m_values.find(key);
    return it == m_values.end() ? std::string() : it->second;
}

void HostLinkPhysicalLayer::Properties::setInt(DeviceProperties key, int value) {
    m_values[key] = std::to_string(value);
}

void HostLinkPhysicalLayer::Properties::setString(DeviceProperties key, const std::string& value) {
    m_values[key] = value;
}

HostLinkPhysicalLayer::HostLinkPhysicalLayer(const Properties& properties)
    : m_maxPacketSize(properties.contains(MaxPacketSize) ? properties.getInt(MaxPacketSize)
                                                         : kDefaultMaxPacketSize) {
    LOG4CPLUS_DEBUG(hostlink::physicalLayerLogger(), "Max packet size: " << m_maxPacketSize);
}

HostLinkPhysicalLayer::~HostLinkPhysicalLayer() { m_observers.clear(); }

void HostLinkPhysicalLayer::addDataReceivedObserver(Observer observer) {
    m_observers.push_back(std::move(observer));
}

int HostLinkPhysicalLayer::getMaxPacketSize() const { return m_maxPacketSize; }

void HostLinkPhysicalLayer::notifyObservers(const ByteArray& packet) {
    for (const auto& observer : m_observers) observer(ByteArray(packet));
}

void HostLinkPhysicalLayer::printBuffer(const ByteArray& buffer, const char* message) {
    log4cplus::Logger& logger = hostlink::physicalLayerLogger();
    // Gate on the logger's own level only: building the dump is the expensive part.
    if (logger.getLogLevel() > log4cplus::TRACE_LOG_LEVEL) return;

    std::ostringstream text;
    if (message)
        text << message;
    else
        text.setstate(std::ios::badbit);  // nothing more is appended, as with a null char*
    text << std::hex << std::setfill('0');
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        if (i % kBytesPerDumpLine == 0) text << "\n 0x" << std::setw(4) << i << ": ";
        text << std::setw(2) << static_cast<unsigned>(buffer[i]) << ' ';
    }
    LOG4CPLUS_TRACE(logger, text.str());
    LOG4CPLUS_TRACE(logger, std::string(70, '='));
}

WriteDataResponse HostLinkPhysicalLayer::classifyAnswer(const ByteArray& answer) {
    bool ok = false;
    const int type = HostLinkPacket::frameType(answer, &ok);
    if (ok && type == FrameTypeResponse) {
        bool parsed = false;
        const AcknowledgeType ack = HostLinkRspFrame::parse(answer, &parsed);
        LOG4CPLUS_TRACE(hostlink::physicalLayerLogger(), "Received: " << ack);
        switch (parsed ? ack : AckTypeNone) {
            case AckTypeAck:
                return WriteDataOk;
            case AckTypeNack:
                return WriteDataNack;
            case AckTypeAckNack:
                return WriteDataRefused;
            default:
                return WriteDataFailed;
        }
    }
    LOG4CPLUS_ERROR(hostlink::physicalLayerLogger(),
                    "Expected ack, got something else: "
                        << type << " valid: " << (HostLinkPacket::verify(answer) ? 1 : 0));
    return WriteDataFailed;
}
