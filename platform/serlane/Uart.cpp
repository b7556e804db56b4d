/*
 * Drives a tty in raw mode through a non-blocking descriptor paired with an eventfd. read() polls
 * both, so stopReading() or the destructor can wake a blocked reader by making the eventfd
 * readable. m_readers, guarded by m_readersMutex, counts the readers inside read(); the destructor
 * closes the descriptors only after the last one leaves. write() loops over partial writes and
 * waits for room when the tty is full.
 */
#include "Uart.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Only the listed rates map to a termios constant. Any other rate, e.g. 14400, maps to B0, and
// init() rejects B0 unless the rate asked was 0.
speed_t toSpeed(int baudRate) {
    switch (baudRate) {
        case 1200:
            return B1200;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        case 460800:
            return B460800;
        case 921600:
            return B921600;
        case 1000000:
            return B1000000;
        case 1500000:
            return B1500000;
        case 2000000:
            return B2000000;
        case 3000000:
            return B3000000;
        case 4000000:
            return B4000000;
        default:
            return B0;
    }
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

Uart::Uart(const std::string& path, int baudRate, int flowControl, const std::string& parity,
           bool exclusive)
    : m_path(path),
      m_baudRate(baudRate),
      m_flowControl(flowControl),
      m_parity(parity),
      m_exclusive(exclusive) {}

Uart::~Uart() {
    // Readers are woken first so they can leave. The descriptors they poll are closed only once
    // none remain.
    stopReading();
    {
        std::unique_lock<std::mutex> lock(m_readersMutex);
        m_readersLeft.wait(lock, [this] { return m_readers == 0; });
    }
    releaseExclusive();
    closeFd(m_fd);
    closeFd(m_wakeFd);
}

void Uart::stopReading() {
    m_closing = true;
    if (m_wakeFd >= 0) {
        const uint64_t one = 1;  // stays readable: every later poll() sees it too
        (void)!::write(m_wakeFd, &one, sizeof one);
    }
}

bool Uart::init() {
    if (m_fd >= 0) return true;
    const speed_t speed = toSpeed(m_baudRate);
    // A rate of 0 also yields B0 but is allowed; configure() then leaves the tty's current speed
    // alone.
    if (m_baudRate != 0 && speed == B0) {
        errno = EINVAL;
        return false;
    }
    if (m_parity != "none" && m_parity != "even" && m_parity != "odd") {
        errno = EINVAL;
        return false;
    }
    // O_NONBLOCK keeps open() from waiting. read() and write() then see EAGAIN instead of blocking
    // outside poll().
    m_fd = ::open(m_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_fd < 0 || m_wakeFd < 0 || !configure()) {
        // Either open or configure() may have failed. errno is saved because the cleanup calls can
        // overwrite it. TIOCEXCL is dropped before closing in case configure() had already set it.
        const int saved = errno;
        releaseExclusive();
        closeFd(m_fd);
        closeFd(m_wakeFd);
        errno = saved;
        return false;
    }
    return true;
}

// The tty keeps TIOCEXCL past our close while its other side stays open (a pseudo-terminal
// whose master lives on): without this, no other process but root could open it again.
void Uart::releaseExclusive() {
    if (m_exclusive && m_fd >= 0) ::ioctl(m_fd, TIOCNXCL);
}

bool Uart::configure() {
    if (m_exclusive && ::ioctl(m_fd, TIOCEXCL) != 0) return false;
    termios tio{};
    if (::tcgetattr(m_fd, &tio) != 0) return false;
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    // cfmakeraw leaves 8 data bits. Clearing these bits also drops any parity, second stop bit or
    // flow control kept from earlier settings.
    tio.c_cflag &= ~(CSTOPB | PARENB | PARODD | CRTSCTS);
    if (m_parity != "none") tio.c_cflag |= PARENB | (m_parity == "odd" ? PARODD : 0);
    if (m_flowControl == 1) tio.c_cflag |= CRTSCTS;
    const speed_t speed = toSpeed(m_baudRate);
    if (speed != B0 && (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0))
        return false;
    return ::tcsetattr(m_fd, TCSANOW, &tio) == 0;
}

ByteArray Uart::read(int n, bool* stop) {
    *stop = false;
    if (m_fd < 0 || n <= 0) {
        *stop = m_fd < 0;
        return {};
    }
    {
        std::lock_guard<std::mutex> lock(m_readersMutex);
        ++m_readers;
    }
    ByteArray bytes;
    while (!m_closing) {
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        // A failed poll or a readable eventfd ends the read with stop set.
        if (ready < 0 || fds[1].revents) {
            *stop = true;
            break;
        }
        if (fds[0].revents & POLLIN) {
            bytes.resize(static_cast<std::size_t>(n));
            const ssize_t got = ::read(m_fd, bytes.data(), bytes.size());
            if (got > 0) {
                bytes.resize(static_cast<std::size_t>(got));
                break;
            }
            bytes.clear();
            // EAGAIN after POLLIN means another reader took the bytes first, so the loop goes back
            // to poll().
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            *stop = true;  // end of file or an I/O error: the peer is gone
            break;
        }
        // A hang-up or error with no data left means the device can no longer be read.
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            *stop = true;
            break;
        }
    }
    // This holds even when bytes arrived as stopping raced the read: the caller gets both the
    // bytes and the stop.
    if (m_closing) *stop = true;
    {
        // Last touch of the object: the destructor may run as soon as this lock is released.
        std::lock_guard<std::mutex> lock(m_readersMutex);
        --m_readers;
        m_readersLeft.notify_all();
    }
    return bytes;
}

bool Uart::write(const ByteArray& bytes) {
    if (m_fd < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (put > 0) {
            done += static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        // The output queue is full, so this waits up to 1000 ms for room. A timeout returns false,
        // and the bytes written before it stay sent.
        if (put < 0 && errno == EAGAIN) {
            pollfd fd = {m_fd, POLLOUT, 0};
            if (::poll(&fd, 1, 1000) <= 0 || (fd.revents & (POLLERR | POLLHUP))) return false;
            continue;
        }
        return false;
    }
    return true;
}
