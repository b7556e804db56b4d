// keepmount end to end: the real binary mounted through FUSE, with the real stand-in
// partition tools, driven by ordinary programs as a person would.
#include <fcntl.h>

#include "MountedTree.h"

namespace {

using Lines = std::vector<std::string>;
using testsupport::RunResult;

const char kUnlock[] = "printf 0 | dd of=$M/_lock conv=notrunc status=none";
const char kLock[] = "printf 1 | dd of=$M/_lock conv=notrunc status=none";

RunResult runAs(const std::string& argv0, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::runAs(FSOP_BIN, argv);
}

TEST_F(MountedTree, ShowsModesSizesAndListsFilesBeforeFolders) {
    testsupport::writeFile(partition,
                           "TEE_/=.\nTEE_/aa=.\nTEE_/aa/sub=.\nTEE_/zz=YWJj\nTEE_/m=\n");
    mount();
    RunResult r = sh("cd $M && stat -c '%f %h %s %n' . aa aa/sub zz m _lock");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "41ed 2 0 .\n41ed 2 0 aa\n41ed 2 0 aa/sub\n"
              "8124 1 3 zz\n8124 1 0 m\n8124 1 2 _lock\n");
    r = sh("ls -f -1 $M; echo --; ls -f -1 $M/aa");  // -f: the order the file system gives
    EXPECT_EQ(r.out, ".\n..\n_lock\nm\nzz\naa\n--\n.\n..\nsub\n");
    r = sh("stat $M/nope");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
    EXPECT_EQ(sh("cat $M/zz $M/_lock").out, "abc1\n");
    unmount();
}

TEST_F(MountedTree, LockHoldsEveryoneButTeeSupplicantUntilRewritten) {
    testsupport::writeFile(partition, "TEE_/=.\nTEE_/f=YWJj\n");
    mount();
    // (Not ">>": the kernel turns any error of an O_APPEND write into EIO.)
    const char* refused[] = {"echo x > $M/new", "printf x | dd of=$M/f conv=notrunc status=none",
                             "mkdir $M/d", "rm -f $M/f",
                             "mv $M/f $M/g", "ln $M/f $M/g", "truncate -s 0 $M/f"};
    for (const char* command : refused) {
        RunResult r = sh(command);
        EXPECT_NE(r.status, 0) << command;
        EXPECT_NE(r.err.find("Read-only file system"), std::string::npos) << command << ": " << r.err;
    }
    EXPECT_EQ(sh("cat $M/f").out, "abc");

    // Only a process started as exactly "tee-supplicant" passes.
    RunResult r = runAs("/usr/bin/tee-supplicant", {"mkdir", mnt + "/d"});
    EXPECT_EQ(r.out, "Read-only file system\n");
    r = runAs("tee-supplicant", {"mkdir", mnt + "/d"});
    EXPECT_EQ(r.status, 0) << r.out;
    r = runAs("tee-supplicant", {"create", mnt + "/d/obj", "secret"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(sh("cat $M/d/obj").out, "secret");

    // A write of "0" unlocks; "1" locks again.
    ASSERT_EQ(sh(kUnlock).status, 0);
    EXPECT_EQ(sh("cat $M/_lock").out, "0\n");
    r = sh("echo hello > $M/new && mkdir $M/e && cat $M/new");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello\n");
    ASSERT_EQ(sh(kLock).status, 0);
    r = sh("rmdir $M/e");
    EXPECT_NE(r.err.find("Read-only file system"), std::string::npos) << r.err;
    unmount();
}

TEST_F(MountedTree, RenameFlagsAreRefused) {
    mount();
    ASSERT_EQ(sh(kUnlock + std::string(" && echo a > $M/a && echo b > $M/b")).status, 0);
    EXPECT_EQ(runAs("fsop", {"rename", mnt + "/a", mnt + "/c", "noreplace"}).out,
              "Invalid argument\n");
    EXPECT_EQ(runAs("fsop", {"rename", mnt + "/a", mnt + "/b", "exchange"}).out,
              "Invalid argument\n");
    // mv still works: it falls back to a plain rename.
    RunResult r = sh("mv $M/a $M/c && mv $M/c $M/b && cat $M/b && ls $M");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "a\n_lock\nb\n");
    unmount();
}

TEST_F(MountedTree, ChangesSurviveARestartAndOtherVariablesStay) {
    testsupport::writeFile(partition, "BOOT=1\nTEE_/=.\nTEE_/old=YQ==\nSERIAL=a b=c\n");
    mount();
    RunResult r = sh(std::string(kUnlock) +
                     " && mkdir $M/d $M/e && echo hello > $M/d/f && echo bye > $M/g"
                     " && mv $M/g $M/h && ln $M/h $M/h2 && rm $M/h $M/old && rmdir $M/e");
    ASSERT_EQ(r.status, 0) << r.err;
    unmount();
    EXPECT_EQ(partitionLines(), (Lines{"BOOT=1", "SERIAL=a b=c", "TEE_/=.", "TEE_/d/f=aGVsbG8K",
                                       "TEE_/d=.", "TEE_/h2=YnllCg=="}));
    mount();
    r = sh("cat $M/d/f $M/h2 $M/_lock && ls $M");
    EXPECT_EQ(r.out, "hello\nbye\n1\n_lock\nd\nh2\n");  // locked again after the start
    unmount();
}

TEST_F(MountedTree, DetachedDaemonSyncsWithoutFlush) {
    mount(/*background=*/true);
    ASSERT_EQ(sh(kUnlock).status, 0);
    ASSERT_TRUE(waitForPartitionLine("TEE_/=.", std::chrono::milliseconds(5000)));
    // mkdir closes no file, so no flush: only the sync thread can store it.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(sh("mkdir $M/d").status, 0);
    EXPECT_TRUE(waitForPartitionLine("TEE_/d=.", std::chrono::milliseconds(5000)))
        << "the detached daemon has no working sync thread";
    RecordProperty("sync_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - start)
                                                   .count()));
    unmount();
}

