// The const partition's two tools, run as children: the reader prints the partition's
// variables (the load text), the writer applies a store text read from its standard input
// ("-s -"). keepmount uses the tools in /sbin; tests hand in their own paths.
//
// Failures are said on standard error in one line each, prefixed
// "ConstFs::readFromConst failed, " or "ConstFs::writeRecord failed, ".
//
// The writer has a time limit: one that has not ended by then is killed and its write
// counts as failed. stop() kills a writer running at that moment and refuses every write
// after it; a stop that finds no writer running lets later writes run (the daemon's last
// write on its way out).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

// Where the tools are.
struct PartitionToolPaths {
    std::string reader = "/sbin/fw_printconst";
    std::string writer = "/sbin/fw_setconst";
};

class PartitionTools {
public:
    using Paths = PartitionToolPaths;

    enum class WriteResult {
        Applied,
        Failed,
        NoSpace,  // the writer refused a text that does not fit in the partition
    };

    // The writer's exit status for a text that does not fit; nothing was changed.
    static constexpr int kWriterNoSpaceStatus = 3;
    static constexpr std::chrono::seconds kDefaultWriterTimeLimit{30};

    explicit PartitionTools(Paths paths = Paths(),
                            std::chrono::milliseconds writerTimeLimit = kDefaultWriterTimeLimit);
    ~PartitionTools();
    PartitionTools(const PartitionTools&) = delete;
    PartitionTools& operator=(const PartitionTools&) = delete;

    // Runs the reader and hands each piece of its output to sink as it arrives. True when
    // the reader exited with status 0 and all its output was read.
    bool read(const std::function<void(const char*, std::size_t)>& sink);

    // Runs the writer on the text in textFd, an anonymous file positioned at its start,
    // and waits for it within the time limit.
    WriteResult write(int textFd);

    // Async-signal-safe.
    void stop();

    const Paths& paths() const { return m_paths; }

private:
    enum class Wait { Ended, TimedOut, Stopped, Failed };
    Wait waitForWriter(pid_t pid, int* status);
    std::string timeLimitText() const;

    Paths m_paths;
    std::chrono::milliseconds m_writerTimeLimit;
    int m_stopFd = -1;  // an eventfd, readable once stop() was called
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_writesRefused{false};
};
