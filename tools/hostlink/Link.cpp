/*
 * Builds and drives the tool's connection to the host. The constructor checks the chosen layer's
 * required options and builds the layer through makeLayer. It can tap every packet into a pcapng
 * capture, then wraps the layer in a transport that hands received messages to the observer, and
 * starts the layer last. send turns the transport's HostLinkSendResult into a worded failure.
 * Inbox is a queue guarded by a mutex and condition variable that carries messages in order from
 * the receiving thread to a waiting thread.
 */
#include "Link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "HostLinkPrinter.h"
#include "HostLinkVocabulary.h"
#include "ToolError.h"

namespace hostlinktool {

namespace {

// The options a layer cannot start without, checked before it is built.
void checkLayerOptions(const Options& o) {
    // For uart the device must exist and be readable and writable now. A bad path is then reported
    // with the system's errno text before any layer is built.
    if (o.layer == "uart") {
        if (!o.properties.contains(DevicePath)) usageError("the uart layer needs --device PATH");
        const std::string path = o.properties.getString(DevicePath);
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || ::access(path.c_str(), R_OK | W_OK) != 0)
            failure(path + ": " + std::strerror(errno));
    } else if (o.layer == "spi" || o.layer == "i2c") {
        // SPI and I2C each need the device, the interrupt GPIO and their own bus key. The dummy
        // layer and unknown names pass unchecked here; makeLayer refuses the unknown ones.
        const char* needed = o.layer == "spi" ? "--spi-speed HZ" : "--i2c-address N";
        const DeviceProperties busKey = o.layer == "spi" ? SpiParam : I2cSlaveAddress;
        if (!o.properties.contains(DevicePath) || !o.properties.contains(IrqGpio) ||
            !o.properties.contains(busKey))
            usageError("the " + o.layer + " layer needs --device PATH, --gpio N and " + needed);
    }
}

}  // namespace

std::string messageName(MessageId id) {
    const auto it = messageIdToString.find(id);
    return it != messageIdToString.end() ? it->second : "message";
}

std::string dump(const ByteArray& message) {
    std::string text = HostLinkPrinter::printHostLinkMessage(message);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

void Inbox::push(ByteArray message) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.push_back(std::move(message));
    // notify_all wakes every thread waiting in pop, and each rechecks the queue under the lock.
    m_changed.notify_all();
}

bool Inbox::pop(std::chrono::steady_clock::time_point deadline, ByteArray* message) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate form copes with spurious wakeups. It returns false only if the queue is still
    // empty at the deadline, so a message already queued is returned at once even when the
    // deadline has passed.
    if (!m_changed.wait_until(lock, deadline, [this] { return !m_messages.empty(); })) return false;
    *message = std::move(m_messages.front());
    m_messages.pop_front();
    return true;
}

Link::Link(const Options& o, std::function<void(ByteArray)> observer) : m_options(o) {
    checkLayerOptions(o);
    std::string error;
    m_layer = makeLayer(o.layer, o.properties, &error);
    if (!m_layer) usageError(error);
    if (!o.capture.empty()) {
        m_capture = std::make_unique<hostlinkcapture::PcapngWriter>();
        std::string name = "hostlink " + o.layer;
        if (o.properties.contains(DevicePath)) name += " on " + o.properties.getString(DevicePath);
        if (!m_capture->open(o.capture, name, &error)) failure(error);
        hostlinkcapture::PcapngWriter* capture = m_capture.get();
        m_layer->setPacketTap(
            [capture](HostLinkPhysicalLayer::TapDirection way, const ByteArray& packet) {
                // The layer's Sent direction becomes Outbound in the capture; every other
                // direction becomes Inbound.
                capture->write(way == HostLinkPhysicalLayer::TapDirection::Sent
                                   ? hostlinkcapture::Direction::Outbound
                                   : hostlinkcapture::Direction::Inbound,
                               packet);
            });
    }
    // The transport and its observer are in place before init is called below.
    m_transport = std::make_unique<HostLinkTransportLayer>(m_layer.get());
    m_transport->addMessageReceivedObserver(std::move(observer));
    // Started here rather than by the transport, which does not say whether it worked.
    if (!m_layer->init()) {
        // The failure names the layer, and the device path when one was given, e.g. "cannot start
        // the uart layer on /dev/ttyS1".
        std::string where = o.layer + " layer";
        if (o.properties.contains(DevicePath)) where += " on " + o.properties.getString(DevicePath);
        failure("cannot start the " + where);
    }
}

Link::~Link() { m_transport->shutdown(); }

void Link::send(const ByteArray& message) {
    bool ok = false;
    // The id is used only to name the message in the errors below.
    const MessageId id = HostLinkMessage::messageId(message, &ok);
    const HostLinkSendResult sent = m_transport->sendMessage(message, 0);
    const std::string what = messageName(id);
    // Each outcome other than Acknowledged leads to failure, with text saying how the send ended.
    switch (sent.outcome) {
        case HostLinkSendResult::Acknowledged:
            return;
        case HostLinkSendResult::Refused:
            // A WriteDataNack answer is reported with the number of attempts. Any other refusal is
            // worded as the dummy layer refusing, or as the host setting both acknowledgement
            // bits.
            if (sent.answer == WriteDataNack)
                failure(what + " refused by the host: negatively acknowledged " +
                        std::to_string(sent.attempts) + " times");
            failure(what + " refused by the " +
                    (m_options.layer == "dummy" ? std::string("dummy layer, which talks to nothing")
                                                : "host (both acknowledgement bits set)"));
        case HostLinkSendResult::NoAnswer:
            // The time quoted is the AckTimeoutMs property, which optionsFrom sets to 200 unless
            // the user overrides it.
            failure("no acknowledgement for " + what + " within " +
                    std::to_string(m_options.properties.getInt(AckTimeoutMs)) +
                    " ms (no answer, or not a valid response)");
        // NotFramed leaves the switch, as does any outcome not listed, and ends in the generic
        // message below.
        case HostLinkSendResult::NotFramed:
            break;
    }
    failure(what + " could not be sent");
}

}  // namespace hostlinktool