TEST_F(MountedTree, PendingChangesAreWrittenOnSigtermAndUnmount) {
    mount();
    ASSERT_EQ(sh(kUnlock).status, 0);
    ASSERT_EQ(sh("mkdir $M/byterm").status, 0);
    ASSERT_EQ(::kill(daemonPid, SIGTERM), 0);  // well within the sync thread's second
    EXPECT_EQ(waitForDaemon(), 8);  // libfuse's result for a loop ended by a signal
    EXPECT_FALSE(isMounted());
    EXPECT_TRUE(waitForPartitionLine("TEE_/byterm=.", std::chrono::milliseconds(0)));

    mount();
    ASSERT_EQ(sh(std::string(kUnlock) + " && mkdir $M/byumount").status, 0);
    unmount();
    EXPECT_EQ(partitionLines(), (Lines{"TEE_/=.", "TEE_/byterm=.", "TEE_/byumount=."}));
}

TEST_F(MountedTree, ConcurrentWritersAllReachThePartition) {
    mount();
    ASSERT_EQ(sh(kUnlock).status, 0);
    RunResult r = sh(
        "for p in 1 2 3 4 5 6; do"
        "  (for i in 1 2 3 4 5 6 7 8 9 10; do echo \"$p-$i\" > $M/p$p-$i || exit 1; done) &"
        " done; wait");
    ASSERT_EQ(r.status, 0) << r.err;
    unmount();
    mount();
    r = sh("for p in 1 2 3 4 5 6; do for i in 1 2 3 4 5 6 7 8 9 10; do cat $M/p$p-$i; done; done");
    std::string expected;
    for (int p = 1; p <= 6; ++p)
        for (int i = 1; i <= 10; ++i) expected += std::to_string(p) + "-" + std::to_string(i) + "\n";
    EXPECT_EQ(r.out, expected) << r.err;
    unmount();
}

}  // namespace
