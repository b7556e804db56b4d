// The physical layer interface: moves single host-link packets to and from the host
// processor and reports how the peer answered each packet sent.
//
// Keeps an older interface for the layers and users built on it (unscoped enumerations
// numbered by the wire, an owning raw pointer from create(), properties kept as text);
// new code follows the conventions of the newer C++ headers (HostLinkPacketCutter.h,
// HostLinkFrameAssembler.h).
#ifndef TETHRA_HOSTLINKPHYSICALLAYER_H
#define TETHRA_HOSTLINKPHYSICALLAYER_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "ByteArray.h"
#include "TethraExport.h"

// Keys of a layer's property set.  The numbers are part of the interface: users fill the
// set by number.
enum DeviceProperties : std::int32_t {
    DevicePath = 0,       // text: device node of the UART, SPI or I2C bus
    IrqGpio = 1,          // int: GPIO line on which the host signals pending data (SPI/I2C)
    I2cSlaveAddress = 2,  // int: I2C address of the host processor
    SpiParam = 3,         // int: handed to the Spi device (clock rate)
    AckTimeoutMs = 4,     // int: how long a UART write waits for the response
    UartParam = 5,        // int: first integer handed to the Uart device (baud rate)
    UartMode = 6,         // text: handed to the Uart device, lower-cased; "none" when absent
    UartOption = 7,       // int: second integer handed to the Uart device; 0 when absent
    MaxPacketSize = 8     // int: largest packet the transport may send; 65535 when absent
};

// Outcome of one writeData.
enum WriteDataResponse : int {
    WriteDataOk = 0,       // acknowledged (or nothing to send)
    WriteDataNack = 1,     // refused with a negative acknowledgement; worth retrying
    WriteDataRefused = 2,  // both acknowledgement bits set
    WriteDataFailed = 3    // no answer, or not a usable response
};

class TETHRA_EXPORT HostLinkPhysicalLayer {
public:
    // Configuration of a layer: every value is kept as text, integers as decimal text.
    class TETHRA_EXPORT Properties {
    public:
        bool contains(DeviceProperties key) const;
        // 0 when absent; otherwise std::stoi of the text, so text without digits throws
        // std::invalid_argument and a value beyond int throws std::out_of_range.
        int getInt(DeviceProperties key) const;
        // Empty when absent.
        std::string getString(DeviceProperties key) const;
        void setInt(DeviceProperties key, int value);
        void setString(DeviceProperties key, const std::string& value);

    private:
        std::map<DeviceProperties, std::string> m_values;
    };

    using Observer = std::function<void(ByteArray)>;

    // A new, not yet started layer by name: "dummy", "i2c", "uart" or "spi" (exactly, case
    // matters); null for any other name. The caller owns the result. name must not be null.
    static HostLinkPhysicalLayer* create(const char* name, const Properties& properties);

    explicit HostLinkPhysicalLayer(const Properties& properties);
    virtual ~HostLinkPhysicalLayer();

    HostLinkPhysicalLayer(const HostLinkPhysicalLayer&) = delete;
    HostLinkPhysicalLayer& operator=(const HostLinkPhysicalLayer&) = delete;

    // Prepares the device and starts the layer's threads.
    virtual bool init() = 0;
    // Stops the layer's activity; may be called more than once.
    virtual void shutdown() = 0;
    // Frame id for the next outgoing message.
    virtual int nextFrameId() = 0;
    // Sends one packet and blocks until the peer's response has been read or the layer
    // gives up.
    virtual WriteDataResponse writeData(const ByteArray& packet) = 0;

private:
    struct Observers;

public:
    // Names one added observer. It stays valid when the layer is gone, so that whoever
    // added the observer can remove it whether the layer still exists or not.
    struct ObserverHandle {
        std::weak_ptr<Observers> observers;
        std::uint64_t id = 0;
    };

    // Observers receive every message packet the layer has received and acknowledged, on
    // the layer's receiving thread. They may be added and removed at any time.
    ObserverHandle addDataReceivedObserver(Observer observer);
    // Once this returns the observer is not called again, and a call of it that was in
    // progress has finished. Called from within an observer of the same layer it cannot
    // wait for that: the observer is then only no longer called. Nothing happens when the
    // layer is gone.
    static void removeDataReceivedObserver(const ObserverHandle& handle);
    int getMaxPacketSize() const;

    // Hex dump of a buffer at TRACE level on the "HostLinkPhysicalLayer" logger.
    static void printBuffer(const ByteArray& buffer, const char* message);

    // A packet tap sees every packet the layer writes (messages, interrupt and response
    // frames; as the write starts) and every packet it reads, whole, on the thread that
    // moves it: what a capture of the link records. Set it before init(); it must be
    // thread-safe.
    enum class TapDirection { Sent, Received };
    using PacketTap = std::function<void(TapDirection, const ByteArray&)>;
    void setPacketTap(PacketTap tap);

protected:
    // The one path of the packets a layer moves, so that the tap sees every one: a layer
    // writes each packet with sendPacket() and hands each packet it has read whole to
    // packetRead() before it looks at it.
    template <typename Device>
    bool sendPacket(Device& device, const ByteArray& packet) {
        // Tapped before it goes: the answer, tapped when read, may come back at once.
        tapPacket(TapDirection::Sent, packet);
        return device.write(packet);
    }
    void packetRead(const ByteArray& packet) const { tapPacket(TapDirection::Received, packet); }

    // Calls each observer in registration order, each with its own copy of the packet.
    void notifyObservers(const ByteArray& packet);

    // What the peer's (non-empty) answer to a written packet means: the acknowledgement a
    // response frame carries (logged at TRACE as "Received: " and its number), or
    // WriteDataFailed, with an ERROR line, for anything else.
    static WriteDataResponse classifyAnswer(const ByteArray& answer);

private:
    // Hands a packet to the tap, if there is one.
    void tapPacket(TapDirection direction, const ByteArray& packet) const;

    std::shared_ptr<Observers> m_observers;
    int m_maxPacketSize;
    PacketTap m_tap;
};

#endif
