// The sync engine's timing, observed through the store texts that a real writer child
// receives: one per burst about a second after the first change, at once on a flush
// when one is pending, none for refused changes. Windows are generous: they tell "about
// one second" from "at once" and from "never", not milliseconds.
#include <fcntl.h>

#include "TreeFixture.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class SyncTest : public TreeTest {
protected:
    void startEngine(const std::string& variables = "") {
        start(variables);
        unlock();
        // The partition holds what was loaded: the unlock writes nothing.
        ASSERT_EQ(fs->flush(), 0);
        ASSERT_TRUE(scripts().empty());
        fs->startSyncThread();
        fs->startSyncThread();  // a second call starts nothing
    }
    void sleepMs(int ms) { std::this_thread::sleep_for(milliseconds(ms)); }
};

TEST_F(SyncTest, BurstGivesOneStoreTextAboutASecondAfterTheFirstChange) {
    startEngine();
    const auto first = Clock::now();
    int fd = fs->open("/f", O_CREAT);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(fs->write(fd, "abc", 3, 3 * i), 3);
        sleepMs(10);
    }
    ASSERT_EQ(fs->mkdir("/d"), 0);
    sleepMs(500);
    EXPECT_EQ(scripts().size(), 0u) << "written long before a second had passed";
    ASSERT_TRUE(waitForScripts(1, milliseconds(3000)));
    EXPECT_GE(Clock::now() - first, milliseconds(900));
    sleepMs(1500);
    ASSERT_EQ(scripts().size(), 1u) << "one burst, one store text";
    EXPECT_EQ(scripts()[0].substr(0, 23), "TEE_/ .\nTEE_/d .\nTEE_/f");
    fs->close(fd);
}

TEST_F(SyncTest, FlushWritesAtOnceOnlyWhenASyncIsPending) {
    startEngine();
    ASSERT_EQ(writeAt("/f", "abc"), 3);  // writeAt closes; flush is the caller's, as FUSE does
    fs->flush();
    EXPECT_EQ(scripts().size(), 1u);
    EXPECT_EQ(scripts()[0], "TEE_/ .\nTEE_/f YWJj\n");
    fs->flush();    // nothing pending
    sleepMs(1600);  // the thread wakes, finds the request served and writes nothing
    EXPECT_EQ(scripts().size(), 1u);
}

TEST_F(SyncTest, RefusedChangesWriteNothing) {
    startEngine("TEE_/=.\nTEE_/f=YWJj\n");
    // Locks again: a change of "/_lock" asks for a sync, but "/_lock" is never stored, so
    // the store text is the one the partition holds and no writer runs.
    ASSERT_EQ(writeAt("/_lock", "1"), 1);
    EXPECT_EQ(fs->mkdir("/d"), -EROFS);
    EXPECT_EQ(fs->unlink("/f"), -EROFS);
    EXPECT_EQ(fs->rename("/f", "/g", RENAME_NOREPLACE), -EINVAL);
    sleepMs(1800);
    fs->flush();
    EXPECT_EQ(scripts().size(), 0u);
}

TEST_F(SyncTest, EveryLaterSyncWritesTheWholeTree) {
    startEngine("BOOT=1\nTEE_/=.\nTEE_/old=YQ==\n");
    ASSERT_EQ(fs->unlink("/old"), 0);
    ASSERT_TRUE(waitForScripts(1, milliseconds(3000)));
    EXPECT_EQ(scripts()[0], "TEE_/ .\nTEE_/old\n");
    ASSERT_EQ(fs->mkdir("/d"), 0);
    ASSERT_TRUE(waitForScripts(2, milliseconds(3000)));
    EXPECT_EQ(scripts()[1], "TEE_/ .\nTEE_/d .\n");  // the removal line went out once
    EXPECT_EQ(testsupport::readFile(partition), "BOOT=1\nTEE_/=.\nTEE_/d=.\n");
}

}  // namespace
