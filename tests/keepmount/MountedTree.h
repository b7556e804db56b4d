// The real keepmount binary mounted through FUSE on a temporary folder, with the real
// stand-in partition tools at /sbin (the test process runs in a private mount namespace,
// see e2e_main.cpp). Every case unmounts, also when it fails, and fails on anything
// unexpected that the daemon writes to standard error.
//
// Call mount() as ASSERT_NO_FATAL_FAILURE(mount()): a case must not go on without its
// daemon. Signal the daemon only through signalDaemon(), which refuses a pid that is not
// one of ours (kill(-1, ...) as root would hit every process on the machine).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "TestSupport.h"

// Shell commands (with $M the mount point) that unlock and lock the tree.
constexpr char kUnlock[] = "printf 0 | dd of=$M/_lock conv=notrunc status=none";
constexpr char kLock[] = "printf 1 | dd of=$M/_lock conv=notrunc status=none";

// A descriptor on the mount that a failing assertion does not leave open (an open file
// keeps the mount busy).
class OpenFile {
public:
    OpenFile(const std::string& path, int flags) : m_fd(::open(path.c_str(), flags, 0644)) {}
    ~OpenFile() {
        if (m_fd >= 0) ::close(m_fd);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return m_fd; }
    // close(2)'s own result, which reports a flush that failed.
    int close() {
        const int result = ::close(m_fd);
        m_fd = -1;
        return result;
    }

private:
    int m_fd;
};

class MountedTree : public ::testing::Test {
protected:
    testsupport::TempDir tmp{"keepmount-e2e"};
    const std::string partition = tmp / "partition";
    const std::string mnt = tmp / "mnt";
    const std::string errFile = tmp / "stderr";
    const std::string toolDir = tmp / "sbin";
    pid_t daemonPid = -1;
    std::set<std::string> expectedStderrLines;  // besides libfuse's known noise
    std::string partitionSize;  // $CONSTPART_SIZE of the daemon and its tools; empty: theirs

