#include "SyncSerialLayer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "HostLinkKeptTexts.h"
#include "HostLinkLogging.h"
#include "HostLinkPacket.h"
#include "SerialDevice.h"

namespace {

constexpr const char kModule[] = "HostLinkPhysicalLayer";
constexpr const char kSysfsGpio[] = "/sys/class/gpio";
// Sleeps before the further reads of an exchange; the first read comes after 5 ms.
constexpr int kFirstReadDelayMs = 5;
constexpr int kBackoffMs[] = {5, 10, 20, 40, 80};
// A packet's length field has 16 bits: a slave asking for more is not sending a packet.
constexpr unsigned int kMaxReadSize = 65535;
constexpr unsigned int kMinReadSize = 8;  // a packet header

log4cplus::Logger& logger() { return hostlink::physicalLayerLogger(); }

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Sysfs attributes take their value in one write; only an open that fails counts.
bool writeSysfs(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const ssize_t written = ::write(fd, text.data(), text.size());
    (void)written;
    ::close(fd);
    return true;
}

bool startsWithMarker(const ByteArray& answer) {
    return answer.size() >= 2 && answer[0] == 0xFF && answer[1] == 0xFE;
}

}  // namespace

SyncSerialLayer::SyncSerialLayer(const Properties& properties)
    : SyncSerialLayer(properties, nullptr, kSysfsGpio) {}

SyncSerialLayer::SyncSerialLayer(const Properties& properties, std::unique_ptr<SerialDevice> device,
                                 std::string gpioRoot)
    : HostLinkPhysicalLayer(properties), m_gpioRoot(std::move(gpioRoot)) {
    if (properties.contains(DevicePath) && properties.contains(IrqGpio)) {
        m_devicePath = properties.getString(DevicePath);
        m_gpio = properties.getInt(IrqGpio);
        LOG4CPLUS_DEBUG(logger(), "Serial device path: " << m_devicePath);
        LOG4CPLUS_DEBUG(logger(), "gpio: " << m_gpio);
    } else {
        LOG4CPLUS_ERROR(logger(), "Some of Serial device attributes not defined");
    }
    adoptDevice(std::move(device));
}

SyncSerialLayer::~SyncSerialLayer() {
    shutdown();
    m_device.reset();  // only now: the threads used it without a lock
}

void SyncSerialLayer::adoptDevice(std::unique_ptr<SerialDevice> device) {
    if (device && device->init()) m_device = std::move(device);
}

int SyncSerialLayer::openGpioValue(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

bool SyncSerialLayer::init() {
    if (m_gpioThread.joinable() || m_readThread.joinable()) {
        LOG4CPLUS_ERROR(logger(), "Sync serial hostlink physical layer already started");
        return false;
    }
    const std::string number = std::to_string(m_gpio);
    const std::string folder = m_gpioRoot + "/gpio" + number;
    if (!writeSysfs(m_gpioRoot + "/export", number))
        LOG4CPLUS_ERROR(logger(), "Gpio export failed: " << m_gpio);
    if (!writeSysfs(folder + "/direction", "in"))
        LOG4CPLUS_ERROR(logger(), "Gpio direction failed: " << m_gpio);
    if (!writeSysfs(folder + "/edge", "falling"))
        LOG4CPLUS_ERROR(logger(), "Gpio edge failed: " << m_gpio);

    const int valueFd = openGpioValue(folder + "/value");
    if (valueFd < 0) {
        LOG4CPLUS_ERROR(logger(), "Open failed: " << m_gpio);
        return false;
    }
    const int stopFd = ::eventfd(0, 0);
    if (stopFd < 0) {
        LOG4CPLUS_ERROR(logger(), "Failed to create eventfd");
        int fd = valueFd;
        closeAndClearFd(&fd);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_fdMutex);
        m_gpioValueFd = valueFd;
        m_stopEventFd = stopFd;
    }
    m_gpioThread = std::thread(&SyncSerialLayer::gpioIrqLoop, this);
    m_readThread = std::thread(&SyncSerialLayer::readLoop, this);
    return true;
}

