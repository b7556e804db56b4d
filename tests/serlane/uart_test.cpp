// The Uart stand-in against a pseudo-terminal: the test holds the master side, the Uart
// opens the slave side as it would a real tty.
#include "Uart.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

namespace {

class UartOnPty : public ::testing::Test {
protected:
    void SetUp() override {
        int slave = -1;
        char name[256];
        ASSERT_EQ(::openpty(&m_master, &slave, name, nullptr, nullptr), 0);
        ::close(slave);  // the Uart opens it by name, like a device node
        m_path = name;
        m_uart = std::make_unique<Uart>(m_path, 115200, 0, "none", true);
        ASSERT_TRUE(m_uart->init());
    }

    void TearDown() override {
        m_uart.reset();
        if (m_master >= 0) ::close(m_master);
    }

    // Everything the Uart sent, read from the master side until `n` bytes have arrived.
    ByteArray readFromMaster(std::size_t n) {
        ByteArray got;
        while (got.size() < n) {
            pollfd fd = {m_master, POLLIN, 0};
            if (::poll(&fd, 1, 5000) <= 0) break;
            unsigned char buf[256];
            const ssize_t r = ::read(m_master, buf, sizeof buf);
            if (r <= 0) break;
            got.insert(got.end(), buf, buf + r);
        }
        return got;
    }

    int m_master = -1;
    std::string m_path;
    std::unique_ptr<Uart> m_uart;
};

TEST_F(UartOnPty, BytesTravelBothWaysUnchanged) {
    // Every byte value, including those a cooked tty would interpret (CR, ^C, ^D, XON/XOFF).
    ByteArray all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);

    ASSERT_TRUE(m_uart->write(all));
    EXPECT_EQ(readFromMaster(all.size()), all);

    ASSERT_EQ(::write(m_master, all.data(), all.size()), 256);
    ByteArray received;
    bool stop = false;
    while (received.size() < all.size() && !stop) {
        const ByteArray part = m_uart->read(64, &stop);
        EXPECT_LE(part.size(), 64u);
        received.insert(received.end(), part.begin(), part.end());
    }
    EXPECT_FALSE(stop);
    EXPECT_EQ(received, all);
}

// Whether a thread of this process sleeps in the kernel (for a reader: inside poll()).
bool sleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && text.compare(close, 3, ") S") == 0;
}

// The destructor releases a read in progress, for owners that stop their reader by
// deleting the device.
TEST_F(UartOnPty, BlockedReadReturnsWithStopWhenTheUartIsDestroyed) {
    Uart* uart = m_uart.get();
    std::atomic<pid_t> readerTid{0};
    bool stop = false;
    ByteArray got = {1};
    std::thread reader([&] {
        readerTid = static_cast<pid_t>(::syscall(SYS_gettid));
        got = uart->read(64, &stop);
    });
    // Destroy only once the reader is inside read(): one that has not got there yet
    // would call into a freed object (see the next case for how owners avoid that).
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((readerTid == 0 || !sleeping(readerTid)) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(sleeping(readerTid)) << "the reader never blocked";
    m_uart.reset();
    reader.join();
    EXPECT_TRUE(stop);
    EXPECT_TRUE(got.empty());
}

// stopReading() ends a reader wherever it is: blocked inside read(), or between two reads
// (it then returns at once from the next one), so the owner can join it and only then
// delete the device.
TEST_F(UartOnPty, StopReadingEndsAReaderInsideOrBetweenReads) {
    m_uart.reset();  // it holds the tty exclusively
    for (const int delayMs : {0, 1, 20}) {
        std::unique_ptr<Uart> uart = std::make_unique<Uart>(m_path, 115200, 0, "none", false);
        ASSERT_TRUE(uart->init());
        int reads = 0;
        bool stop = false;
        std::thread reader([&] {
            for (; reads < 1000 && !stop; ++reads) uart->read(64, &stop);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        uart->stopReading();
        reader.join();
        EXPECT_TRUE(stop) << delayMs;
        bool again = false;
        EXPECT_TRUE(uart->read(64, &again).empty());
        EXPECT_TRUE(again) << "a later read must not wait";
        EXPECT_TRUE(uart->write({1, 2, 3})) << "writes still work";
        uart.reset();
    }
}

TEST_F(UartOnPty, ReadStopsWhenThePeerHangsUp) {
    ::close(m_master);
    m_master = -1;
    bool stop = false;
    EXPECT_TRUE(m_uart->read(64, &stop).empty());
    EXPECT_TRUE(stop);
}

// An exclusive Uart keeps other processes out while it holds the tty, and lets them in once
// it is gone, though the tty's other side stays open. Checked in a child running as a user
// other than root (root passes TIOCEXCL): as nobody when the test runs as root.
TEST_F(UartOnPty, ExclusiveHoldEndsWithTheUart) {
    m_uart.reset();
    if (::geteuid() == 0) {
        ASSERT_EQ(::chmod(m_path.c_str(), 0666), 0);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
        auto held = std::make_unique<Uart>(m_path, 115200, 0, "none", true);
        if (!held->init()) ::_exit(11);
        if (Uart(m_path, 115200, 0, "none", false).init()) ::_exit(12);  // kept out
        held.reset();
        ::_exit(Uart(m_path, 115200, 0, "none", true).init() ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "10: no user to run as, 11: first open, 12: a second open got in, 13: reopen refused";
}

TEST(Uart, InitRefusesWhatItCannotOpenOrConfigure) {
    EXPECT_FALSE(Uart("/nonexistent/tty", 115200, 0, "none", false).init());
    EXPECT_FALSE(Uart("/dev/null", 115200, 0, "none", false).init());  // not a tty
    EXPECT_FALSE(Uart("/dev/ptmx", 12345, 0, "none", false).init());   // no such speed
    EXPECT_FALSE(Uart("/dev/ptmx", 115200, 0, "mark", false).init());  // no such parity

    Uart never("/nonexistent/tty", 115200, 0, "none", false);
    bool stop = false;
    EXPECT_TRUE(never.read(64, &stop).empty());
    EXPECT_TRUE(stop);
    EXPECT_FALSE(never.write({1, 2, 3}));
}

}  // namespace
