// Runs the real hostsim --pty as a child and plays the device on its pseudo-terminal:
// commands go to its standard input, its lines are read from its standard output, and
// packets travel over the slave side with plain read and write.  Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "ByteArray.h"
#include "HostLinkFrame.h"
#include "TestSupport.h"

using Millis = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Milliseconds left until `end`, for poll().
inline int msLeft(SteadyClock::time_point end) {
    const auto left = std::chrono::duration_cast<Millis>(end - SteadyClock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

class HostSimProcess {
public:
    // With `pty` false the options must name the tty (--device PATH).
    explicit HostSimProcess(const std::vector<std::string>& options = {}, bool pty = true) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv{HOSTSIM_BIN};
        if (pty) argv.push_back("--pty");
        argv.insert(argv.end(), options.begin(), options.end());
        const testsupport::Launch launch = testsupport::launchFor(HOSTSIM_BIN, argv);
        std::vector<char*> args = launch.execArgv();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execv(launch.path.c_str(), args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_stdin = in[1];
        m_stdout = out[0];
        ::fcntl(m_stdout, F_SETFL, O_NONBLOCK);
        if (!pty) return;
        const std::string first = nextLine(Millis(5000));
        if (first.compare(0, 5, "pty: ") != 0) return;
        m_slavePath = first.substr(5);
        openSlave();
    }

    ~HostSimProcess() {
        if (m_slave >= 0) ::close(m_slave);
        if (m_stdin >= 0) ::close(m_stdin);  // end of input ends it
        if (m_pid > 0 && waitExit(Millis(5000)) < 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_stdout >= 0) ::close(m_stdout);
    }
    HostSimProcess(const HostSimProcess&) = delete;
    HostSimProcess& operator=(const HostSimProcess&) = delete;

    bool started() const { return m_slave >= 0; }
    const std::string& slavePath() const { return m_slavePath; }

    // Leaves the tty to a device opened elsewhere (a physical layer under test), so that
    // nothing here reads its bytes.
    void releaseDevice() {
        if (m_slave >= 0) ::close(m_slave);
        m_slave = -1;
    }
    pid_t pid() const { return m_pid; }

    // The device side: (re)opened as a device would, in raw mode as hostsim left it.
    void openSlave() {
        if (m_slave >= 0) ::close(m_slave);
        m_slave = ::open(m_slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }

    void command(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(m_stdin, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // The next line of standard output, or "" after the time-out.
    std::string nextLine(Millis timeout) {
        const auto end = SteadyClock::now() + timeout;
        for (;;) {
            const auto newline = m_out.find('\n');
            if (newline != std::string::npos) {
                std::string line = m_out.substr(0, newline);
                m_out.erase(0, newline + 1);
                m_lines.push_back(line);
                return line;
            }
            pollfd fd{m_stdout, POLLIN, 0};
            if (::poll(&fd, 1, msLeft(end)) <= 0) return "";
            char chunk[4096];
            const ssize_t n = ::read(m_stdout, chunk, sizeof chunk);
            if (n <= 0) return "";
            m_out.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Reads lines until one that starts with `prefix`; "" if none comes in time.
    std::string waitLine(const std::string& prefix, Millis timeout = Millis(3000)) {
        const auto end = SteadyClock::now() + timeout;
        for (;;) {
            const std::string line =
                nextLine(std::chrono::duration_cast<Millis>(end - SteadyClock::now()));
            if (line.empty() || line.compare(0, prefix.size(), prefix) == 0) return line;
        }
    }

    // Every line read so far.
    const std::vector<std::string>& lines() const { return m_lines; }
    int countLines(const std::string& prefix) const {
        int n = 0;
        for (const auto& l : m_lines) n += l.compare(0, prefix.size(), prefix) == 0;
        return n;
    }

    void writeDevice(const ByteArray& bytes) {
        ASSERT_EQ(::write(m_slave, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Exactly n bytes from the tty, or fewer after the time-out.
    ByteArray readDevice(std::size_t n, Millis timeout = Millis(3000)) {
        const auto end = SteadyClock::now() + timeout;
        ByteArray bytes;
        while (bytes.size() < n) {
            pollfd fd{m_slave, POLLIN, 0};
            if (::poll(&fd, 1, msLeft(end)) <= 0) break;
            unsigned char chunk[4096];
            const ssize_t got = ::read(m_slave, chunk, std::min(sizeof chunk, n - bytes.size()));
            if (got <= 0) break;
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
        return bytes;
    }

    // One packet: header, then as many bytes as its length field says.
    ByteArray readPacket(Millis timeout = Millis(3000)) {
        ByteArray packet = readDevice(4, timeout);
        if (packet.size() < 4 || packet[0] != 0xFF || packet[1] != 0xFE) return packet;
        const std::size_t length = packet[2] | packet[3] << 8;
        const ByteArray rest = readDevice(length - 4, timeout);
        packet.insert(packet.end(), rest.begin(), rest.end());
        return packet;
    }

    // True when nothing arrives on the tty for this long.
    bool quietFor(Millis time) {
        pollfd fd{m_slave, POLLIN, 0};
        return ::poll(&fd, 1, static_cast<int>(time.count())) == 0;
    }

    // Acknowledges, as the device does, a packet hostsim sent.
    void acknowledge(AcknowledgeType type = AckTypeAck) {
        writeDevice(HostLinkRspFrame::create(0x40, type));
    }

    void closeInput() {
        ::close(m_stdin);
        m_stdin = -1;
    }

    // Exit status, or -1 while it still runs after the time-out.
    int waitExit(Millis timeout) {
        const auto end = SteadyClock::now() + timeout;
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (done < 0 || SteadyClock::now() >= end) return -1;
            ::usleep(10000);
        }
    }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_slave = -1;
    std::string m_slavePath;
    std::string m_out;
    std::vector<std::string> m_lines;
};
