// Writes to the tty without ever blocking the simulator: everything it sends (packets,
// garbage, raw bytes) waits in one queue, in order, and goes out when the descriptor takes
// it.  A write can be cut into pieces with a pause between them, to show the peer a packet
// that arrives in several reads.
#ifndef HOSTSIM_TTYWRITER_H
#define HOSTSIM_TTYWRITER_H

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>

#include "ByteArray.h"

namespace hostsim {

using Clock = std::chrono::steady_clock;

class TtyWriter {
public:
    // Called once per write: true when its last byte was handed to the tty, false when it
    // was dropped (the tty would not take bytes for kStallLimit, or failed).
    using Written = std::function<void(bool)>;

    static constexpr std::chrono::milliseconds kStallLimit{2000};

    explicit TtyWriter(int fd) : m_fd(fd) {}

    // Queues bytes, written in pieces of `pieceSize` (0: whole) with `pauseMs` between them.
    void write(ByteArray bytes, std::size_t pieceSize, int pauseMs, Written written);

    bool idle() const { return m_queue.empty(); }
    // True when bytes are due now and the loop should wait for the tty to take them.
    bool wantsWrite(Clock::time_point now) const;
    // When the loop must wake up without the tty being writable (a pause ends, a stall limit).
    std::optional<Clock::time_point> wakeUp() const;
    // Writes what is due.  False on a hard write error (errno tells which); the queue is
    // then dropped.
    bool pump(Clock::time_point now);

private:
    struct Item {
        ByteArray bytes;
        std::size_t pieceSize;
        int pauseMs;
        Written written;
        std::size_t offset = 0;
        std::size_t pieceLeft = 0;  // bytes of the current piece still to write
    };

    void dropAll();

    int m_fd;
    std::deque<Item> m_queue;
    Clock::time_point m_notBefore{};  // end of the pause after the last piece
    Clock::time_point m_lastProgress{};
    bool m_blocked = false;  // the tty refused bytes (EAGAIN) since the last progress
};

}  // namespace hostsim

#endif
