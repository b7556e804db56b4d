// The host link over a master-driven bus (SPI or I2C): we are the master, the host
// processor the slave. The slave cannot start a transfer; it pulls a GPIO line low
// instead. An interrupt thread waits for falling edges of that line (sysfs GPIO, poll
// for POLLPRI) and queues one event per edge; an event thread serves the events in order,
// each with an interrupt-frame exchange that fetches one packet from the slave, answers
// it and hands it to the observers. writeData writes a packet and reads its response
// frame back in the same bus exchange.
//
// Properties: DevicePath and IrqGpio, plus SpiParam (SPI) or I2cSlaveAddress (I2C).
// Without a usable device the layer still exists; every bus operation then fails.
//
// Threads: the caller of writeData, the interrupt thread and the event thread, on which
// observers run with the bus held (an observer must not send through this layer).
#ifndef TETHRA_SYNCSERIALLAYER_H
#define TETHRA_SYNCSERIALLAYER_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "HostLinkFrame.h"
#include "HostLinkPhysicalLayer.h"

class SerialDevice;

class TETHRA_EXPORT SyncSerialLayer : public HostLinkPhysicalLayer {
public:
    ~SyncSerialLayer() override;

    // Exports the GPIO line, sets it up for falling edges and starts both threads.
    // Does not look at the device. Call once (again only after shutdown()).
    bool init() override;
    // Stops and joins both threads; events already queued are served first. Idempotent.
    void shutdown() override;
    // 0, 1, ... 255, 0, ...; shared with the interrupt and response frames.
    int nextFrameId() override;
    WriteDataResponse writeData(const ByteArray& packet) override;

    // Writes one response frame with a fresh frame id, reading nothing. Callers hold the bus.
    virtual bool sendAckPacket(AcknowledgeType type);
    virtual bool serialOk() const;

protected:
    explicit SyncSerialLayer(const Properties& properties);
    // Test seam: takes the bus device (init() is called on it, as the subclasses do with
    // theirs) and the sysfs GPIO folder, so a scripted slave and a temporary folder can
    // stand in for the hardware.
    SyncSerialLayer(const Properties& properties, std::unique_ptr<SerialDevice> device,
                    std::string gpioRoot);

    // Keeps the device when its init() succeeds; used by the subclass constructors.
    void adoptDevice(std::unique_ptr<SerialDevice> device);

    // Opens the GPIO value file, read-only. Test seam: the value file of a real GPIO is
    // the only file that reports POLLPRI on an edge, so a test returns a descriptor whose
    // POLLPRI it drives itself (e.g. a socket with out-of-band data inline). Seeking that
    // descriptor may fail; the result of the seek is not used.
    virtual int openGpioValue(const std::string& path);

    // Writes the packet, then reads n bytes: after 5 ms, and up to five more times after
    // 5, 10, 20, 40 and 80 ms until an answer starts with the start marker. The last
    // answer is returned untested.
    ByteArray writeReadPacket(const ByteArray& packet, int n);
    // Fetches one packet of up to n bytes with an interrupt frame, following the slave's
    // requests for larger reads, and answers and delivers it.
    void readFromSlave(int n);
    void gpioIrqLoop();
    void readLoop();
    static void closeAndClearFd(int* fd);

    const std::string& devicePath() const { return m_devicePath; }
    int gpio() const { return m_gpio; }

private:
    void queueEvent(bool event);

    // Set in the constructor, released after both threads have ended: used without a lock.
    std::unique_ptr<SerialDevice> m_device;
    std::atomic<unsigned char> m_frameCounter{0};
    std::string m_devicePath;
    const int m_readSize = 64;
    int m_gpio = -1;
    const std::string m_gpioRoot;
    // Written only by init() before the threads start and by the interrupt thread when it
    // ends (under m_fdMutex, which shutdown() holds while it signals the eventfd).
    int m_gpioValueFd = -1;
    int m_stopEventFd = -1;
    std::mutex m_fdMutex;
    std::thread m_gpioThread;
    std::thread m_readThread;
    std::mutex m_eventMutex;  // guards m_irqEvents; never held together with m_busMutex
    std::condition_variable m_eventCondition;
    std::deque<bool> m_irqEvents;  // true: an interrupt to serve, false: stop
    std::mutex m_busMutex;         // held for a whole bus exchange
    // The thread that runs the observers while it holds m_busMutex: a writeData from it
    // would wait for ever on the mutex it holds.
    std::atomic<std::thread::id> m_deliveringThread{};
};

#endif
