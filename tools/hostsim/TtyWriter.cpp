/*
 * Keeps queued writes in a deque and drains them from pump, which the poll loop calls when the tty
 * is writable or a wake-up time passes. Each item is written piece by piece, and after a full
 * piece that is not the last, m_notBefore delays the next one by pauseMs. EAGAIN marks the writer
 * blocked. A block lasting kStallLimit since the last progress drops every queued item, and each
 * callback is told false.
 */
#include "TtyWriter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace hostsim {

void TtyWriter::write(ByteArray bytes, std::size_t pieceSize, int pauseMs, Written written) {
    if (bytes.empty()) {
        if (written) written(true);
        return;
    }
    // The stall clock starts when the queue goes from empty to busy, so idle time before this
    // write does not count against it.
    if (m_queue.empty()) m_lastProgress = Clock::now();
    m_queue.push_back({std::move(bytes), pieceSize, pauseMs, std::move(written)});
}

bool TtyWriter::wantsWrite(Clock::time_point now) const {
    return !m_queue.empty() && now >= m_notBefore;
}

std::optional<Clock::time_point> TtyWriter::wakeUp() const {
    if (m_queue.empty()) return std::nullopt;
    if (m_blocked) return m_lastProgress + kStallLimit;
    return m_notBefore;
}

bool TtyWriter::pump(Clock::time_point now) {
    while (!m_queue.empty() && now >= m_notBefore) {
        Item& item = m_queue.front();
        const std::size_t left = item.bytes.size() - item.offset;
        if (item.pieceLeft == 0)
            item.pieceLeft = item.pieceSize == 0 ? left : std::min(item.pieceSize, left);
        const ssize_t n = ::write(m_fd, item.bytes.data() + item.offset, item.pieceLeft);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                if (!m_blocked) m_lastProgress = now;
                m_blocked = true;
                if (now - m_lastProgress >= kStallLimit) dropAll();
                return true;
            }
            const int saved = errno;
            dropAll();
            errno = saved;
            return false;
        }
        m_blocked = false;
        m_lastProgress = now;
        item.offset += static_cast<std::size_t>(n);
        item.pieceLeft -= static_cast<std::size_t>(n);
        if (item.pieceLeft > 0) continue;  // the tty took part of a piece: the rest at once
        const bool done = item.offset == item.bytes.size();
        if (item.pieceSize != 0 && item.pauseMs > 0 && !done)
            m_notBefore = now + std::chrono::milliseconds(item.pauseMs);
        if (done) {
            Written written = std::move(item.written);
            m_queue.pop_front();
            if (written) written(true);  // may queue more
        }
    }
    return true;
}

void TtyWriter::dropAll() {
    std::deque<Item> dropped;
    dropped.swap(m_queue);
    m_blocked = false;
    for (Item& item : dropped)
        if (item.written) item.written(false);
}

}  // namespace hostsim
