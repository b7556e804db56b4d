// keepmount end to end: the real binary mounted through FUSE, with the real stand-in
// partition tools, driven by ordinary programs as a person would.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <random>

#include "Base64Text.h"
#include "MountedTree.h"
#include "SpawnFailure.h"

namespace {

using Lines = std::vector<std::string>;
using testsupport::RunResult;

// How far the daemon's peak resident memory may grow over its start while callers push a
// tree of the default partition size (1 MiB). Sanitizers hold freed memory back and
// shadow what is used.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kPeakGrowthBoundKb = 96 * 1024;
#else
constexpr long kPeakGrowthBoundKb = 8 * 1024;
#endif

RunResult runAs(const std::string& argv0, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::runAs(FSOP_BIN, argv);
}

TEST_F(MountedTree, ShowsModesSizesAndListsFilesBeforeFolders) {
    testsupport::writeFile(partition, "TEE_/=.\nTEE_/aa=.\nTEE_/aa/sub=.\nTEE_/zz=YWJj\nTEE_/m=\n");
    ASSERT_NO_FATAL_FAILURE(mount());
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
    ASSERT_NO_FATAL_FAILURE(mount());
    // (Not ">>": the kernel turns any error of an O_APPEND write into EIO.)
    const char* refused[] = {
        "echo x > $M/new", "echo x > $M/f",     "printf x | dd of=$M/f conv=notrunc status=none",
        "mkdir $M/d",      "rm -f $M/f",        "mv $M/f $M/g",
        "ln $M/f $M/g",    "truncate -s 0 $M/f"};
    for (const char* command : refused) {
        RunResult r = sh(command);
        EXPECT_NE(r.status, 0) << command;
        EXPECT_NE(r.err.find("Read-only file system"), std::string::npos)
            << command << ": " << r.err;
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

// Who reaches the tree: root and the supplicant user; anyone else gets EACCES on every
// operation, whatever it calls itself. The lock holds root (unless it runs as
// tee-supplicant) but never the supplicant user, and only root writes "/_lock".
TEST_F(MountedTree, OnlyRootAndTheSupplicantUserReachTheTree) {
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);  // other users reach the mount point
    testsupport::writeFile(partition, "TEE_/=.\nTEE_/r=cg==\n");
    ASSERT_NO_FATAL_FAILURE(mount(false, {"-o", "allow_other", "-o", "supplicant_user=4242"}));
    enum Outcome { Ok, Rofs, Acces };
    struct Caller {
        const char* who;
        const char* argv0;
        std::vector<std::string> prefix;  // fsop's arguments before the operation
        // read, create, write, unlink, rename, write "/_lock"; locked, then unlocked
        Outcome outcome[2][6];
    };
    const Caller callers[] = {
        {"root", "fsop", {}, {{Ok, Rofs, Rofs, Rofs, Rofs, Ok}, {Ok, Ok, Ok, Ok, Ok, Ok}}},
        {"the supplicant user",
         "fsop",
         {"-u", "4242"},
         {{Ok, Ok, Ok, Ok, Ok, Acces}, {Ok, Ok, Ok, Ok, Ok, Acces}}},
        {"another user started as tee-supplicant",
         "tee-supplicant",
         {"-u", "65534"},
         {{Acces, Acces, Acces, Acces, Acces, Acces}, {Acces, Acces, Acces, Acces, Acces, Acces}}},
        {"another user",
         "fsop",
         {"-u", "65534"},
         {{Acces, Acces, Acces, Acces, Acces, Acces}, {Acces, Acces, Acces, Acces, Acces, Acces}}},
    };
    const char* const said[] = {"", "Read-only file system\n", "Permission denied\n"};
    // Each caller and lock state gets files of its own, made while the tree is unlocked.
    auto key = [](std::size_t caller, int locked) {
        return std::to_string(caller) + (locked ? "L" : "U");
    };
    std::string setup = kUnlock;
    for (std::size_t c = 0; c < sizeof callers / sizeof callers[0]; ++c)
        for (int locked = 0; locked < 2; ++locked)
            for (const char* prefix : {"w", "u", "m"})
                setup += std::string(" && printf x > $M/") + prefix + key(c, locked);
    ASSERT_EQ(sh(setup + " && " + kLock).status, 0);

    std::set<std::string> expectedNames = {"_lock", "r"};
    for (int locked = 1; locked >= 0; --locked) {
        for (std::size_t c = 0; c < sizeof callers / sizeof callers[0]; ++c) {
            const Caller& caller = callers[c];
            const std::string k = key(c, locked);
            const std::vector<std::string> ops[] = {
                {"read", mnt + "/r"},
                {"create", mnt + "/c" + k, "c"},
                {"write", mnt + "/w" + k, "W"},
                {"unlink", mnt + "/u" + k},
                {"rename", mnt + "/m" + k, mnt + "/n" + k},
                {"write", mnt + "/_lock", locked ? "1" : "0"},
            };
            for (int op = 0; op < 6; ++op) {
                std::vector<std::string> args = caller.prefix;
                args.insert(args.end(), ops[op].begin(), ops[op].end());
                const Outcome expected = caller.outcome[1 - locked][op];
                const std::string out = op == 0 && expected == Ok ? "r" : said[expected];
                EXPECT_EQ(runAs(caller.argv0, args).out, out)
                    << caller.who << ", " << (locked ? "locked" : "unlocked") << ": " << ops[op][0]
                    << " " << ops[op][1];
            }
            const Outcome* o = caller.outcome[1 - locked];
            if (o[1] == Ok) expectedNames.insert("c" + k);
            expectedNames.insert("w" + k);
            if (o[3] != Ok) expectedNames.insert("u" + k);
            expectedNames.insert((o[4] == Ok ? "n" : "m") + k);
        }
        if (locked) {
            ASSERT_EQ(sh(kUnlock).status, 0);
        }
    }
    std::string names;
    for (const std::string& name : expectedNames) names += name + "\n";
    EXPECT_EQ(sh("ls $M | LC_ALL=C sort").out, names);
    EXPECT_EQ(sh("cat $M/w0U $M/w1L $M/w2L $M/_lock").out, "WWx0\n");
    // Nor do other users get anywhere else: a listing, access(2).
    RunResult r = sh("setpriv --reuid=65534 --regid=65534 --clear-groups ls $M");
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.out << r.err;
    r = sh("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'cd $M'");
    EXPECT_NE(r.status, 0) << r.out << r.err;
    unmount();
}

// Among callers who reach the tree the lock holds no tee-supplicant: not one that runs the
// supplicant program by its full path (Debian's unit starts it so, as root), not one
// started as "tee-supplicant". A name is not a program: "/usr/sbin/tee-supplicant" as the
// first argument of another program is held.
TEST_F(MountedTree, TheLockHoldsNoTeeSupplicant) {
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const std::string program = tmp / "tee-supplicant-program";  // a shell, for the test
    testsupport::writeFile(program, testsupport::readFile("/bin/sh"), 0755);
    ASSERT_NO_FATAL_FAILURE(
        mount(false, {"-o", "allow_other", "-o", "supplicant_path=" + program}));
    struct Case {
        const char* who;
        std::vector<std::string> argv;  // with "D", the file to make
        std::string said;
    };
    // (printf is the shell's own: the shell itself makes the file.)
    const std::string make = "printf x > \"$M/$D\"";
    const Case cases[] = {
        {"the supplicant program", {program, "-c", make}, ""},
        {"started as tee-supplicant", {"tee-supplicant"}, ""},
        {"started as its full path", {"/usr/sbin/tee-supplicant"}, "Read-only file system"},
        {"a shell", {"/bin/sh", "-c", make}, "Read-only file system"},
        {"another user running the supplicant program",
         {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program, "-c",
          make},
         "Permission denied"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string file = "f" + std::to_string(n++);
        RunResult r = c.argv.size() == 1 ? runAs(c.argv[0], {"create", mnt + "/" + file, "x"})
                                         : testsupport::run(c.argv, "", {"M=" + mnt, "D=" + file});
        if (c.said.empty()) {
            EXPECT_EQ(r.status, 0) << c.who << ": " << r.out << r.err;
        } else {
            EXPECT_NE((r.out + r.err).find(c.said), std::string::npos)
                << c.who << ": " << r.out << r.err;
        }
        EXPECT_EQ(testsupport::exists(mnt + "/" + file), c.said.empty()) << c.who;
    }
    unmount();
}

TEST_F(MountedTree, RenameFlagsAreRefused) {
    ASSERT_NO_FATAL_FAILURE(mount());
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
    // Besides the tree: other programs' variables, two of them under "TEE_".
    testsupport::writeFile(partition,
                           "BOOT=1\nTEE_/=.\nTEE_/old=YQ==\nSERIAL=a b=c\n"
                           "TEE_VERSION=3.1-rc\nTEE_/raw=not Base64\n");
    ASSERT_NO_FATAL_FAILURE(mount());
    RunResult r = sh(std::string(kUnlock) +
                     " && mkdir $M/d $M/e && echo hello > $M/d/f && echo bye > $M/g"
                     " && mv $M/g $M/h && ln $M/h $M/h2 && rm $M/h $M/old && rmdir $M/e");
    ASSERT_EQ(r.status, 0) << r.err;
    unmount();
    EXPECT_EQ(partitionLines(),
              (Lines{"BOOT=1", "SERIAL=a b=c", "TEE_/=.", "TEE_/d/f=aGVsbG8K", "TEE_/d=.",
                     "TEE_/h2=YnllCg==", "TEE_/raw=not Base64", "TEE_VERSION=3.1-rc"}));
    ASSERT_NO_FATAL_FAILURE(mount());
    r = sh("cat $M/d/f $M/h2 $M/_lock && ls $M");
    EXPECT_EQ(r.out, "hello\nbye\n1\n_lock\nd\nh2\n");  // locked again after the start
    unmount();
}

TEST_F(MountedTree, DetachedDaemonSyncsWithoutFlush) {
    ASSERT_NO_FATAL_FAILURE(mount(/*background=*/true));
    ASSERT_EQ(sh(kUnlock).status, 0);
    // mkdir closes no file, so no flush: only the sync thread can store it.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(sh("mkdir $M/d").status, 0);
    EXPECT_TRUE(waitForPartitionLine("TEE_/d=.", std::chrono::milliseconds(5000)))
        << "the detached daemon has no working sync thread";
    RecordProperty("sync_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count()));
    unmount();
}

TEST_F(MountedTree, PendingChangesAreWrittenOnSigtermAndUnmount) {
    ASSERT_NO_FATAL_FAILURE(mount());
    ASSERT_EQ(sh(kUnlock).status, 0);
    ASSERT_EQ(sh("mkdir $M/byterm").status, 0);
    ASSERT_TRUE(signalDaemon(SIGTERM));  // well within the sync thread's second
    EXPECT_EQ(waitForDaemon(), 8);       // libfuse's result for a loop ended by a signal
    EXPECT_FALSE(isMounted());
    EXPECT_TRUE(waitForPartitionLine("TEE_/byterm=.", std::chrono::milliseconds(0)));

    ASSERT_NO_FATAL_FAILURE(mount());
    ASSERT_EQ(sh(std::string(kUnlock) + " && mkdir $M/byumount").status, 0);
    unmount();
    EXPECT_EQ(partitionLines(), (Lines{"TEE_/=.", "TEE_/byterm=.", "TEE_/byumount=."}));
}

TEST_F(MountedTree, ConcurrentWritersAllReachThePartition) {
    ASSERT_NO_FATAL_FAILURE(mount());
    ASSERT_EQ(sh(kUnlock).status, 0);
    RunResult r =
        sh("for p in 1 2 3 4 5 6; do"
           "  (for i in 1 2 3 4 5 6 7 8 9 10; do echo \"$p-$i\" > $M/p$p-$i || exit 1; done) &"
           " done; wait");
    ASSERT_EQ(r.status, 0) << r.err;
    unmount();
    ASSERT_NO_FATAL_FAILURE(mount());
    r = sh("for p in 1 2 3 4 5 6; do for i in 1 2 3 4 5 6 7 8 9 10; do cat $M/p$p-$i; done; done");
    std::string expected;
    for (int p = 1; p <= 6; ++p)
        for (int i = 1; i <= 10; ++i)
            expected += std::to_string(p) + "-" + std::to_string(i) + "\n";
    EXPECT_EQ(r.out, expected) << r.err;
    unmount();
}

// A name must not smuggle a line break (or anything else the store text or the partition
// tools cannot carry) into the partition: a folder named "x\nbootcmd run evil;" would
// otherwise set the boot loader's own variable.
TEST_F(MountedTree, NamesThatCouldReachOtherVariablesAreRefused) {
    testsupport::writeFile(partition, "bootcmd=run safe\nTEE_/=.\nTEE_/f=YWJj\n");
    ASSERT_NO_FATAL_FAILURE(mount());
    ASSERT_EQ(sh(kUnlock).status, 0);
    const std::string refused[] = {
        "mkdir \"$M/x\nbootcmd run evil;\"", "echo x > \"$M/a=b\"", "touch \"$M/a b\"",
        "ln $M/f \"$M/t\tab\"", "mkdir \"$M/cr\r\"",
        // (mv words EINVAL as "a subdirectory of itself")
        testsupport::shellProgram(FSOP_BIN) + " rename $M/f \"$M/x\nbootcmd\""};
    for (const std::string& command : refused) {
        RunResult r = sh(command);
        EXPECT_NE(r.status, 0) << command;
        EXPECT_NE((r.out + r.err).find("Invalid argument"), std::string::npos)
            << command << ": " << r.out << r.err;
    }
    EXPECT_EQ(sh("ls $M").out, "_lock\nf\n");
    ASSERT_EQ(sh("mkdir $M/d && echo ok > $M/d/g").status, 0);  // the tree still syncs
    unmount();
    EXPECT_EQ(partitionLines(),
              (Lines{"TEE_/=.", "TEE_/d/g=b2sK", "TEE_/d=.", "TEE_/f=YWJj", "bootcmd=run safe"}));
}

// "/_lock" can be neither unlinked nor replaced by a rename, so a second name of it
// (tee-supplicant's "dirf.db", say) could never be removed again.
TEST_F(MountedTree, TheControlFileGetsNoSecondName) {
    ASSERT_NO_FATAL_FAILURE(mount());
    for (const char* lockState : {"locked", "unlocked"}) {
        RunResult r = sh("ln $M/_lock $M/dirf.db");
        EXPECT_NE(r.status, 0) << lockState;
        EXPECT_NE(r.err.find("Operation not permitted"), std::string::npos)
            << lockState << ": " << r.err;
        EXPECT_EQ(sh("ls $M").out, "_lock\n") << lockState;
        ASSERT_EQ(sh(kUnlock).status, 0);
    }
    ASSERT_EQ(sh("echo x > $M/f && ln $M/f $M/g && cat $M/g").out,
              "x\n");  // other files still link
    // Nor is it replaced: a rename onto it is refused as the link was.
    RunResult r = sh(testsupport::shellProgram(FSOP_BIN) + " rename $M/f $M/_lock");
    EXPECT_NE(r.status, 0);
    EXPECT_NE((r.out + r.err).find("Operation not permitted"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(sh("cat $M/_lock $M/f").out, "0\nx\n");
    unmount();
}

// What a caller can make the daemon hold is bounded by the partition size: growth past it
// fails at once (ENOSPC; EFBIG for "/_lock", which holds a few bytes), as do paths too long
// for a variable name, and a full tree still takes the changes that fit. Any other user is
// refused before anything is looked at.
TEST_F(MountedTree, CallersCannotGrowTheDaemonPastThePartitionSize) {
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);  // other users reach the mount point
    ASSERT_NO_FATAL_FAILURE(mount(false, {"-o", "allow_other", "-o", "supplicant_user=4242"}));
    ASSERT_EQ(sh(kUnlock).status, 0);
    const long startKb = daemonStatusKb("VmHWM");
    ASSERT_GT(startKb, 0);
    const std::string name250(250, 'n');
    struct Caller {
        const char* who;
        std::vector<std::string> prefix;  // fsop's arguments before the operation
        const char* lockTooFar;           // what a write far out into "/_lock" gives
    };
    const Caller callers[] = {{"root", {}, "File too large\n"},
                              {"the supplicant user", {"-u", "4242"}, "Permission denied\n"}};
    for (const Caller& caller : callers) {
        SCOPED_TRACE(caller.who);
        auto fsop = [&](std::vector<std::string> args) {
            args.insert(args.begin(), caller.prefix.begin(), caller.prefix.end());
            return runAs("fsop", args);
        };
        const std::string f = mnt + "/f";
        ASSERT_EQ(fsop({"create", f, "x"}).out, "");
        ASSERT_EQ(fsop({"mkdir", mnt + "/" + name250}).out, "");  // a path of 251 bytes
        const std::pair<std::vector<std::string>, std::string> refused[] = {
            {{"pwrite", mnt + "/_lock", "536870912", "1"}, caller.lockTooFar},
            {{"pwrite", f, "536870912", "1"}, "No space left on device\n"},
            {{"truncate", f, "314572800"}, "No space left on device\n"},
            {{"mkdir", mnt + "/" + name250 + "/" + name250}, "File name too long\n"},
        };
        // (ASSERT: a daemon that took the first would hold hundreds of MB after the next.)
        for (const auto& r : refused) ASSERT_EQ(fsop(r.first).out, r.second) << r.first[0];
        EXPECT_EQ(sh("stat -c %s $M/_lock $M/f").out, "2\n1\n");

        // Files of 64 KiB up to the size: each one that is taken is stored.
        int taken = 0;
        std::string said;
        const std::string block(64 * 1024, 'b');
        for (int i = 0; i < 40 && said.empty(); ++i) {
            said = fsop({"create", mnt + "/b" + std::to_string(i), block}).out;
            if (said.empty()) ++taken;
        }
        EXPECT_EQ(said, "No space left on device\n");
        EXPECT_GE(taken, 10);
        EXPECT_EQ(fsop({"unlink", mnt + "/b0"}).out, "");
        EXPECT_EQ(fsop({"create", f, "fits again"}).out, "");
        EXPECT_TRUE(waitForPartitionLine("TEE_/f=Zml0cyBhZ2Fpbg==", std::chrono::milliseconds(0)));
        ASSERT_EQ(sh("rm -f $M/b* $M/f && rmdir $M/n*").status, 0);
    }
    ASSERT_EQ(sh("printf x > $M/f").status, 0);
    const std::vector<std::string> other[] = {
        {"pwrite", mnt + "/_lock", "536870912", "1"},
        {"pwrite", mnt + "/f", "536870912", "1"},
        {"truncate", mnt + "/f", "314572800"},
        {"mkdir", mnt + "/" + name250},
        {"create", mnt + "/g", std::string(64 * 1024, 'b')},
    };
    for (const auto& args : other) {
        std::vector<std::string> asOther = {"-u", "65534"};
        asOther.insert(asOther.end(), args.begin(), args.end());
        EXPECT_EQ(runAs("fsop", asOther).out, "Permission denied\n") << args[0];
    }
    const long peakKb = daemonStatusKb("VmHWM");
    RecordProperty("start_hwm_kb", static_cast<int>(startKb));
    RecordProperty("peak_hwm_kb", static_cast<int>(peakKb));
    // A tree of 1 MiB, its growth in steps and libfuse's request buffers: a few MiB at most.
    EXPECT_LT(peakKb - startKb, kPeakGrowthBoundKb)
        << "peak " << peakKb << " kB, at the start " << startKb << " kB";
    unmount();
}

// Memory that runs out fails the request that wanted it (ENOMEM), not the daemon. A
// partition size far beyond the memory the daemon may take makes a large truncate reach
// the allocator.
TEST_F(MountedTree, MemoryRunningOutFailsTheRequestNotTheDaemon) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve far more address space than the limit here allows";
#endif
    // Under qemu-user the limit falls on the emulator, which then fails itself.
    if (testsupport::underEmulation())
        GTEST_SKIP() << "an address-space limit on an emulated daemon limits the emulator";
    ASSERT_NO_FATAL_FAILURE(mount(false, {"-o", "partition_size=2000000000"}));
    ASSERT_EQ(sh(std::string(kUnlock) + " && printf abc > $M/f").status, 0);
    const long sizeKb = daemonStatusKb("VmSize");
    ASSERT_GT(sizeKb, 0);
    const rlimit limit{static_cast<rlim_t>(sizeKb + 64 * 1024) * 1024,
                       static_cast<rlim_t>(sizeKb + 64 * 1024) * 1024};
    ASSERT_GT(daemonPid, 0);
    ASSERT_EQ(::prlimit(daemonPid, RLIMIT_AS, &limit, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(runAs("fsop", {"truncate", mnt + "/f", "314572800"}).out, "Cannot allocate memory\n");
    RunResult r = sh("stat -c %s $M/f && printf def >> $M/f && cat $M/f");
    EXPECT_EQ(r.out, "3\nabcdef") << r.err;
    unmount();
    EXPECT_EQ(partitionLines(), (Lines{"TEE_/=.", "TEE_/f=YWJjZGVm"}));
}

TEST_F(MountedTree, OpenWithTruncEmptiesTheFileFirst) {
    ASSERT_NO_FATAL_FAILURE(mount());
    RunResult r =
        sh(std::string(kUnlock) + " && echo 'hello world' > $M/f && echo hi > $M/f && cat $M/f");
    EXPECT_EQ(r.out, "hi\n") << r.err;
    unmount();
    EXPECT_EQ(partitionLines(), (Lines{"TEE_/=.", "TEE_/f=aGkK"}));
}

TEST_F(MountedTree, FsyncWritesThePendingTreeAtOnce) {
    ASSERT_NO_FATAL_FAILURE(mount());
    ASSERT_EQ(sh(kUnlock).status, 0);
    OpenFile f(mnt + "/f", O_CREAT | O_WRONLY);
    ASSERT_GE(f.fd(), 0) << std::strerror(errno);
    ASSERT_EQ(::write(f.fd(), "data", 4), 4);
    EXPECT_EQ(::fsync(f.fd()), 0) << std::strerror(errno);
    // Well within the sync thread's second: only the fsync can have written it.
    EXPECT_TRUE(waitForPartitionLine("TEE_/f=ZGF0YQ==", std::chrono::milliseconds(0)));
    ASSERT_EQ(::pwrite(f.fd(), "DATA", 4, 0), 4);
    EXPECT_EQ(::fdatasync(f.fd()), 0) << std::strerror(errno);
    EXPECT_TRUE(waitForPartitionLine("TEE_/f=REFUQQ==", std::chrono::milliseconds(0)));
    EXPECT_EQ(f.close(), 0);
    unmount();
}

// An unlinked file that is still open lives on through its descriptor, under no name:
// nothing of it (no ".fuse_hidden..." name) reaches the partition. (fstat is the one call
// that fails on it, with ESTALE: the kernel asks for its attributes by node, not by
// descriptor, and libfuse has no path for the node any more.)
TEST_F(MountedTree, UnlinkedOpenFileLivesOnWithoutAName) {
    ASSERT_NO_FATAL_FAILURE(mount());
    ASSERT_EQ(sh(std::string(kUnlock) + " && printf abc > $M/f").status, 0);
    OpenFile f(mnt + "/f", O_RDWR);
    ASSERT_GE(f.fd(), 0) << std::strerror(errno);
    ASSERT_EQ(::unlink((mnt + "/f").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(sh("ls -A $M").out, "_lock\n");
    EXPECT_EQ(::pwrite(f.fd(), "XYZ", 3, 3), 3);
    EXPECT_EQ(::ftruncate(f.fd(), 5), 0) << std::strerror(errno);
    char buf[8] = {};
    EXPECT_EQ(::pread(f.fd(), buf, sizeof buf, 0), 5);
    EXPECT_EQ(std::string(buf), "abcXY");
    EXPECT_EQ(::fsync(f.fd()), 0);
    EXPECT_EQ(partitionLines(), Lines{"TEE_/=."});
    EXPECT_EQ(f.close(), 0);
    EXPECT_EQ(sh("ls -A $M").out, "_lock\n");
    unmount();
    EXPECT_EQ(partitionLines(), Lines{"TEE_/=."});
}

// A writer that fails is no success: close and fsync answer EIO, and the change reaches
// the partition once the writer works again.
TEST_F(MountedTree, AFailedWriteIsReportedAndWrittenLater) {
    const std::string busy = tmp / "busy";
    useTools(
        {{"fw_setconst", "if [ -e " + busy +
                             " ]; then\n"
                             "    cat > /dev/null; echo 'fw_setconst: partition busy' >&2; exit 1\n"
                             "fi\n"
                             "exec " +
                             realTool("fw_setconst") + " \"$@\"\n"}});
    expectedStderrLines = {"fw_setconst: partition busy",
                           "ConstFs::writeRecord failed, /sbin/fw_setconst exited with status 1"};
    testsupport::writeFile(partition, "TEE_/=.\n");
    ASSERT_NO_FATAL_FAILURE(mount());
    ASSERT_EQ(sh(kUnlock).status, 0);
    testsupport::writeFile(busy, "");

    {
        OpenFile f(mnt + "/f", O_CREAT | O_WRONLY);
        ASSERT_GE(f.fd(), 0) << std::strerror(errno);
        ASSERT_EQ(::write(f.fd(), "v1", 2), 2);
        EXPECT_EQ(::fsync(f.fd()), -1);
        EXPECT_EQ(errno, EIO);
        errno = 0;
        EXPECT_EQ(f.close(), -1);
        EXPECT_EQ(errno, EIO);
    }
    EXPECT_EQ(partitionLines(), Lines{"TEE_/=."});
    EXPECT_NE(testsupport::readFile(errFile).find("partition busy"), std::string::npos);

    ::unlink(busy.c_str());
    OpenFile f(mnt + "/f", O_RDONLY);
    ASSERT_GE(f.fd(), 0) << std::strerror(errno);
    EXPECT_EQ(::fsync(f.fd()), 0) << std::strerror(errno);  // still pending, written now
    EXPECT_EQ(f.close(), 0);
    EXPECT_EQ(partitionLines(), (Lines{"TEE_/=.", "TEE_/f=djE="}));
    unmount();
}

// A partition that could not be read is not an empty one: keepmount stops before
// mounting, so tee-supplicant cannot write a fresh tree over the stored objects.
TEST_F(MountedTree, AnUnreadablePartitionIsNeverMounted) {
    const std::string stored = "BOOT=1\nTEE_/=.\nTEE_/obj=YWJj\n";
    testsupport::writeFile(partition, stored);
    struct Reader {
        const char* what;
        const char* script;  // empty: no reader
        const char* why;     // what keepmount says of it
    };
    const Reader readers[] = {
        {"missing", "", "ConstFs::readFromConst failed, execl failed\n"},
        {"failing", "echo TEE_/=.; echo 'fw_printconst: I/O error' >&2; exit 1\n",
         "ConstFs::readFromConst failed, /sbin/fw_printconst exited with status 1\n"},
    };
    for (const Reader& reader : readers) {
        useTools({{"fw_printconst", reader.script}});
        RunResult r = runKeepmount({mnt, "-f"});
        EXPECT_EQ(r.status, 1) << reader.what;
        EXPECT_NE(r.err.find("keepmount: cannot read the const partition, not mounting\n"),
                  std::string::npos)
            << reader.what << ": " << r.err;
        EXPECT_NE(r.err.find(asSeenHere(reader.why, "/sbin/fw_printconst")), std::string::npos)
            << reader.what << ": " << r.err;
        EXPECT_FALSE(isMounted()) << reader.what;
    }
    EXPECT_EQ(testsupport::readFile(partition), stored);
}

TEST_F(MountedTree, CommandLineIsCheckedBeforeThePartitionToolsRun) {
    const std::string ran = tmp / "reader-ran";
    testsupport::writeFile(tmp / "file", "");
    useTools({{"fw_printconst", "touch " + ran + "\nexec " + realTool("fw_printconst") + "\n"}});
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // what standard output or error must hold
    };
    const Case cases[] = {
        {{"--help"}, 0, "usage: " KEEPMOUNT_BIN " [options] <mountpoint>"},
        {{"-h"}, 0, "FUSE options:"},
        {{"-V"}, 0, "keepmount version "},
        {{}, 2, "keepmount: no mount point given"},
        {{"-f"}, 2, "keepmount: no mount point given"},
        {{mnt, mnt}, 1, "invalid argument"},
        {{tmp / "missing"}, 1, "bad mount point"},
        {{tmp / "file"}, 1, "keepmount: bad mount point " + (tmp / "file") + ": not a folder"},
        {{mnt, "-o", "bogus"}, 3, "unknown option"},
        {{mnt, "-o", "partition_size=0"}, 3, "keepmount: partition_size must be at least 1 byte"},
        {{mnt, "-o", "supplicant_user=no-such-user"},
         3,
         "keepmount: unknown supplicant_user no-such-user"},
        {{mnt, "--bogus"}, 3, "unknown option"},
    };
    for (const Case& c : cases) {
        RunResult r = runKeepmount(c.args);
        const std::string what = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.out), std::string::npos) << what << "\n" << r.out << r.err;
        EXPECT_EQ((c.status == 0 ? r.err : r.out), "") << what;
        EXPECT_FALSE(testsupport::exists(ran)) << what << ": the partition was read";
        EXPECT_FALSE(isMounted()) << what;
    }
    // And a good command line does read it.
    ASSERT_NO_FATAL_FAILURE(mount());
    EXPECT_TRUE(testsupport::exists(ran));
    unmount();
}

// kill -9 of the daemon while it writes a tree larger than a pipe holds: the partition
// keeps, for every variable, either its old or its new whole value, and every write that
// a close acknowledged is there.
TEST_F(MountedTree, KillingTheDaemonNeverTearsThePartition) {
    constexpr int kFiles = 3;
    constexpr std::size_t kSize = 60000;  // one write request each; 240 KB of store text
    constexpr int kRounds = 24;
    constexpr int kMaxWritesPerRound = 60;
    // A file's content is its tag repeated, so a whole value names the write it came from.
    auto contentOf = [&](const std::string& tag) {
        std::string content;
        while (content.size() < kSize) content += tag;
        content.resize(kSize);
        return content;
    };
    std::string initial = "BOOT=1\nTEE_/=.\n";
    std::vector<std::string> current(kFiles);  // the tag each variable holds
    for (int i = 0; i < kFiles; ++i) {
        current[i] = "start" + std::to_string(i) + ";";
        const std::string content = contentOf(current[i]);
        initial += "TEE_/s" + std::to_string(i) + "=" + toBase64(content) + "\n";
    }
    testsupport::writeFile(partition, initial);

    std::mt19937 random(20261212);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_NO_FATAL_FAILURE(mount());
        ASSERT_EQ(sh(kUnlock).status, 0);

        // allowed[i]: the tags that file i may hold afterwards: the last acknowledged
        // write's, and those of the writes after it.
        std::vector<std::vector<std::string>> allowed(kFiles);
        for (int i = 0; i < kFiles; ++i) allowed[i] = {current[i]};
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            for (int k = 0; k < kMaxWritesPerRound && !stop; ++k) {
                const int i = k % kFiles;
                const std::string tag = "r" + std::to_string(round) + "w" + std::to_string(k) + ";";
                const int fd = ::open((mnt + "/s" + std::to_string(i)).c_str(), O_WRONLY);
                if (fd < 0) return;
                allowed[i].push_back(tag);
                const std::string content = contentOf(tag);
                const bool written =
                    ::pwrite(fd, content.data(), kSize, 0) == static_cast<ssize_t>(kSize);
                if (::close(fd) != 0 || !written) return;
                allowed[i].erase(allowed[i].begin(), allowed[i].end() - 1);  // acknowledged
            }
        });
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<>(5, 80)(random)));
        ASSERT_TRUE(signalDaemon(SIGKILL));
        EXPECT_EQ(waitForDaemon(), 128 + SIGKILL);
        stop = true;
        writer.join();
        ::umount2(mnt.c_str(), MNT_DETACH);

        // A writer the daemon had started goes on alone; this process adopts and reaps it.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (::waitpid(-1, nullptr, WNOHANG) >= 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Under qemu-user this process cannot be a subreaper; there init adopts the writer.
        while (partitionProcessesRunning() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));

        std::istringstream lines(testsupport::readFile(partition));
        std::string line;
        int seen = 0;
        while (std::getline(lines, line)) {
            if (line == "BOOT=1" || line == "TEE_/=.") continue;
            const std::size_t eq = line.find('=');
            ASSERT_EQ(line.compare(0, 6, "TEE_/s"), 0) << line.substr(0, 40);
            const int i = std::stoi(line.substr(6, eq - 6));
            ASSERT_TRUE(i >= 0 && i < kFiles) << line.substr(0, 40);
            const std::string content = fromBase64(line.substr(eq + 1));
            const std::string tag = content.substr(0, content.find(';') + 1);
            ASSERT_EQ(content, contentOf(tag))
                << "s" << i << " is torn (" << content.size() << " bytes)";
            ASSERT_NE(std::find(allowed[i].begin(), allowed[i].end(), tag), allowed[i].end())
                << "s" << i << " holds " << tag << ", not an acknowledged write or a later one";
            current[i] = tag;
            ++seen;
        }
        ASSERT_EQ(seen, kFiles);
    }
}

}  // namespace
