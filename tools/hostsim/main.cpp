// hostsim: a host processor on the host link, for testing the module's UART layer from the
// other end of a tty.  One thread, one poll loop over the tty, standard input and the
// termination signals; all protocol work is in HostSimulator.
#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Frontend.h"
#include "HostSimulator.h"
#include "Pcapng.h"
#include "ToolMain.h"
#include "Tty.h"
#include "TtyWriter.h"

using namespace hostsim;

namespace {

// Tests read standard output through a pipe: every line goes out whole and at once.
void say(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int fail(const std::string& what) {
    std::fprintf(stderr, "hostsim: %s\n", what.c_str());
    return 1;
}

// Milliseconds until the earlier of two moments; -1 when there is none.
int pollTimeout(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b,
                Clock::time_point now) {
    if (a && b) a = std::min(*a, *b);
    if (!a) a = b;
    if (!a) return -1;
    if (*a <= now) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*a - now).count();
    return static_cast<int>(std::min<long long>(ms + 1, 60000));
}

// Standard input, cut into command lines.
class CommandInput {
public:
    static constexpr std::size_t kMaxLine = 4 << 20;  // a 64 KiB message in hex fits easily

    // Reads what is there; false at end of input or on "quit".
    bool read(HostSimulator& host) {
        char chunk[65536];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0) return errno == EINTR || errno == EAGAIN;
        if (n == 0) return false;
        m_pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = m_pending.find('\n')) != std::string::npos) {
            std::string line = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (m_discarding) {
                m_discarding = false;
                continue;
            }
            if (!runCommand(line, host, say)) return false;
        }
        if (m_pending.size() > kMaxLine) {
            m_pending.clear();
            m_discarding = true;
            say("error line too long");
        }
        return true;
    }

private:
    std::string m_pending;
    bool m_discarding = false;  // the rest of a line too long to take
};

// Serves until quit, end of input, a signal or a hang-up; the exit status.
int serve(const Tty& tty, int signalFd, TtyWriter& writer, HostSimulator& host) {
    CommandInput input;
    for (;;) {
        Clock::time_point now = Clock::now();
        if (!writer.pump(now)) {
            if (errno == EIO) {
                say("hangup");
                return 0;
            }
            return fail(std::string("cannot write to the tty: ") + std::strerror(errno));
        }
        host.tick(now);
        now = Clock::now();

        pollfd fds[3] = {{tty.fd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}, {signalFd, POLLIN, 0}};
        if (writer.wantsWrite(now)) fds[0].events |= POLLOUT;
        const int ready = ::poll(fds, 3, pollTimeout(writer.wakeUp(), host.wakeUp(), now));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return fail(std::string("poll: ") + std::strerror(errno));
        }
        if (fds[2].revents) return 0;  // SIGINT or SIGTERM

        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            unsigned char bytes[4096];
            const ssize_t n = ::read(tty.fd(), bytes, sizeof bytes);
            if (n > 0) {
                host.onBytes(bytes, static_cast<std::size_t>(n), Clock::now());
            } else if (n == 0 || errno == EIO) {
                say("hangup");
                return 0;
            } else if (errno != EAGAIN && errno != EINTR) {
                return fail(std::string("cannot read from the tty: ") + std::strerror(errno));
            }
        }
        if (fds[1].revents && !input.read(host)) return 0;
    }
}

// Lets bytes already queued (the tx lines printed for them) reach the tty, for a while.
void drain(const Tty& tty, TtyWriter& writer) {
    const auto giveUp = Clock::now() + std::chrono::seconds(1);
    for (Clock::time_point now; (now = Clock::now()) < giveUp && !writer.idle();) {
        if (!writer.pump(now)) return;
        pollfd fd{tty.fd(), static_cast<short>(writer.wantsWrite(now) ? POLLOUT : 0), 0};
        ::poll(&fd, 1, pollTimeout(writer.wakeUp(), giveUp, now));
    }
}

// Serves the tty the options name until the end; the exit status.
int simulate(const toolcli::Options& given) {
    const Options options = optionsFrom(given);
    std::string error;

    // The library logs nothing unless asked: no configuration and no "no appenders" notice.
    log4cplus::Initializer logging;
    if (options.verbose)
        log4cplus::BasicConfigurator().configure();
    else
        log4cplus::Logger::getRoot().setLogLevel(log4cplus::OFF_LOG_LEVEL);

    // Signals arrive as readable bytes in the poll loop; a reader gone is seen as a failed
    // write to standard output, not as a death.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    const int signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0 || ::sigprocmask(SIG_BLOCK, &stopSignals, nullptr) != 0)
        return fail(std::string("cannot watch signals: ") + std::strerror(errno));
    ::signal(SIGPIPE, SIG_IGN);

    Tty tty;
    if (options.pty ? !tty.openPty(options.baud, &error)
                    : !tty.openDevice(options.device, options.baud, &error))
        return fail(error);
    say(options.pty ? "pty: " + tty.slavePath() : "device: " + options.device);

    hostlinkcapture::PcapngWriter capture;
    if (!options.capture.empty() &&
        !capture.open(options.capture,
                      "hostsim on " + (options.pty ? tty.slavePath() : options.device), &error))
        return fail(error);

    TtyWriter writer(tty.fd());
    HostSimulator host(writer, say, options.maxPacketSize);
    host.misbehaviour() = options.misbehaviour;
    if (capture.ok()) {
        host.setTap([&capture](bool outbound, const ByteArray& bytes) {
            capture.write(outbound ? hostlinkcapture::Direction::Outbound
                                   : hostlinkcapture::Direction::Inbound,
                          bytes);
        });
    }
    const int status = serve(tty, signalFd, writer, host);
    if (status == 0) drain(tty, writer);
    ::close(signalFd);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    return toolcli::runTool(
        {"hostsim", kUsage, {{nullptr, commandLineOptions(), nullptr, simulate}}}, argc, argv);
}
