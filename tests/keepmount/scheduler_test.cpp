// The sync scheduler on its own, with timing in milliseconds and a fake sync in place of
// the tree and its writer: when syncs run, how the wait grows after failures, and what a
// flush answers. Waits are bounded; the bounds on time only tell "at once", "the delay"
// and "twice the delay" apart.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "SyncScheduler.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kDelay{150};
constexpr milliseconds kLongestDelay{600};
constexpr milliseconds kPatience{5000};  // for something that must come

// A sync that covers every request made so far and answers what the case told it.
class FakeSync {
public:
    explicit FakeSync(SyncScheduler::Timing timing)
        : scheduler([this] { return sync(); }, timing) {}

    void answer(int error) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_error = error;
    }
    // While held, a sync that has started does not end (for at most kPatience).
    void hold(bool held) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held = held;
        m_released.notify_all();
    }
    std::vector<Clock::time_point> runs() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_runs;
    }
    // Waits up to limit for the n-th run; false if it does not come.
    bool waitForRuns(std::size_t n, milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_ran.wait_for(lock, limit, [&] { return m_runs.size() >= n; });
    }
    // Waits up to limit until every request is applied (a run is seen when it starts, the
    // scheduler learns its outcome when it ends).
    bool waitUntilApplied(milliseconds limit) {
        const Clock::time_point end = Clock::now() + limit;
        while (scheduler.pending()) {
            if (Clock::now() > end) return false;
            std::this_thread::sleep_for(milliseconds(5));
        }
        return true;
    }
    // What the last run covered.
    std::uint64_t covered() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_covered;
    }

private:
    SyncScheduler::Outcome sync() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_runs.push_back(Clock::now());
        m_covered = scheduler.requested();
        m_ran.notify_all();
        m_released.wait_for(lock, kPatience, [this] { return !m_held; });
        return {m_covered, m_error};
    }

    std::mutex m_mutex;
    std::condition_variable m_ran;
    std::condition_variable m_released;
    bool m_held = false;
    std::vector<Clock::time_point> m_runs;
    std::uint64_t m_covered = 0;
    int m_error = 0;

public:
    SyncScheduler scheduler;  // last: its thread runs sync() and goes first
};

milliseconds between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<milliseconds>(to - from);
}

TEST(SyncScheduler, ABurstOfRequestsGivesOneSyncTheDelayAfterItsFirst) {
    FakeSync fake({kDelay, kLongestDelay});
    fake.scheduler.start();
    fake.scheduler.start();  // a second call starts nothing
    for (int burst = 1; burst <= 2; ++burst) {
        const Clock::time_point first = Clock::now();
        for (int i = 0; i < 10; ++i) fake.scheduler.request();
        EXPECT_TRUE(fake.scheduler.pending());
        ASSERT_TRUE(fake.waitForRuns(burst, kPatience)) << burst;
        EXPECT_GE(between(first, fake.runs().back()), kDelay) << burst;
        EXPECT_EQ(fake.covered(), 10u * burst);
        EXPECT_TRUE(fake.waitUntilApplied(kPatience));
        // The thread woke once for the burst: no second sync follows.
        EXPECT_FALSE(fake.waitForRuns(burst + 1, 3 * kDelay)) << burst;
    }
}

// Only a request that finds nothing pending wakes the thread: one made while a sync runs
// must still get a sync of its own once that one ends.
TEST(SyncScheduler, ARequestDuringASyncGetsTheNextSync) {
    FakeSync fake({kDelay, kLongestDelay});
    fake.hold(true);
    fake.scheduler.start();
    fake.scheduler.request();
    ASSERT_TRUE(fake.waitForRuns(1, kPatience));  // started, covering the first request
    const std::uint64_t during = fake.scheduler.request();
    fake.hold(false);
    ASSERT_TRUE(fake.waitForRuns(2, kPatience));
    EXPECT_EQ(fake.covered(), during);
    EXPECT_TRUE(fake.waitUntilApplied(kPatience));
    EXPECT_FALSE(fake.waitForRuns(3, 3 * kDelay));
}

TEST(SyncScheduler, FailedSyncsAreTriedAgainAfterADoublingWaitUpToTheLongest) {
    FakeSync fake({kDelay, kLongestDelay});
    fake.answer(-EIO);
    fake.scheduler.start();
    const Clock::time_point requested = Clock::now();
    fake.scheduler.request();
    // Waits before each run: the delay, then twice that per failure, up to the longest.
    const milliseconds expected[] = {kDelay, 2 * kDelay, 4 * kDelay, kLongestDelay, kLongestDelay};
    const std::size_t runs = sizeof expected / sizeof expected[0];
    ASSERT_TRUE(fake.waitForRuns(runs, kPatience));
    const std::vector<Clock::time_point> at = fake.runs();
    for (std::size_t i = 0; i < runs; ++i) {
        const milliseconds waited = between(i == 0 ? requested : at[i - 1], at[i]);
        EXPECT_GE(waited, expected[i]) << "run " << i;
        EXPECT_LT(waited, 2 * expected[i]) << "run " << i;  // the doubling stopped
    }
    EXPECT_TRUE(fake.scheduler.pending());

    // An applied sync ends the back-off: the next request waits the delay again.
    fake.answer(0);
    ASSERT_TRUE(fake.waitForRuns(runs + 1, kPatience));
    ASSERT_TRUE(fake.waitUntilApplied(kPatience));
    const Clock::time_point next = Clock::now();
    fake.scheduler.request();
    ASSERT_TRUE(fake.waitForRuns(runs + 2, kPatience));
    const milliseconds waited = between(next, fake.runs().back());
    EXPECT_GE(waited, kDelay);
    EXPECT_LT(waited, kLongestDelay);
}

TEST(SyncScheduler, FlushSyncsAtOnceAndAnswersWithTheSyncsError) {
    FakeSync fake({kDelay, kLongestDelay});
    EXPECT_EQ(fake.scheduler.flush(fake.scheduler.requested()), 0);  // nothing requested
    EXPECT_TRUE(fake.runs().empty());

    // Without the thread, flush alone runs the syncs.
    const std::uint64_t change = fake.scheduler.request();
    fake.answer(-ENOSPC);
    EXPECT_EQ(fake.scheduler.flush(change), -ENOSPC);
    EXPECT_TRUE(fake.scheduler.pending());
    fake.answer(0);
    EXPECT_EQ(fake.scheduler.flush(change), 0);
    EXPECT_FALSE(fake.scheduler.pending());
    EXPECT_EQ(fake.scheduler.flush(change), 0);  // applied already: no sync
    EXPECT_EQ(fake.runs().size(), 2u);
}

TEST(SyncScheduler, FlushAfterAFailureDoesNotWaitForTheBackOff) {
    FakeSync fake({kDelay, milliseconds(60000)});
    fake.answer(-EIO);
    fake.scheduler.start();
    const std::uint64_t change = fake.scheduler.request();
    ASSERT_TRUE(fake.waitForRuns(1, kPatience));  // the thread's sync failed
    ASSERT_TRUE(fake.scheduler.pending());

    fake.answer(0);
    const Clock::time_point flushed = Clock::now();
    EXPECT_EQ(fake.scheduler.flush(change), 0);
    EXPECT_LT(between(flushed, Clock::now()), 2 * kDelay);  // the thread would wait that
    EXPECT_EQ(fake.runs().size(), 2u);
    EXPECT_FALSE(fake.scheduler.pending());
    // The thread finds the flush's sync applied and runs none of its own.
    EXPECT_FALSE(fake.waitForRuns(3, 4 * kDelay));
}

}  // namespace
