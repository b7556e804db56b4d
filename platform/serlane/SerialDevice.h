// Serial device library stand-in: master-side synchronous buses (SPI, I2C).
#ifndef SERLANE_SERIALDEVICE_H
#define SERLANE_SERIALDEVICE_H

#include <cstdint>
#include <string>

#include "ByteArray.h"

// A bus on which we are the master: every transfer is clocked by us.
class SerialDevice {
public:
    virtual ~SerialDevice() = default;
    // Opens and configures the bus; false on failure.
    virtual bool init() = 0;
    // Clocks n bytes in from the slave (sending zeros on SPI).  delayUs: microseconds to
    // wait before the transfer, for slaves that need a moment to prepare.  Empty on failure.
    virtual ByteArray read(int n, std::uint64_t delayUs = 0) = 0;
    // Sends all bytes to the slave; false on failure.
    virtual bool write(const ByteArray& bytes) = 0;
};

// SPI master over Linux spidev.
class Spi : public SerialDevice {
public:
    // path     spidev node, e.g. /dev/spidev1.0
    // clockHz  SPI clock rate in Hz
    // mode     SPI mode 0-3 (CPOL/CPHA bits as in <linux/spi/spidev.h>)
    Spi(const std::string& path, int clockHz, std::uint8_t mode);
    ~Spi() override;
    bool init() override;
    ByteArray read(int n, std::uint64_t delayUs = 0) override;
    bool write(const ByteArray& bytes) override;

private:
    bool transfer(const unsigned char* tx, unsigned char* rx, std::size_t n);

    const std::string m_path;
    const int m_clockHz;
    const std::uint8_t m_mode;
    int m_fd = -1;
};

// I2C master over Linux i2c-dev, talking to one slave.
class I2c : public SerialDevice {
public:
    // path          i2c-dev node, e.g. /dev/i2c-1
    // slaveAddress  7-bit address of the slave
    I2c(const std::string& path, int slaveAddress);
    ~I2c() override;
    bool init() override;
    ByteArray read(int n, std::uint64_t delayUs = 0) override;
    bool write(const ByteArray& bytes) override;

private:
    const std::string m_path;
    const int m_slaveAddress;
    int m_fd = -1;
};

#endif
