#include "SyncScheduler.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>

SyncScheduler::~SyncScheduler() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void SyncScheduler::start() {
    if (!m_thread.joinable()) m_thread = std::thread(&SyncScheduler::run, this);
}

std::uint64_t SyncScheduler::request() {
    std::uint64_t change;
    bool wasIdle;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        wasIdle = m_applied >= m_requested;
        change = ++m_requested;
    }
    // Only the first change wakes the thread: later ones go with the sync it will run.
    if (wasIdle) m_wake.notify_all();
    return change;
}

std::uint64_t SyncScheduler::requested() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requested;
}

bool SyncScheduler::pending() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_applied < m_requested;
}

int SyncScheduler::flush(std::uint64_t target) {
    std::uint64_t startedBefore;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        startedBefore = m_started;
        if (m_applied >= target) return 0;
    }
    std::lock_guard<std::mutex> order(m_syncOrder);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_applied >= target) return 0;
        // A sync that started after this flush was called and included its changes failed
        // while the flush waited for its turn: its answer is this flush's, rather than a
        // second wait for the writer.
        if (m_lastStarted > startedBefore && m_lastOutcome.covered >= target)
            return m_lastOutcome.error;
    }
    return syncNow();
}

int SyncScheduler::syncNow() {
    std::uint64_t number;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        number = ++m_started;
    }
    Outcome outcome{0, -ENOMEM};
    try {
        outcome = m_sync();
    } catch (const std::bad_alloc&) {
        // Nothing counts as applied; the changes stay pending and are written later.
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastStarted = number;
    m_lastOutcome = outcome;
    if (outcome.error == 0) {
        m_applied = std::max(m_applied, outcome.covered);
        m_failuresInRow = 0;
    } else {
        ++m_failuresInRow;
    }
    return outcome.error;
}

std::chrono::milliseconds SyncScheduler::nextDelay() const {
    std::chrono::milliseconds delay = m_timing.delay;
    for (int i = 0; i < m_failuresInRow && delay < m_timing.longestDelay; ++i) delay *= 2;
    return std::min(delay, m_timing.longestDelay);
}

void SyncScheduler::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || m_applied < m_requested; });
        // Requests made meanwhile are served by the same sync; after failures, wait
        // longer before writing again (a flush still tries at once).
        if (m_wake.wait_for(lock, nextDelay(), [this] { return m_stopping; })) return;
        if (m_applied >= m_requested) continue;  // a flush served it meanwhile
        lock.unlock();
        {
            std::lock_guard<std::mutex> order(m_syncOrder);
            if (pending()) syncNow();
        }
        lock.lock();
    }
}
