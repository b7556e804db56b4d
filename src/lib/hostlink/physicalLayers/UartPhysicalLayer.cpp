/*
 * Runs the host link over a Uart device. init() reads the properties, opens the device and starts
 * a reader thread; that thread feeds bytes through a HostLinkPacketCutter and passes each cut
 * packet to handleIncomingPacket. Outgoing bytes go through writePacket and sendAckPacket, and
 * both take m_writeMutex around each device write. A writer and the reader meet in one response
 * slot (m_response and m_responseReceived) under m_responseMutex: writePacket clears the slot,
 * sends, and waits on m_responseCondition until the reader fills the slot or the deadline passes.
 * When the reader stops, it marks the slot received but empty, so a waiting writer returns at once
 * instead of waiting out the timeout.
 */
#include "UartPhysicalLayer.h"

#include <chrono>

#include "HostLinkKeptTexts.h"
#include "HostLinkLogging.h"
#include "HostLinkPacket.h"
#include "HostLinkPacketCutter.h"
#include "Uart.h"

namespace {

constexpr const char kModule[] = "HostLinkPhysicalLayer";
// The read size used when no packet is partly buffered; while one is, the loop asks for exactly
// its remaining bytes instead.
constexpr int kReadSize = 64;

log4cplus::Logger& logger() { return hostlink::physicalLayerLogger(); }

// "Even" and "EVEN" mean the same to the device: ASCII letters only, byte by byte.
std::string lowerCased(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

// Keeps its own copy of the properties; nothing is opened until init().
UartPhysicalLayer::UartPhysicalLayer(const Properties& properties)
    : HostLinkPhysicalLayer(properties), m_properties(properties) {}

UartPhysicalLayer::~UartPhysicalLayer() {
    m_usable = false;  // uartOk() is false from here on
    // The reader may be inside a read or between two: stopReading() ends it either way,
    // and the device is deleted only once the thread is gone, so no read can reach a
    // freed device. Its stop wakes a writer that might still wait.
    if (m_uart) m_uart->stopReading();
    if (m_readThread.joinable()) m_readThread.join();
    m_uart.reset();
}

bool UartPhysicalLayer::init() {
    // All three required properties are checked before anything is opened, so a missing one leaves
    // m_uart null and uartOk() false.
    if (!m_properties.contains(DevicePath) || !m_properties.contains(UartParam) ||
        !m_properties.contains(AckTimeoutMs)) {
        LOG4CPLUS_ERROR(logger(), "Some of UART attributes not defined");
        return false;
    }
    // Assigning a new thread to a joinable std::thread would terminate the program, so a second
    // init() after a successful one is refused here.
    if (m_readThread.joinable()) {
        LOG4CPLUS_ERROR(logger(), "UART hostlink physical layer already started");
        return false;
    }
    m_ackTimeoutMs = m_properties.getInt(AckTimeoutMs);
    // The mode is lowercased before it reaches Uart, so "EVEN" and "Even" both arrive as "even".
    const std::string mode =
        lowerCased(m_properties.contains(UartMode) ? m_properties.getString(UartMode) : "none");
    const std::string path = m_properties.getString(DevicePath);
    auto uart = std::make_unique<Uart>(path, m_properties.getInt(UartParam),
                                       m_properties.getInt(UartOption), mode, true);
    // The device stays in a local until its init succeeds: on failure m_uart remains null and the
    // local unique_ptr frees the device on return.
    if (!uart->init()) {
        LOG4CPLUS_ERROR(logger(), "Failed to initialize uart");
        return false;
    }
    m_uart = std::move(uart);
    // m_usable is set before the thread starts, so the reader's first acks already pass the
    // uartOk() check in sendAckPacket.
    m_usable = true;
    // The thread captures this, so it must be joined before the members go; the destructor does
    // that.
    m_readThread = std::thread([this] {
        LOG4CPLUS_DEBUG(logger(), "Started read thread");
        readFromUartLoop();
    });
    LOG4CPLUS_INFO(logger(), hostlink::kept::kUartStarted << path);
    return true;
}

void UartPhysicalLayer::shutdown() {}

// Atomic, so the reader's acks and other callers never draw the same id at the same moment; the
// unsigned char widens to an int in 0..255.
int UartPhysicalLayer::nextFrameId() { return m_frameCounter.fetch_add(1); }  // wraps at 256

bool UartPhysicalLayer::uartOk() const { return m_usable; }

WriteDataResponse UartPhysicalLayer::writeData(const ByteArray& packet) {
    HOSTLINK_TRACE_ENTER(logger(),
                         "virtual WriteDataResponse UartPhysicalLayer::writeData(const ByteArray&)",
                         kModule, "len " << packet.size());
    // An empty packet counts as written without touching the device or the response slot.
    if (packet.empty()) return WriteDataOk;

    // writePacket returns empty when the layer is unusable, the write fails, the deadline passes
    // or the reader stopped; each of these becomes WriteDataFailed.
    const ByteArray answer = writePacket(packet);
    if (answer.empty()) {
        LOG4CPLUS_ERROR(logger(), hostlink::kept::kUartNoAnswer);
        return WriteDataFailed;
    }
    return classifyAnswer(answer);
}

ByteArray UartPhysicalLayer::writePacket(const ByteArray& packet) {
    {
        // A response frame that came after its writer gave up answers no later packet.
        std::lock_guard<std::mutex> lock(m_responseMutex);
        m_responseReceived = false;
        m_response.clear();
    }
    HOSTLINK_TRACE_ENTER(logger(), "ByteArray UartPhysicalLayer::writePacket(const ByteArray&)",
                         kModule, "writing packet of size " << packet.size());
    if (!uartOk()) {
        LOG4CPLUS_ERROR(logger(), "Writing packet failed because the uart initialisation failed!");
        return {};
    }
    printBuffer(packet, "Writing data to uart:");
    {
        // The write mutex is released before the wait below, so the reader can still send acks for
        // message packets while this writer waits.
        std::lock_guard<std::mutex> lock(m_writeMutex);
        if (!sendPacket(*m_uart, packet)) {
            LOG4CPLUS_ERROR(logger(), "Uart write failed");
            return {};
        }
    }
    // The deadline is taken after the write, so time spent blocked on the write mutex or in the
    // device does not count against AckTimeoutMs.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(m_ackTimeoutMs);
    ByteArray answer;
    {
        std::unique_lock<std::mutex> lock(m_responseMutex);
        // The predicate covers spurious wakeups and a response that arrived before the wait began.
        // On timeout, m_response is still empty, because it is only filled together with the flag.
        m_responseCondition.wait_until(lock, deadline, [this] { return m_responseReceived; });
        answer.swap(m_response);  // takes it and leaves the slot empty
        m_responseReceived = false;
    }
    if (answer.empty()) LOG4CPLUS_ERROR(logger(), "Empty response from host");
    return answer;
}

bool UartPhysicalLayer::sendAckPacket(AcknowledgeType type) {
    if (!uartOk()) {
        LOG4CPLUS_ERROR(logger(),
                        "sending of Ack packet failed because the uart initialisation failed!");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_writeMutex);
        // The id is drawn under the write mutex, so this layer's acks go out in the order of their
        // ids.
        const ByteArray frame =
            HostLinkRspFrame::create(static_cast<unsigned char>(nextFrameId()), type);
        if (!sendPacket(*m_uart, frame)) {
            LOG4CPLUS_ERROR(logger(), "uart write failed");
            return false;
        }
    }
    LOG4CPLUS_TRACE(logger(), "Send Ack packet: type " << type);
    return true;
}

ByteArray UartPhysicalLayer::readPacket(int n, bool* stop) {
    // With no device, setting *stop ends the calling loop instead of letting it spin on empty
    // reads.
    if (!m_uart) {
        LOG4CPLUS_ERROR(logger(), "Reading packet failed because the uart initialisation failed!");
        *stop = true;
        return {};
    }
    ByteArray bytes = m_uart->read(n, stop);
    if (!*stop) LOG4CPLUS_TRACE(logger(), "Number of bytes read to UART: " << bytes.size());
    return bytes;
}

void UartPhysicalLayer::handleIncomingPacket(const ByteArray& packet) {
    // A packet that fails verification, including a start marker with a bad length, is answered
    // with a Nack and dispatched nowhere.
    if (!HostLinkPacket::verify(packet)) {
        LOG4CPLUS_ERROR(logger(), "Invalid message received");
        sendAckPacket(AckTypeNack);
        return;
    }
    const int type = HostLinkPacket::frameType(packet);
    if (type == FrameTypeResponse) {
        {
            std::lock_guard<std::mutex> lock(m_responseMutex);
            // A later response replaces an earlier one not yet taken; if no writer is waiting, the
            // next writePacket clears it.
            m_response = packet;
            m_responseReceived = true;
        }
        m_responseCondition.notify_all();  // unlocked: the writer need not wait for us again
    } else if (type == FrameTypeMessage) {
        LOG4CPLUS_TRACE(logger(), hostlink::kept::kMessagePacketReceived);
        sendAckPacket(AckTypeAck);  // the answer goes out before the observers run
        notifyObservers(packet);
    } else {
        LOG4CPLUS_ERROR(logger(), "Unsupported incoming message: " << type);
        sendAckPacket(AckTypeNack);
    }
}

void UartPhysicalLayer::readFromUartLoop() {
    HOSTLINK_TRACE_ENTER(logger(), "void UartPhysicalLayer::readFromUartLoop()", kModule, "");
    // The cutter lives for the whole loop, so the bytes of a packet split across reads stay
    // buffered between iterations.
    HostLinkPacketCutter cutter;
    HostLinkPacketCutter::Piece piece;
    int readSize = kReadSize;
    bool stop = false;
    for (;;) {
        const ByteArray bytes = readPacket(readSize, &stop);
        // The stop flag comes only from readPacket and is the loop's only exit; an empty read
        // without it just reads again.
        if (stop) break;
        if (bytes.empty()) continue;
        cutter.append(bytes);

        // Hand on every whole packet the buffer holds; stop at the first incomplete one.
        bool skipped = false;
        while (cutter.next(&piece)) {
            // Reassigned for every piece, so after the inner loop it is true only when the last
            // piece this pass produced was bytes skipped before a start marker.
            skipped = piece.kind == HostLinkPacketCutter::BeforeStartMarker;
            switch (piece.kind) {
                case HostLinkPacketCutter::NoStartMarker:
                    LOG4CPLUS_WARN(logger(), "Received data without packet start");
                    break;
                case HostLinkPacketCutter::BeforeStartMarker:
                    LOG4CPLUS_WARN(logger(), hostlink::kept::kSkippedBeforeMarker
                                                 << piece.bytes.size()
                                                 << hostlink::kept::kSkippedBeforeMarkerEnd);
                    break;
                default:  // a packet, or a marker with a bad length: that fails verification
                    LOG4CPLUS_TRACE(logger(), "Received full packet");
                    packetRead(piece.bytes);
                    printBuffer(piece.bytes, "Received data from uart:");
                    handleIncomingPacket(piece.bytes);
                    break;
            }
        }
        if (skipped &&
            cutter.buffered() < static_cast<std::size_t>(HostLinkRspFrame::minFrameSize()))
            LOG4CPLUS_WARN(logger(), hostlink::kept::kShortAfterSkip);
        const std::size_t missing = cutter.missing();
        // Example: if the cutter holds 10 bytes of a packet that needs 30, missing is 20 and the
        // next read asks for 20; with nothing pending, the size returns to 64.
        readSize = missing > 0 ? static_cast<int>(missing) : kReadSize;  // exactly what is missing
    }

    LOG4CPLUS_INFO(logger(), "Stopping reading thread");
    {
        // A writePacket started after this point clears the flag again and, with no reader left to
        // answer, waits the full AckTimeoutMs.
        std::lock_guard<std::mutex> lock(m_responseMutex);
        m_response.clear();
        m_responseReceived = true;
        m_responseCondition.notify_all();
    }
    HOSTLINK_TRACE_LEAVE(logger(), "void UartPhysicalLayer::readFromUartLoop()", kModule, "");
}
