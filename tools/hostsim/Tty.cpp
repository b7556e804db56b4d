/*
 * Opens the tty the simulator serves and puts it in raw mode at a given baud rate. openPty creates
 * a pseudo-terminal master, names and opens its slave, configures the slave and makes the master
 * non-blocking. openDevice opens an existing path non-blocking and configures it. Every failing
 * step returns through fail, which writes the step and errno's text into *error.
 */
#include "Tty.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace hostsim {

namespace {

// Maps a baud rate to its termios constant; any rate not listed gives B0, which supportedBaud
// reads as unsupported.
speed_t toSpeed(int baud) {
    switch (baud) {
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

// Starts from the descriptor's current attributes, and cfmakeraw turns off line editing, echo and
// character translation. CLOCAL ignores modem lines and CREAD enables receiving. Clearing CSTOPB,
// PARENB and CRTSCTS gives one stop bit, no parity and no hardware flow control.
bool makeRaw(int fd, int baud) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return false;
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    // A blocking read returns as soon as one byte arrives, with no inter-byte timer.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    const speed_t speed = toSpeed(baud);
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0) return false;
    return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

bool setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Sets the one-line reason, with errno's text, and returns false.
bool fail(std::string* error, const std::string& what) {
    *error = what + ": " + std::strerror(errno);
    return false;
}

}  // namespace

Tty::~Tty() {
    if (m_fd >= 0) ::close(m_fd);
    if (m_slaveFd >= 0) ::close(m_slaveFd);
}

bool Tty::supportedBaud(int baud) { return toSpeed(baud) != B0; }

// When a later step fails, descriptors already opened stay in m_fd and m_slaveFd, where the
// destructor closes them.
bool Tty::openPty(int baud, std::string* error) {
    m_fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_fd < 0) return fail(error, "cannot create a pseudo-terminal");
    if (::grantpt(m_fd) != 0 || ::unlockpt(m_fd) != 0)
        return fail(error, "cannot unlock the pseudo-terminal");
    const char* name = ::ptsname(m_fd);
    if (!name) return fail(error, "cannot name the pseudo-terminal");
    m_slavePath = name;
    m_slaveFd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_slaveFd < 0) return fail(error, "cannot open " + m_slavePath);
    // The device sets its own mode when it opens the slave; raw until then all the same.
    if (!makeRaw(m_slaveFd, baud)) return fail(error, "cannot set raw mode on " + m_slavePath);
    if (!setNonBlocking(m_fd)) return fail(error, "cannot make the pseudo-terminal non-blocking");
    return true;
}

bool Tty::openDevice(const std::string& path, int baud, std::string* error) {
    m_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) return fail(error, "cannot open " + path);
    if (!makeRaw(m_fd, baud)) return fail(error, "cannot set raw mode on " + path);
    return true;
}

}  // namespace hostsim