void SyncSerialLayer::shutdown() {
    {
        // Under the lock: the interrupt thread may be closing the eventfd on an error,
        // and its number must not be reused under us.
        std::lock_guard<std::mutex> lock(m_fdMutex);
        if (m_stopEventFd >= 0) {
            const std::uint64_t one = 1;
            const ssize_t result = ::write(m_stopEventFd, &one, sizeof one);
            if (result != static_cast<ssize_t>(sizeof one))
                LOG4CPLUS_ERROR(logger(),
                                hostlink::kept::kGpioThreadNotStopped << result << " " << errno);
        }
    }
    if (m_readThread.joinable()) queueEvent(false);  // behind the events already queued
    if (m_gpioThread.joinable()) m_gpioThread.join();
    if (m_readThread.joinable()) m_readThread.join();
}

int SyncSerialLayer::nextFrameId() { return m_frameCounter.fetch_add(1); }  // wraps at 256

bool SyncSerialLayer::serialOk() const { return m_device != nullptr; }

void SyncSerialLayer::closeAndClearFd(int* fd) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
}

void SyncSerialLayer::queueEvent(bool event) {
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        m_irqEvents.push_back(event);
    }
    m_eventCondition.notify_all();
}

void SyncSerialLayer::gpioIrqLoop() {
    HOSTLINK_TRACE_ENTER(logger(), "void SyncSerialLayer::gpioIrqLoop()", kModule, "");
    for (;;) {
        // The value file reports an edge until it is read again from the start.
        (void)::lseek(m_gpioValueFd, 0, SEEK_SET);
        pollfd fds[2] = {{m_gpioValueFd, POLLPRI, 0}, {m_stopEventFd, POLLIN | POLLPRI, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;  // a signal for someone else in the process
            LOG4CPLUS_ERROR(logger(), "poll failed");
            break;
        }
        if (fds[1].revents & POLLIN) {
            LOG4CPLUS_INFO(logger(), "stopping irq loop");
            break;
        }
        char value[5] = {0};
        if (::read(m_gpioValueFd, value, 4) < 0) {
            LOG4CPLUS_ERROR(logger(), "read error!");
            break;
        }
        if ((fds[0].revents & POLLPRI) && value[0] == '0') {
            LOG4CPLUS_TRACE(logger(), "IRQ GPIO falling edge (rdbuf = " << value[0] << ")");
            queueEvent(true);
        }
    }
    std::lock_guard<std::mutex> lock(m_fdMutex);
    closeAndClearFd(&m_gpioValueFd);
    closeAndClearFd(&m_stopEventFd);
}

void SyncSerialLayer::readLoop() {
    HOSTLINK_TRACE_ENTER(logger(), "void SyncSerialLayer::readLoop()", kModule, "");
    for (;;) {
        bool event = false;
        {
            std::unique_lock<std::mutex> lock(m_eventMutex);
            m_eventCondition.wait(lock, [this] { return !m_irqEvents.empty(); });
            event = m_irqEvents.front();
            m_irqEvents.pop_front();
        }
        if (!event) break;
        readFromSlave(m_readSize);
    }
}

ByteArray SyncSerialLayer::writeReadPacket(const ByteArray& packet, int n) {
    HOSTLINK_TRACE_ENTER(logger(),
                         "ByteArray SyncSerialLayer::writeReadPacket(const ByteArray&, int)",
                         kModule, "read packet size " << n);
    if (!m_device) {
        LOG4CPLUS_ERROR(logger(),
                        "Reading packet failed because the Serial device initialisation failed!");
        return {};
    }
    if (!sendPacket(*m_device, packet)) {
        LOG4CPLUS_ERROR(logger(), "Serial device write failed");
        return {};
    }
    // The slave needs a moment to prepare its answer; a slow one gets more, up to 160 ms.
    sleepMs(kFirstReadDelayMs);
    ByteArray answer = m_device->read(n);
    for (const int delayMs : kBackoffMs) {
        if (startsWithMarker(answer)) {
            LOG4CPLUS_DEBUG(logger(), "Received packet");
            packetRead(answer);
            return answer;
        }
        sleepMs(delayMs);
        answer = m_device->read(n);
    }
    LOG4CPLUS_ERROR(logger(), hostlink::kept::kSerialNoPacketRead);
    return answer;  // the callers test it themselves
}

WriteDataResponse SyncSerialLayer::writeData(const ByteArray& packet) {
    HOSTLINK_TRACE_ENTER(logger(),
                         "virtual WriteDataResponse SyncSerialLayer::writeData(const ByteArray&)",
                         kModule, "len " << packet.size());
    if (packet.empty()) return WriteDataOk;
    if (m_deliveringThread.load() == std::this_thread::get_id()) {
        LOG4CPLUS_ERROR(logger(),
                        "writeData called by an observer of this layer, which holds "
                        "the bus: send from another thread");
        return WriteDataFailed;
    }

    LOG4CPLUS_TRACE(logger(), "Bus send length: " << packet.size());
    printBuffer(packet, "Writing data: ");
    ByteArray answer;
    {
        std::lock_guard<std::mutex> bus(m_busMutex);
        answer = writeReadPacket(packet, 2 * HostLinkRspFrame::minFrameSize());
    }
    printBuffer(answer, "Received response: ");
    if (answer.empty()) {
        LOG4CPLUS_ERROR(logger(), hostlink::kept::kSerialNoAnswer);
        return WriteDataFailed;
    }
    return classifyAnswer(answer);
}

void SyncSerialLayer::readFromSlave(int n) {
    static constexpr const char kSignature[] = "void SyncSerialLayer::readFromSlave(int)";
    HOSTLINK_TRACE_ENTER(logger(), kSignature, kModule, "readSize: " << n);
    // A slave may answer interrupt frames with interrupt frames for as long as it likes:
    // each one is a further link of this loop, not a nested call, so the chain cannot
    // exhaust the stack. The trace still reads as if each link were its own call.
    int links = 1;
    int size = n;
    std::unique_lock<std::mutex> bus(m_busMutex, std::defer_lock);
    for (;;) {
        const ByteArray irq = HostLinkIrqFrame::create(static_cast<unsigned char>(nextFrameId()),
                                                       static_cast<unsigned int>(size));
        printBuffer(irq, "Sending IRQ frame: ");
        bus.lock();
        const ByteArray answer = writeReadPacket(irq, size);
        printBuffer(answer, "Read slave message: ");
        if (!HostLinkPacket::verify(answer)) {
            LOG4CPLUS_ERROR(logger(), "Invalid message received");
            sendAckPacket(AckTypeNack);
            --links;  // the failing link leaves without its trace
            break;
        }
        const int type = HostLinkPacket::frameType(answer);
        if (type == FrameTypeIrq) {
            bus.unlock();  // a waiting writeData may go in between two links
            bool ok = false;
            const unsigned int wanted = HostLinkIrqFrame::parse(answer, &ok);
            // Nothing shorter than a packet header can answer it (six reads in vain, 160 ms),
            // and nothing longer than a packet is worth reading.
            if (wanted > kMaxReadSize || wanted < kMinReadSize) {
                LOG4CPLUS_ERROR(logger(), "Interrupt frame asks for too "
                                              << (wanted > kMaxReadSize ? "many" : "few")
                                              << " bytes: " << wanted);
                bus.lock();
                sendAckPacket(AckTypeNack);
                break;
            }
            size = static_cast<int>(wanted);
            HOSTLINK_TRACE_ENTER(logger(), kSignature, kModule, "readSize: " << size);
            ++links;
            continue;
        }
        if (type == FrameTypeMessage) {
            sendAckPacket(AckTypeAck);  // the answer goes out before the observers run
            m_deliveringThread = std::this_thread::get_id();
            notifyObservers(answer);
            m_deliveringThread = std::thread::id();
        } else {
            LOG4CPLUS_ERROR(logger(), "Unsupported incoming message: " << type);
        }
        break;
    }
    for (int i = 0; i < links; ++i) HOSTLINK_TRACE_LEAVE(logger(), kSignature, kModule, "");
}

bool SyncSerialLayer::sendAckPacket(AcknowledgeType type) {
    if (!m_device) {
        LOG4CPLUS_ERROR(
            logger(),
            "sending of Ack packet failed because the Serial device initialisation failed!");
        return false;
    }
    const ByteArray frame =
        HostLinkRspFrame::create(static_cast<unsigned char>(nextFrameId()), type);
    if (!sendPacket(*m_device, frame)) {
        LOG4CPLUS_ERROR(logger(), "Serial write failed");
        return false;
    }
    LOG4CPLUS_TRACE(logger(), "Send Ack packet: type " << type);
    return true;
}
