// The partition writer as the mounted tree's clients meet it: a writer that hangs, one
// that is slow while others read, a partition that is full, and what a sync owes to a
// file that was only created.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include "Base64Text.h"
#include "MountedTree.h"

namespace {

using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testsupport::RunResult;

class WriterTest : public MountedTree {
protected:
    const std::string hang = tmp / "hang";               // while it exists the writer hangs
    const std::string writerPids = tmp / "writer-pids";  // of the writers that hung
    const std::string runs = tmp / "writer-runs";        // a line per writer run

    // The real writer, counted; it hangs (for ten minutes) while `hang` exists.
    void useHangingWriter() {
        useTools({{"fw_setconst", "echo run >> " + runs +
                                      "\n"
                                      "if [ -e " +
                                      hang + " ]; then echo $$ >> " + writerPids +
                                      "; exec sleep 600; fi\n"
                                      "exec " +
                                      realTool("fw_setconst") + " \"$@\"\n"}});
    }
    std::size_t writerRuns() const {
        const std::string text = testsupport::exists(runs) ? testsupport::readFile(runs) : "";
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    // The pids of the writers that hung so far.
    std::vector<pid_t> hungWriters() const {
        std::vector<pid_t> pids;
        std::istringstream in(testsupport::exists(writerPids) ? testsupport::readFile(writerPids)
                                                              : "");
        for (int pid; in >> pid;)
            if (pid > 0) pids.push_back(pid);
        return pids;
    }
    // Waits until a writer hangs (10 s at most); false if none does.
    bool waitForHangingWriter() const {
        for (int i = 0; i < 1000 && hungWriters().empty(); ++i)
            std::this_thread::sleep_for(milliseconds(10));
        return !hungWriters().empty();
    }
    // The hung writers that still run.
    std::vector<pid_t> stillRunning() const {
        std::vector<pid_t> running;
        for (pid_t pid : hungWriters())
            if (pid > 0 && ::kill(pid, 0) == 0) running.push_back(pid);
        return running;
    }
    std::string stderrText() const { return testsupport::readFile(errFile); }
};

// The state loaded at start is what the partition holds: unlocking writes nothing. A file
// that is created and then closed or synced with no data is stored.
TEST_F(WriterTest, CreatedEmptyFilesAreStoredAndTheUnlockWritesNothing) {
    useHangingWriter();
    testsupport::writeFile(partition, "BOOT=1\nTEE_/=.\nTEE_/kept=YQ==\n");
    ASSERT_NO_FATAL_FAILURE(mount());
    ASSERT_EQ(sh(kUnlock).status, 0);
    std::this_thread::sleep_for(milliseconds(1500));  // past the sync thread's second
    EXPECT_EQ(writerRuns(), 0u);

    {
        OpenFile synced(mnt + "/synced", O_CREAT | O_WRONLY);
        ASSERT_GE(synced.fd(), 0) << std::strerror(errno);
        EXPECT_EQ(::fsync(synced.fd()), 0) << std::strerror(errno);
        EXPECT_TRUE(waitForPartitionLine("TEE_/synced=", milliseconds(0)));
        EXPECT_EQ(synced.close(), 0);
    }
    {
        OpenFile closed(mnt + "/closed", O_CREAT | O_WRONLY);
        ASSERT_GE(closed.fd(), 0) << std::strerror(errno);
        EXPECT_EQ(closed.close(), 0) << std::strerror(errno);
        EXPECT_TRUE(waitForPartitionLine("TEE_/closed=", milliseconds(0)));
    }
    unmount();
    ASSERT_NO_FATAL_FAILURE(mount());
    const RunResult r = sh("cd $M && stat -c '%s %n' closed synced kept");
    EXPECT_EQ(r.out, "0 closed\n0 synced\n1 kept\n") << r.err;
    unmount();
}

// A writer that does not end within its time limit is killed; the close that waited for
// it learns that the change is not stored, and a later sync stores it.
TEST_F(WriterTest, AWriterPastItsTimeLimitIsKilledAndTheWriteTriedAgain) {
    useHangingWriter();
    expectedStderrLines = {
        "ConstFs::writeRecord failed, /sbin/fw_setconst did not end within 1 s, killed"};
    testsupport::writeFile(partition, "TEE_/=.\n");
    ASSERT_NO_FATAL_FAILURE(mount(false, {"-o", "writer_timeout=1"}));
    ASSERT_EQ(sh(kUnlock).status, 0);
    testsupport::writeFile(hang, "");
    {
        OpenFile f(mnt + "/f", O_CREAT | O_WRONLY);
        ASSERT_GE(f.fd(), 0) << std::strerror(errno);
        ASSERT_EQ(::write(f.fd(), "v1", 2), 2);
        const auto start = Clock::now();
        errno = 0;
        EXPECT_EQ(f.close(), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    }
    ASSERT_FALSE(hungWriters().empty());
    EXPECT_NE(stderrText().find("did not end within 1 s, killed"), std::string::npos)
        << stderrText();
    EXPECT_EQ(partitionLines(), Lines{"TEE_/=."});

    // (The sync thread may have started a writer of its own meanwhile, which hangs too.)
    ::unlink(hang.c_str());
    OpenFile f(mnt + "/f", O_RDONLY);
    ASSERT_GE(f.fd(), 0) << std::strerror(errno);
    EXPECT_EQ(::fsync(f.fd()), 0) << std::strerror(errno);
    EXPECT_EQ(f.close(), 0);
    EXPECT_EQ(partitionLines(), (Lines{"TEE_/=.", "TEE_/f=djE="}));
    EXPECT_TRUE(stillRunning().empty()) << "a writer that hung still runs";
    unmount();
}

// SIGTERM while the writer hangs: the writer keeps its time limit, is killed when it passes
// it, and the daemon then tries nothing more and ends, saying that the changes could not be
// stored.
TEST_F(WriterTest, SigtermEndsTheDaemonOnceAHangingWriterPassesItsLimit) {
    useHangingWriter();
    expectedStderrLines = {
        "ConstFs::writeRecord failed, /sbin/fw_setconst did not end within 1 s, killed",
        "ConstFs::writeRecord failed, the daemon is stopping",
        "keepmount: changes could not be stored in the const partition"};
    testsupport::writeFile(partition, "TEE_/=.\n");
    ASSERT_NO_FATAL_FAILURE(mount(false, {"-o", "writer_timeout=1"}));
    ASSERT_EQ(sh(kUnlock).status, 0);
    testsupport::writeFile(hang, "");
    std::atomic<int> closeResult{0};
    std::thread client([&] {
        OpenFile f(mnt + "/f", O_CREAT | O_WRONLY);
        if (f.fd() < 0 || ::write(f.fd(), "v1", 2) != 2) return;
        closeResult = f.close();
    });
    ASSERT_TRUE(waitForHangingWriter());
    ASSERT_TRUE(signalDaemon(SIGTERM));
    const auto start = Clock::now();
    EXPECT_EQ(waitForDaemon(), 1);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    client.join();
    EXPECT_EQ(closeResult, -1);
    EXPECT_EQ(hungWriters().size(), 1u) << "a writer was tried again after the stop";
    EXPECT_TRUE(stillRunning().empty()) << "a writer that hung still runs";
    EXPECT_FALSE(isMounted());
    EXPECT_NE(stderrText().find("keepmount: changes could not be stored in the const partition"),
              std::string::npos)
        << stderrText();
    EXPECT_EQ(partitionLines(), Lines{"TEE_/=."});
}

// A stop while a slow but working flash write runs (systemd's SIGTERM at a shutdown) lets
// that write finish: the close that waits for it succeeds, a change made meanwhile is
// written on the way out, and the daemon ends as a normal stop.
TEST_F(WriterTest, SigtermLetsARunningWriteFinish) {
    const std::string writing = tmp / "writing";
    useTools({{"fw_setconst", "echo $$ >> " + writing + "\nCONSTPART_WRITE_MS=800 exec " +
                                  realTool("fw_setconst") + " \"$@\"\n"}});
    testsupport::writeFile(partition, "TEE_/=.\n");
    ASSERT_NO_FATAL_FAILURE(mount());
    ASSERT_EQ(sh(kUnlock).status, 0);
    std::atomic<int> closeResult{-2};
    std::thread client([&] {
        OpenFile f(mnt + "/f", O_CREAT | O_WRONLY);
        if (f.fd() < 0 || ::write(f.fd(), "hello", 5) != 5) return;
        closeResult = f.close();
    });
    for (int i = 0; i < 1000 && !testsupport::exists(writing); ++i)
        std::this_thread::sleep_for(milliseconds(10));
    ASSERT_TRUE(testsupport::exists(writing)) << "no writer started";
    EXPECT_EQ(sh("mkdir $M/late").status, 0);  // the tree serves changes while the flash is written
    std::this_thread::sleep_for(milliseconds(300));
    ASSERT_TRUE(signalDaemon(SIGTERM));
    EXPECT_EQ(waitForDaemon(), 8);  // libfuse's result for a loop ended by a signal
    client.join();
    EXPECT_EQ(closeResult, 0);
    EXPECT_FALSE(isMounted());
    EXPECT_EQ(partitionLines(), (Lines{"TEE_/=.", "TEE_/f=aGVsbG8=", "TEE_/late=."}));
}

// A flash write takes long: reads and stats of other files go on meanwhile, while each
// close still returns only once its own change is stored.
TEST_F(WriterTest, ReadsDoNotWaitForASlowWriter) {
    const std::string writing = tmp / "writing";
    useTools({{"fw_setconst", "touch " + writing + "\nsleep 0.5\n" + realTool("fw_setconst") +
                                  " \"$@\"\nstatus=$?\nrm -f " + writing + "\nexit $status\n"}});
    testsupport::writeFile(partition, "TEE_/=.\nTEE_/a=YQ==\nTEE_/b=Yg==\n");
    ASSERT_NO_FATAL_FAILURE(mount());
    ASSERT_EQ(sh(kUnlock).status, 0);

    constexpr int kCloses = 3;
    std::atomic<bool> closing{true};
    std::vector<std::string> missing;  // changes a close acknowledged before they were stored
    std::thread writer([&] {
        for (int i = 0; i < kCloses; ++i) {
            const std::string value = "v" + std::to_string(i);
            OpenFile f(mnt + "/a", O_WRONLY | O_TRUNC);
            if (f.fd() < 0 || ::write(f.fd(), value.data(), value.size()) != 2 || f.close() != 0) {
                missing.push_back(value + " (failed)");
                continue;
            }
            const std::string line = "TEE_/a=" + toBase64(value);
            if (!waitForPartitionLine(line, milliseconds(0))) missing.push_back(value);
        }
        closing = false;
    });
    std::vector<double> duringWrites;  // ms of each read and stat made while a writer ran
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (closing && Clock::now() < end) {
        const bool before = testsupport::exists(writing);
        const auto start = Clock::now();
        struct stat st;
        char buf[8];
        const int fd = ::open((mnt + "/b").c_str(), O_RDONLY);
        const bool ok =
            ::stat((mnt + "/b").c_str(), &st) == 0 && fd >= 0 && ::read(fd, buf, sizeof buf) == 1;
        if (fd >= 0) ::close(fd);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        ASSERT_TRUE(ok) << std::strerror(errno);
        if (before && testsupport::exists(writing)) duringWrites.push_back(ms);
    }
    writer.join();
    EXPECT_TRUE(missing.empty()) << missing.front();
    ASSERT_GE(duringWrites.size(), 10u);
    std::sort(duringWrites.begin(), duringWrites.end());
    RecordProperty("median_us", static_cast<int>(duringWrites[duringWrites.size() / 2] * 1000));
    RecordProperty("max_us", static_cast<int>(duringWrites.back() * 1000));
    // Waiting for the writer would take up to its 500 ms; the benchmark measures the rest.
    EXPECT_LT(duringWrites.back(), 250.0) << "a read waited for the writer";
    unmount();
}

// A full partition refuses the store text whole: the close or fsync of the change that
// does not fit answers ENOSPC, keepmount says so once, later growth is refused at the
// write, and once the tree fits again its changes are stored.
TEST_F(WriterTest, AFullPartitionGivesEnospcAndKeepsWhatFits) {
    partitionSize = "400";
    testsupport::writeFile(partition, "BOOT=1\nTEE_/=.\n");
    const std::string big(1000, 'x');
    // BOOT=1, TEE_/=., TEE_/s=eA==, and the big file's 1,336 characters of Base64.
    const std::string full =
        "fw_setconst: the partition is full: the variables need 1373 bytes, "
        "it holds 400 (nothing changed)";
    expectedStderrLines = {full,
                           "ConstFs::writeRecord failed, the const partition is full: "
                           "changes that do not fit are not stored"};
    ASSERT_NO_FATAL_FAILURE(mount());
    ASSERT_EQ(sh(std::string(kUnlock) + " && printf x > $M/s").status, 0);
    {
        OpenFile f(mnt + "/big", O_CREAT | O_WRONLY);
        ASSERT_GE(f.fd(), 0) << std::strerror(errno);
        ASSERT_EQ(::write(f.fd(), big.data(), big.size()), static_cast<ssize_t>(big.size()));
        errno = 0;
        EXPECT_EQ(::fsync(f.fd()), -1);
        EXPECT_EQ(errno, ENOSPC);
        errno = 0;
        EXPECT_EQ(::write(f.fd(), "more", 4), -1) << "growth past a refused size";
        EXPECT_EQ(errno, ENOSPC);
        errno = 0;
        EXPECT_EQ(f.close(), -1);
        EXPECT_EQ(errno, ENOSPC);
    }
    EXPECT_EQ(sh("cat $M/s").out, "x");  // still serving
    const std::string said = stderrText();
    EXPECT_EQ(said.find("the const partition is full"), said.rfind("the const partition is full"))
        << said;
    EXPECT_EQ(partitionLines(), (Lines{"BOOT=1", "TEE_/=.", "TEE_/s=eA=="}));

    ASSERT_EQ(sh("rm $M/big && printf y > $M/s").status, 0);
    EXPECT_EQ(partitionLines(), (Lines{"BOOT=1", "TEE_/=.", "TEE_/s=eQ=="}));
    unmount();
}

}  // namespace
