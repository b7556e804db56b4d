// SyncScheduler: decides when the tree is written to the const partition.
//
// Every change of the tree calls request(), which only counts it: the count numbers the
// changes. The sync thread runs a sync a delay (one second) after the first request, so
// that a burst of changes costs one run of the partition writer; after failed syncs it
// waits twice as long per failure in a row (2, 4, ... up to 64 s) before it tries again.
// flush(change) runs a sync at once unless every change up to that number is applied,
// and returns once a sync that includes them has been applied or has failed.
//
// Syncs run one at a time, in the order they were started. The sync itself (the tree's)
// takes its own lock to build the store text and reports which requests it covered: the
// count that requested() gave it at that moment.
//
// Lock order: the order of syncs (m_syncOrder), then the caller's tree lock, then
// m_mutex. request() and requested() are called with the tree lock held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

// The thread's waits; tests give shorter ones.
struct SyncTiming {
    std::chrono::milliseconds delay{1000};          // from a first request to its sync
    std::chrono::milliseconds longestDelay{64000};  // the back-off stops growing here
};

class SyncScheduler {
public:
    struct Outcome {
        std::uint64_t covered;  // requested() when the sync took its snapshot
        int error;              // 0 when applied, else a negative errno value
    };
    using Sync = std::function<Outcome()>;

    using Timing = SyncTiming;

    explicit SyncScheduler(Sync sync, Timing timing = Timing())
        : m_sync(std::move(sync)), m_timing(timing) {}
    ~SyncScheduler();  // stops the thread, if it runs
    SyncScheduler(const SyncScheduler&) = delete;
    SyncScheduler& operator=(const SyncScheduler&) = delete;

    // Starts the sync thread unless it already runs. Call it in the process that serves
    // requests: a thread started before a fork does not exist in the child.
    void start();

    // The number of this change.
    std::uint64_t request();
    // The number of the last change.
    std::uint64_t requested();
    // Whether a requested change is not applied yet.
    bool pending();

    // 0 when every change up to this number is applied; otherwise the error of the sync
    // that tried to apply them.
    int flush(std::uint64_t change);

private:
    void run();
    int syncNow();  // callers hold m_syncOrder
    // How long the thread waits before its next sync; call with m_mutex held.
    std::chrono::milliseconds nextDelay() const;

    Sync m_sync;
    const Timing m_timing;
    std::mutex m_syncOrder;  // held while a sync runs
    std::mutex m_mutex;      // guards everything below
    std::condition_variable m_wake;
    std::uint64_t m_requested = 0;
    std::uint64_t m_applied = 0;      // every request up to this count is in the partition
    std::uint64_t m_started = 0;      // syncs started
    std::uint64_t m_lastStarted = 0;  // m_started of the last sync that finished
    Outcome m_lastOutcome{0, 0};      // ... and what it did
    int m_failuresInRow = 0;
    bool m_stopping = false;
    std::thread m_thread;
};
