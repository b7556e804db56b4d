// The stand-in partition tools, run as programs against a partition file of their own.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "TestSupport.h"

namespace {

using testsupport::RunResult;
using testsupport::TempDir;

const std::string kPrint = std::string(CONSTPART_TOOL_DIR) + "/fw_printconst";
const std::string kSet = std::string(CONSTPART_TOOL_DIR) + "/fw_setconst";

class ConstTools : public ::testing::Test {
protected:
    TempDir dir{"constpart"};
    std::string file = dir / "variables";

    std::vector<std::string> env() const { return {"CONSTPART_FILE=" + file}; }
    RunResult print(std::vector<std::string> names = {}) {
        names.insert(names.begin(), kPrint);
        return testsupport::run(names, "", env());
    }
    RunResult setScript(const std::string& script) {
        return testsupport::run({kSet, "-s", "-"}, script, env());
    }
    // Sorted; what a write leaves beside the partition is the file and its lock file.
    std::vector<std::string> folderEntries() {
        std::vector<std::string> names;
        DIR* d = ::opendir(dir.path().c_str());
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        ::closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }
    const std::vector<std::string> kFileAndLock{"variables", "variables.lock"};
};

TEST_F(ConstTools, MissingPartitionIsEmpty) {
    RunResult r = print();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST_F(ConstTools, ScriptSetsAndRemovesAndKeepsOtherVariables) {
    testsupport::writeFile(file, "BOOT=1\nTEE_/=.\nTEE_/old=YQ==\nSERIAL=a b=c\n");
    RunResult r = setScript("TEE_/ .\nTEE_/d .\nTEE_/d/f YWJj\nTEE_/empty \nTEE_/old\nTEE_/gone\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Order kept, new names last, an empty value is a variable too, a removal of a
    // missing name is no error.
    EXPECT_EQ(testsupport::readFile(file),
              "BOOT=1\nTEE_/=.\nSERIAL=a b=c\nTEE_/d=.\nTEE_/d/f=YWJj\nTEE_/empty=\n");
    r = print();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, testsupport::readFile(file));
    r = print({"TEE_/d/f", "SERIAL"});
    EXPECT_EQ(r.out, "TEE_/d/f=YWJj\nSERIAL=a b=c\n");
    EXPECT_EQ(print({"NOPE"}).status, 1);
}

TEST_F(ConstTools, ScriptWithoutFinalLineBreakAndValuesWithBlanks) {
    RunResult r = setScript("A x y  z\nB");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testsupport::readFile(file), "A=x y  z\n");
}

TEST_F(ConstTools, CommandLineForm) {
    EXPECT_EQ(testsupport::run({kSet, "NAME", "two", "words"}, "", env()).status, 0);
    EXPECT_EQ(testsupport::run({kSet, "OTHER", ""}, "", env()).status, 0);
    EXPECT_EQ(testsupport::readFile(file), "NAME=two words\nOTHER=\n");
    EXPECT_EQ(testsupport::run({kSet, "NAME"}, "", env()).status, 0);
    EXPECT_EQ(testsupport::readFile(file), "OTHER=\n");
}

TEST_F(ConstTools, BadInputChangesNothing) {
    const std::string before = "KEEP=1\nTEE_/=.\n";
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string message;
    };
    const Case cases[] = {
        {{"-s", "-"}, "TEE_/a .\n value\n", "script line 2: no variable name"},
        {{"-s", "-"}, "TEE_/a .\n\n", "script line 2: no variable name"},
        {{"-s", "-"}, "A=B value\n", "script line 1: bad variable name \"A=B\""},
        {{"-s", "-"}, "=\n", "script line 1: bad variable name \"=\""},
        {{"-s", "/nonexistent/script"}, "", "cannot open /nonexistent/script"},
        {{"A=B", "x"}, "", "bad variable name"},
        {{}, "", "usage"},
        {{"-s"}, "", "usage"},
    };
    for (const Case& c : cases) {
        testsupport::writeFile(file, before);
        std::vector<std::string> argv = {kSet};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = testsupport::run(argv, c.input, env());
        SCOPED_TRACE(c.input + " / " + c.message);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("fw_setconst: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(testsupport::readFile(file), before);
    }
    EXPECT_EQ(folderEntries(), kFileAndLock);  // no temporary left
}

// The partition has a size: a script whose result would not fit is refused whole, with
// its own exit status, and one that shrinks or stays within it goes through.
TEST_F(ConstTools, ChangesThatDoNotFitAreRefusedWhole) {
    const std::string before = "KEEP=1\nTEE_/=.\n";  // 15 bytes
    struct Case {
        const char* size;
        std::string script;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"30", "TEE_/a 1234567\n", 0, ""},  // 30 bytes exactly
        {"30", "TEE_/a 12345678\n", 3,
         "the partition is full: the variables need 31 bytes, it holds 30"},
        {"10", "TEE_/\n", 0, ""},  // over the size, but smaller after
        {"10", "TEE_/a .\nKEEP\nTEE_/\n", 0, ""},
        {"", std::string(2 << 20, 'x') + " x\n", 3, "it holds 1048576"},  // the default
        {"many", "A 1\n", 1, "CONSTPART_SIZE is not a number of bytes: many"},
        {"-1", "A 1\n", 1, "CONSTPART_SIZE is not a number of bytes: -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("size ") + c.size + ": " + c.script.substr(0, 20));
        testsupport::writeFile(file, before);
        RunResult r =
            testsupport::run({kSet, "-s", "-"}, c.script,
                             {"CONSTPART_FILE=" + file, std::string("CONSTPART_SIZE=") + c.size});
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status != 0) {
            EXPECT_EQ(testsupport::readFile(file), before);
            EXPECT_EQ(r.err.rfind("fw_setconst: ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("(nothing changed)"), std::string::npos) << r.err;
        }
    }
}

// Every run is counted when asked, those that change nothing too: each would cost a
// device a flash write or a try at one.
TEST_F(ConstTools, RunsAreCountedInTheWriteLog) {
    const std::string log = dir / "writes";
    const std::vector<std::string> counted = {"CONSTPART_FILE=" + file,
                                              "CONSTPART_WRITE_LOG=" + log};
    EXPECT_EQ(testsupport::run({kSet, "-s", "-"}, "A 1\n", counted).status, 0);
    EXPECT_NE(testsupport::run({kSet, "-s", "-"}, "=\n", counted).status, 0);
    EXPECT_EQ(testsupport::run({kSet, "B", "2"}, "", counted).status, 0);
    EXPECT_EQ(testsupport::readFile(log), "run\nrun\nrun\n");
    EXPECT_EQ(testsupport::readFile(file), "A=1\nB=2\n");
}

TEST_F(ConstTools, MalformedPartitionIsReportedAndNotOverwritten) {
    const std::string broken = "GOOD=1\nno equals sign\n";
    testsupport::writeFile(file, broken);
    RunResult r = print();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(file + ":2: not a name=value line"), std::string::npos) << r.err;
    r = setScript("X 1\n");
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(testsupport::readFile(file), broken);
}

TEST_F(ConstTools, WriteReplacesTheFileAtomically) {
    testsupport::writeFile(file, "A=1\n");
    struct stat before, after;
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    ASSERT_EQ(setScript("B 2\n").status, 0);
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // A new file renamed into place: a reader holding the old one never sees half of it.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(testsupport::readFile(file), "A=1\nB=2\n");
    EXPECT_EQ(folderEntries(), kFileAndLock);
}

TEST_F(ConstTools, MissingFolderIsAnError) {
    const std::string missing = dir.path() + "/no/such/variables";
    RunResult r = testsupport::run({kSet, "-s", "-"}, "A 1\n", {"CONSTPART_FILE=" + missing});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("beside " + missing + ": No such file or directory"), std::string::npos)
        << r.err;
}

