// Serial device library stand-in: a UART over termios.
//
// Works on a real tty and on a pseudo-terminal.  read() blocks until bytes arrive; it
// returns with *stop set when the device can no longer be read (the peer hung up, an I/O
// error), after stopReading(), or when the Uart is being destroyed, so a reader thread
// parked in read() ends promptly when its owner stops or deletes the device.
//
// An owner whose reader thread may be between two reads should call stopReading() and
// join that thread before deleting the Uart: destruction releases a read in progress, but
// nothing can make a read that starts after the object is gone safe.
#ifndef SERLANE_UART_H
#define SERLANE_UART_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "ByteArray.h"

class Uart {
public:
    // path       device node, e.g. /dev/ttyS1
    // baudRate   line speed in bit/s (9600, 115200, ... 4000000); 0 keeps the current speed
    // flowControl  0: none, 1: hardware RTS/CTS
    // parity     "none", "even" or "odd" (8 data bits, 1 stop bit in every case)
    // exclusive  true: no other process may open the tty while we hold it (TIOCEXCL)
    // Nothing is opened until init().
    Uart(const std::string& path, int baudRate, int flowControl, const std::string& parity,
         bool exclusive);
    ~Uart();

    Uart(const Uart&) = delete;
    Uart& operator=(const Uart&) = delete;

    // Opens and configures the device (raw mode).  False on any failure, with errno kept.
    bool init();

    // Up to n bytes; waits for at least one.  Sets *stop and returns what it has (possibly
    // nothing) when the device cannot be read any more, reading was stopped, or the object
    // is being destroyed.
    ByteArray read(int n, bool* stop);

    // Makes a read in progress, and every later one, return at once with *stop set.  Safe
    // from any thread; writes still work.
    void stopReading();

    // Writes all bytes, waiting for room as needed; false when the device refuses them.
    bool write(const ByteArray& bytes);

    const std::string& path() const { return m_path; }

private:
    bool configure();
    void releaseExclusive();

    const std::string m_path;
    const int m_baudRate;
    const int m_flowControl;
    const std::string m_parity;
    const bool m_exclusive;

    int m_fd = -1;
    int m_wakeFd = -1;  // eventfd: written by the destructor to release a blocked read()

    // Readers currently inside read(); the destructor waits for them to leave.
    std::mutex m_readersMutex;
    std::condition_variable m_readersLeft;
    int m_readers = 0;
    std::atomic<bool> m_closing{false};  // reads stop: stopReading() or the destructor
};

#endif
