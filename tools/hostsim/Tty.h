// The tty the simulator serves: a new pseudo-terminal, or an existing device, both in raw
// mode so that no byte is interpreted, and non-blocking.
#ifndef HOSTSIM_TTY_H
#define HOSTSIM_TTY_H

#include <string>

namespace hostsim {

class Tty {
public:
    Tty() = default;
    ~Tty();
    Tty(const Tty&) = delete;
    Tty& operator=(const Tty&) = delete;

    // A pseudo-terminal: the simulator serves the master side; the slave is what a device
    // opens.  False with a one-line reason on failure.
    bool openPty(int baud, std::string* error);
    bool openDevice(const std::string& path, int baud, std::string* error);

    int fd() const { return m_fd; }
    const std::string& slavePath() const { return m_slavePath; }

    static bool supportedBaud(int baud);

private:
    int m_fd = -1;
    int m_slaveFd = -1;  // held open so that the master never sees a hang-up
    std::string m_slavePath;
};

}  // namespace hostsim

#endif
