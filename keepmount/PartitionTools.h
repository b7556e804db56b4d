// The const partition's two tools, run as children: the reader prints the partition's
// variables (the load text), the writer applies a store text read from its standard input
// ("-s -"). keepmount uses the tools in /sbin; tests hand in their own paths.
//
// Failures are said on standard error in one line each, with the prefixes of KeptTexts.h.
//
// The writer has a time limit: one that has not ended by then is killed and its write
// counts as failed. stop() (the daemon is told to end) kills nothing: a writer running
// then finishes within its limit, and later writes (the daemon's last, on its way out) run
// too, until a writer is killed for its limit after the stop; every write after that is
// refused, so that a hanging flash cannot hold up the end for ever.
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

private:
    enum class Wait { Ended, TimedOut, Failed };
    Wait waitForWriter(pid_t pid, int* status);
    std::string timeLimitText() const;

    Paths m_paths;
    std::chrono::milliseconds m_writerTimeLimit;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_writesRefused{false};
};
