// The host link over a UART: a full-duplex byte stream on which both sides may send at any
// time. A reader thread cuts packets out of the stream, answers every message packet with
// a response frame and hands it to the observers, and hands every response frame to the
// writer waiting for it. writeData writes one packet and waits up to AckTimeoutMs for
// that response.
//
// Properties: DevicePath, UartParam (baud rate) and AckTimeoutMs are required; UartMode
// (parity, "none" when absent) and UartOption (flow control, 0 when absent) are optional.
//
// Threads: the caller of writeData (one at a time: there is one response slot) and the
// reader thread, on which observers run. shutdown() leaves the reader running; it ends
// when the layer is destroyed or the device stops. No writeData may run during
// destruction.
#ifndef TETHRA_UARTPHYSICALLAYER_H
#define TETHRA_UARTPHYSICALLAYER_H

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "HostLinkFrame.h"
#include "HostLinkPhysicalLayer.h"

class Uart;

class TETHRA_EXPORT UartPhysicalLayer : public HostLinkPhysicalLayer {
public:
    explicit UartPhysicalLayer(const Properties& properties);
    ~UartPhysicalLayer() override;

    // Opens the device and starts the reader thread. Call once.
    bool init() override;
    // Nothing to do: the reader runs until the layer is destroyed.
    void shutdown() override;
    // 0, 1, ... 255, 0, ...; shared with the response frames this layer sends.
    int nextFrameId() override;
    WriteDataResponse writeData(const ByteArray& packet) override;

    bool uartOk() const;
    // Writes one response frame with a fresh frame id.
    bool sendAckPacket(AcknowledgeType type);
    // Writes one packet and returns the response frame that answered it, or an empty
    // array when none came within AckTimeoutMs (or the reader stopped).
    ByteArray writePacket(const ByteArray& packet);
    // One read of up to n bytes from the device; sets *stop when it cannot be read.
    ByteArray readPacket(int n, bool* stop);
    // Dispatches one complete packet from the reader.
    void handleIncomingPacket(const ByteArray& packet);
    // The reader thread's body.
    void readFromUartLoop();

private:
    Properties m_properties;
    std::atomic<unsigned char> m_frameCounter{0};
    // Valid from a successful init() until the reader thread has been joined: the reader
    // uses it without a lock. m_usable says whether the layer may still use it.
    std::unique_ptr<Uart> m_uart;
    std::atomic<bool> m_usable{false};
    std::thread m_readThread;
    std::mutex m_responseMutex;  // guards the two response fields; never held with m_writeMutex
    std::condition_variable m_responseCondition;
    std::mutex m_writeMutex;  // held around each device write, so packets never interleave
    bool m_responseReceived = false;
    ByteArray m_response;
    int m_ackTimeoutMs = -1;
};

#endif