    void SetUp() override { ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0); }

    void TearDown() override {
        if (isMounted()) unmount();
        if (daemonPid > 0) {
            ::kill(daemonPid, SIGKILL);
            ::waitpid(daemonPid, nullptr, 0);
            ADD_FAILURE() << "the daemon had to be killed";
        }
        if (m_toolsBound) ::umount2("/sbin", MNT_DETACH);
        EXPECT_EQ(unexpectedStderr(), "");
    }

    bool signalDaemon(int signal) {
        if (daemonPid <= 0) {
            ADD_FAILURE() << "no daemon to signal";
            return false;
        }
        return ::kill(daemonPid, signal) == 0;
    }

    // Partition tools of the case's own at /sbin: each named tool becomes a shell script
    // with that body (an empty body: no such tool); the others stay the real stand-ins.
    // A later call changes the named tools in place.
    void useTools(const std::map<std::string, std::string>& scripts) {
        if (!m_toolsBound) {
            ASSERT_EQ(::mkdir(toolDir.c_str(), 0755), 0);
            for (const char* name : {"fw_printconst", "fw_setconst"})
                ASSERT_EQ(::symlink(realTool(name).c_str(), (toolDir + "/" + name).c_str()), 0);
            ASSERT_EQ(::mount(toolDir.c_str(), "/sbin", nullptr, MS_BIND, nullptr), 0)
                << std::strerror(errno);
            m_toolsBound = true;
        }
        for (const auto& tool : scripts) {
            const std::string path = toolDir + "/" + tool.first;
            ::unlink(path.c_str());
            if (!tool.second.empty())
                testsupport::writeFile(path, "#!/bin/sh\n" + tool.second, 0755);
        }
    }

    static std::string realTool(const std::string& name) {
        return std::string(CONSTPART_TOOL_DIR) + "/" + name;
    }

    // Runs keepmount with these arguments to its end (bounded), as a person would.
    testsupport::RunResult runKeepmount(const std::vector<std::string>& args) {
        std::vector<std::string> keepmount = {KEEPMOUNT_BIN};
        keepmount.insert(keepmount.end(), args.begin(), args.end());
        const testsupport::Launch launch = testsupport::launchFor(KEEPMOUNT_BIN, keepmount);
        std::vector<std::string> argv = {"timeout", "-s", "KILL", "30", launch.path};
        argv.insert(argv.end(), launch.argv.begin() + 1, launch.argv.end());
        return testsupport::runAs("/usr/bin/timeout", argv, "", {"CONSTPART_FILE=" + partition});
    }

    // Starts keepmount on mnt (in the foreground unless background) and waits until the
    // file system is mounted; a failure here is fatal to the case.
    void mount(bool background = false, const std::vector<std::string>& options = {}) {
        std::vector<std::string> argv = {KEEPMOUNT_BIN, mnt};
        if (!background) argv.push_back("-f");
        argv.insert(argv.end(), options.begin(), options.end());
        const pid_t launcher = spawn(argv);
        ASSERT_GT(launcher, 0) << "cannot start keepmount: " << std::strerror(errno);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!isMounted()) {
            int status;
            if (::waitpid(launcher, &status, WNOHANG) == launcher && !background)
                FAIL() << "keepmount ended before mounting (status " << status << "), stderr:\n"
                       << testsupport::readFile(errFile);
            if (std::chrono::steady_clock::now() > end) {
                ::kill(launcher, SIGKILL);
                ::waitpid(launcher, nullptr, 0);
                FAIL() << "keepmount did not mount " << mnt << " within 30 s; stderr:\n"
                       << testsupport::readFile(errFile);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (background) {
            // The launcher exits once the detached daemon runs; the daemon is then ours
            // to reap (this process is a child subreaper).
            int status = 0;
            ::waitpid(launcher, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            daemonPid = findDaemon();
            ASSERT_GT(daemonPid, 0) << "no detached keepmount process found";
        } else {
            daemonPid = launcher;
        }
    }

    // Unmounts and waits for the daemon to end by itself.
    void unmount() {
        for (int i = 0; i < 50 && ::umount2(mnt.c_str(), 0) != 0; ++i) {
            if (errno != EBUSY) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (isMounted()) {
            ADD_FAILURE() << "could not unmount " << mnt << ": " << std::strerror(errno);
            ::umount2(mnt.c_str(), MNT_DETACH);
        }
        EXPECT_EQ(waitForDaemon(), 0);
    }

    // Waits up to 20 s for the daemon to end; its exit status, or -1.
    int waitForDaemon() {
        if (daemonPid <= 0) return -1;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = 0;
        while (::waitpid(daemonPid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                ADD_FAILURE() << "keepmount did not end";
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        daemonPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    bool isMounted() const {
        std::istringstream info(testsupport::readFile("/proc/self/mountinfo"));
        std::string line;
        while (std::getline(info, line))
            if (line.find(" " + mnt + " ") != std::string::npos) return true;
        return false;
    }

    // Runs a shell command line with $M set to the mount point.
    testsupport::RunResult sh(const std::string& command) {
        return testsupport::shell(command, {"M=" + mnt});
    }

    // The partition's variables, one per line, sorted.
    std::vector<std::string> partitionLines() const {
        std::vector<std::string> lines;
        std::istringstream in(testsupport::readFile(partition));
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    bool waitForPartitionLine(const std::string& line, std::chrono::milliseconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto lines = partitionLines();
            if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Whether a process started for this partition (a daemon or a tool, which inherit
    // CONSTPART_FILE) is still running anywhere, adopted by init or not.
    bool partitionProcessesRunning() const {
        const std::string mark = "CONSTPART_FILE=" + partition;
        DIR* proc = ::opendir("/proc");
        bool found = false;
        while (dirent* e = ::readdir(proc)) {
            if (std::atoi(e->d_name) <= 0) continue;
            const std::string environ =
                testsupport::readFile("/proc/" + std::string(e->d_name) + "/environ");
            for (size_t at = 0; at < environ.size() && !found; at = environ.find('\0', at) + 1) {
                if (environ.compare(at, mark.size() + 1, mark + '\0') == 0) found = true;
                if (environ.find('\0', at) == std::string::npos) break;
            }
        }
        ::closedir(proc);
        return found;
    }

    // A field of the daemon's /proc/<pid>/status in kB ("VmHWM", "VmRSS"), or -1.
    long daemonStatusKb(const std::string& field) const {
        if (daemonPid <= 0) return -1;
        std::istringstream in(
            testsupport::readFile("/proc/" + std::to_string(daemonPid) + "/status"));
        std::string line;
        while (std::getline(in, line))
            if (line.compare(0, field.size() + 1, field + ":") == 0)
                return std::atol(line.c_str() + field.size() + 1);
        return -1;
    }

    // What the daemon wrote to stderr, less the one line libfuse 3.14 always prints.
    std::string unexpectedStderr() const {
        std::istringstream in(testsupport::readFile(errFile));
        std::string line, rest;
        while (std::getline(in, line))
            if (line != "Ignoring invalid max threads value 4294967295 > max (100000)." &&
                expectedStderrLines.count(line) == 0)
                rest += line + "\n";
        return rest;
    }

private:
    bool m_toolsBound = false;

    pid_t spawn(const std::vector<std::string>& argv) {
        const testsupport::Launch launch = testsupport::launchFor(argv[0], argv);
        std::vector<char*> args = launch.execArgv();
        const pid_t pid = ::fork();
        if (pid == 0) {
            int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(err, 2);
            ::setenv("CONSTPART_FILE", partition.c_str(), 1);
            if (partitionSize.empty())
                ::unsetenv("CONSTPART_SIZE");
            else
                ::setenv("CONSTPART_SIZE", partitionSize.c_str(), 1);
            ::execv(launch.path.c_str(), args.data());
            std::fprintf(stderr, "cannot start %s: %s\n", args[0], std::strerror(errno));
            ::_exit(127);
        }
        return pid;
    }

    // The detached daemon serving mnt among this process's children.
    pid_t findDaemon() const {
        // How the daemon was started (through the emulator in a cross build), up to mnt.
        const std::string started =
            testsupport::launchFor(KEEPMOUNT_BIN, {KEEPMOUNT_BIN, mnt}).commandLine();
        DIR* proc = ::opendir("/proc");
        pid_t found = -1;
        while (dirent* e = ::readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
            if (pid <= 0) continue;
            std::string cmdline =
                testsupport::readFile("/proc/" + std::string(e->d_name) + "/cmdline");
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            if (cmdline.rfind(started + " ", 0) == 0) found = pid;
        }
        ::closedir(proc);
        return found;
    }
};
