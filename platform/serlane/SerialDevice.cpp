/*
 * Implements the SPI and I2C masters over Linux device nodes. Each opens its node in init() and
 * keeps the descriptor until destruction. While no descriptor is open, read() returns empty and
 * write() returns false, so init() must succeed first. Spi turns each read and write into one
 * full-duplex spidev transfer. I2c binds its descriptor to one slave address, then uses plain
 * read() and write().
 */
#include "SerialDevice.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace {

// Resets fd to -1 so a second close, or a later init(), sees the descriptor as gone.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void waitBeforeTransfer(std::uint64_t delayUs) {
    if (delayUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
}

}  // namespace

Spi::Spi(const std::string& path, int clockHz, std::uint8_t mode)
    : m_path(path), m_clockHz(clockHz), m_mode(mode) {}

Spi::~Spi() { closeFd(m_fd); }

bool Spi::init() {
    // A repeated init() keeps the open descriptor and its settings.
    if (m_fd >= 0) return true;
    m_fd = ::open(m_path.c_str(), O_RDWR | O_CLOEXEC);
    if (m_fd < 0) return false;
    const std::uint8_t bits = 8;
    const std::uint32_t speed = static_cast<std::uint32_t>(m_clockHz);
    if (::ioctl(m_fd, SPI_IOC_WR_MODE, &m_mode) != 0 ||
        ::ioctl(m_fd, SPI_IOC_WR_BITS_PER_WORD, &bits) != 0 ||
        ::ioctl(m_fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed) != 0) {
        // Closing after a failed setting leaves m_fd at -1, so the next init() starts again from
        // scratch.
        closeFd(m_fd);
        return false;
    }
    return true;
}

bool Spi::transfer(const unsigned char* tx, unsigned char* rx, std::size_t n) {
    spi_ioc_transfer xfer;
    std::memset(&xfer, 0, sizeof xfer);
    xfer.tx_buf = reinterpret_cast<std::uintptr_t>(tx);
    xfer.rx_buf = reinterpret_cast<std::uintptr_t>(rx);
    xfer.len = static_cast<std::uint32_t>(n);
    xfer.speed_hz = static_cast<std::uint32_t>(m_clockHz);
    xfer.bits_per_word = 8;
    // One transfer of n bytes. A null rx_buf, as write() passes, discards what the slave clocks
    // back.
    return ::ioctl(m_fd, SPI_IOC_MESSAGE(1), &xfer) >= 0;
}

ByteArray Spi::read(int n, std::uint64_t delayUs) {
    if (m_fd < 0 || n <= 0) return {};
    waitBeforeTransfer(delayUs);
    // SPI shifts both ways at once, so reading n bytes means clocking out n zero bytes.
    const ByteArray zeros(static_cast<std::size_t>(n), 0);
    ByteArray in(zeros.size());
    if (!transfer(zeros.data(), in.data(), in.size())) return {};
    return in;
}

bool Spi::write(const ByteArray& bytes) {
    if (m_fd < 0) return false;
    return bytes.empty() || transfer(bytes.data(), nullptr, bytes.size());
}

I2c::I2c(const std::string& path, int slaveAddress) : m_path(path), m_slaveAddress(slaveAddress) {}

I2c::~I2c() { closeFd(m_fd); }

bool I2c::init() {
    if (m_fd >= 0) return true;
    m_fd = ::open(m_path.c_str(), O_RDWR | O_CLOEXEC);
    if (m_fd < 0) return false;
    // I2C_SLAVE sends every later plain read() and write() on this descriptor to the one slave.
    if (::ioctl(m_fd, I2C_SLAVE, static_cast<unsigned long>(m_slaveAddress)) != 0) {
        closeFd(m_fd);
        return false;
    }
    return true;
}

ByteArray I2c::read(int n, std::uint64_t delayUs) {
    if (m_fd < 0 || n <= 0) return {};
    waitBeforeTransfer(delayUs);
    ByteArray in(static_cast<std::size_t>(n));
    const ssize_t got = ::read(m_fd, in.data(), in.size());
    // A short read is kept and trimmed to what arrived, e.g. 3 of 8 bytes; zero bytes or an error
    // gives an empty result.
    if (got <= 0) return {};
    in.resize(static_cast<std::size_t>(got));
    return in;
}

bool I2c::write(const ByteArray& bytes) {
    if (m_fd < 0) return false;
    if (bytes.empty()) return true;
    return ::write(m_fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}
