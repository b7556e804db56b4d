#include "HostLinkPhysicalLayer.h"

#include <atomic>
#include <condition_variable>
#include <iomanip>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>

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
    : m_observers(std::make_shared<Observers>()),
      m_maxPacketSize(properties.contains(MaxPacketSize) ? properties.getInt(MaxPacketSize)
                                                         : kDefaultMaxPacketSize) {
    LOG4CPLUS_DEBUG(hostlink::physicalLayerLogger(), "Max packet size: " << m_maxPacketSize);
}

// The observers of a layer, apart from it so that a handle can tell whether they still
// exist. The list changes only while no delivery runs, or on the delivering thread itself,
// so a delivery walks it without the lock.
struct HostLinkPhysicalLayer::Observers {
    struct Registered {
        std::uint64_t id;
        Observer observer;
        std::atomic<bool> removed{false};  // no longer called; erased once no delivery runs
        Registered(std::uint64_t i, Observer o) : id(i), observer(std::move(o)) {}
    };

    std::mutex mutex;  // guards everything but the walk of a delivery
    std::condition_variable deliveriesDone;
    int deliveries = 0;
    std::thread::id deliveringThread;
    std::uint64_t nextId = 1;
    std::list<Registered> list;

    // Waits, unless this thread delivers, until no delivery runs; true when it may change
    // the list's links.
    bool waitForNoDelivery(std::unique_lock<std::mutex>& lock) {
        if (deliveringThread == std::this_thread::get_id()) return false;
        deliveriesDone.wait(lock, [this] { return deliveries == 0; });
        return true;
    }
};

HostLinkPhysicalLayer::~HostLinkPhysicalLayer() = default;

HostLinkPhysicalLayer::ObserverHandle HostLinkPhysicalLayer::addDataReceivedObserver(
    Observer observer) {
    std::unique_lock<std::mutex> lock(m_observers->mutex);
    m_observers->waitForNoDelivery(lock);  // (the delivering thread itself may add at once)
    const std::uint64_t id = m_observers->nextId++;
    m_observers->list.emplace_back(id, std::move(observer));
    return ObserverHandle{m_observers, id};
}

void HostLinkPhysicalLayer::removeDataReceivedObserver(const ObserverHandle& handle) {
    const std::shared_ptr<Observers> observers = handle.observers.lock();
    if (!observers) return;  // the layer is gone, and its observers with it
    std::unique_lock<std::mutex> lock(observers->mutex);
    for (Observers::Registered& entry : observers->list)
        if (entry.id == handle.id) entry.removed = true;
    if (observers->waitForNoDelivery(lock))
        observers->list.remove_if([](const Observers::Registered& e) { return e.removed.load(); });
}

int HostLinkPhysicalLayer::getMaxPacketSize() const { return m_maxPacketSize; }

void HostLinkPhysicalLayer::setPacketTap(PacketTap tap) { m_tap = std::move(tap); }

void HostLinkPhysicalLayer::tapPacket(TapDirection direction, const ByteArray& packet) const {
    if (m_tap) m_tap(direction, packet);
}

void HostLinkPhysicalLayer::notifyObservers(const ByteArray& packet) {
    Observers& observers = *m_observers;
    {
        std::lock_guard<std::mutex> lock(observers.mutex);
        ++observers.deliveries;
        observers.deliveringThread = std::this_thread::get_id();
    }
    for (const Observers::Registered& entry : observers.list)
        if (!entry.removed) entry.observer(ByteArray(packet));
    std::lock_guard<std::mutex> lock(observers.mutex);
    if (--observers.deliveries == 0) {
        observers.deliveringThread = std::thread::id();
        observers.deliveriesDone.notify_all();
    }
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