// What a run killed between mkstemp and rename leaves behind goes at the next run; files
// that only look similar stay.
TEST_F(ConstTools, NextRunRemovesTemporariesOfKilledRuns) {
    testsupport::writeFile(file, "A=1\n");
    testsupport::writeFile(dir / "variables.Xy12Z9", "A=1\nB=half a wr");
    testsupport::writeFile(dir / "variables.000000", "");
    const std::vector<std::string> lookAlikes = {"variables.abc", "variables.abcdefg",
                                                 "variables.ab-def", "other.Xy12Z9"};
    for (const std::string& name : lookAlikes) testsupport::writeFile(dir / name, "mine\n");
    ASSERT_EQ(::mkdir((dir / "variables.Dir123").c_str(), 0755), 0);

    RunResult r = setScript("B 2\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testsupport::readFile(file), "A=1\nB=2\n");
    std::vector<std::string> expected = lookAlikes;
    expected.insert(expected.end(), {"variables", "variables.Dir123", "variables.lock"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folderEntries(), expected);
}

// A run waits while another holds the lock, and leaves that run's temporary alone.
TEST_F(ConstTools, RunWaitsForTheRunHoldingTheLock) {
    testsupport::writeFile(file, "A=1\n");
    int lockFd = ::open((dir / "variables.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lockFd, 0);
    ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);
    const std::string live = dir / "variables.Live01";  // the lock holder's, still being written
    testsupport::writeFile(live, "A=1\n");

    auto waiting = std::async(std::launch::async, [this] {
        return testsupport::run({"/usr/bin/timeout", "20", kSet, "B", "2"}, "", env());
    });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_TRUE(testsupport::exists(live));
    EXPECT_EQ(testsupport::readFile(file), "A=1\n");

    EXPECT_EQ(::rename(live.c_str(), file.c_str()), 0);  // the holder finishes its write
    ::close(lockFd);
    RunResult r = waiting.get();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testsupport::readFile(file), "A=1\nB=2\n");
}

// Overlapping runs (a killed daemon's writer still running beside the next one's) each
// load, change and save the whole partition; none may lose another's change.
TEST_F(ConstTools, OverlappingRunsAllLand) {
    testsupport::writeFile(file, "KEEP=1\n");
    const int kRuns = 8;
    RunResult r = testsupport::shell(
        "pids=; for i in $(seq " + std::to_string(kRuns) +
            "); do "
            "timeout 20 \"$SET\" V$i $i & pids=\"$pids $!\"; done; "
            "status=0; for p in $pids; do wait $p || status=1; done; exit $status",
        {"CONSTPART_FILE=" + file, "SET=" + kSet});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string text = testsupport::readFile(file);
    EXPECT_EQ(text.rfind("KEEP=1\n", 0), 0u) << text;
    for (int i = 1; i <= kRuns; ++i) {
        const std::string line = "V" + std::to_string(i) + "=" + std::to_string(i) + "\n";
        EXPECT_NE(text.find(line), std::string::npos) << line << " missing from\n" << text;
    }
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kRuns + 1) << text;
    EXPECT_EQ(folderEntries(), kFileAndLock);
}

}  // namespace
