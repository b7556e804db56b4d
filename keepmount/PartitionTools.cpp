#include "PartitionTools.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "KeptTexts.h"

extern char** environ;

namespace {

using keptText::kReadFailed;
using keptText::kWriteFailed;

void say(const std::string& line) {
    ssize_t ignored = ::write(2, line.data(), line.size());
    (void)ignored;
}

// Starts tool with argv, its descriptor target (0 or 1) being fd; every other descriptor
// of ours is close-on-exec. posix_spawn rather than fork: it neither copies the page
// tables of a daemon whose memory grows with the tree nor runs code between the two.
pid_t spawnTool(const std::string& tool, char* const argv[], int fd, int target,
                const char* failurePrefix) {
    // dup2 onto the same number would keep the close-on-exec flag: move it out of the way.
    int moved = -1;
    if (fd == target) {
        moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) {
            say(std::string(failurePrefix) + keptText::kSpawnFailed);
            return -1;
        }
        fd = moved;
    }
    posix_spawn_file_actions_t actions;
    pid_t pid = -1;
    int error = ::posix_spawn_file_actions_init(&actions);
    if (error == 0) {
        error = ::posix_spawn_file_actions_adddup2(&actions, fd, target);
        if (error == 0) error = ::posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, environ);
        ::posix_spawn_file_actions_destroy(&actions);
    }
    if (moved >= 0) ::close(moved);
    if (error == 0) return pid;
    // Only a missing process or memory for it is the spawning's own failure; anything else
    // comes from running the tool.
    const bool noProcess = error == EAGAIN || error == ENOMEM;
    say(std::string(failurePrefix) + (noProcess ? keptText::kSpawnFailed : keptText::kToolNotRun));
    return -1;
}

bool reap(pid_t pid, int* status) {
    pid_t waited;
    do {
        waited = ::waitpid(pid, status, 0);
    } while (waited < 0 && errno == EINTR);
    return waited == pid;
}

// How a child that did not exit with status 0 ended, for its failure line.
std::string howItEnded(int status) {
    return WIFEXITED(status) ? " exited with status " + std::to_string(WEXITSTATUS(status))
                             : " ended by signal " + std::to_string(WTERMSIG(status));
}

bool exitedWell(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

int pidfdOf(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

PartitionTools::PartitionTools(Paths paths, std::chrono::milliseconds writerTimeLimit)
    : m_paths(std::move(paths)), m_writerTimeLimit(writerTimeLimit) {}

bool PartitionTools::read(const std::function<void(const char*, std::size_t)>& sink) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        say(std::string(kReadFailed) + keptText::kPipeFailed);
        return false;
    }
    char* const argv[] = {const_cast<char*>(m_paths.reader.c_str()), nullptr};
    const pid_t pid = spawnTool(m_paths.reader, argv, fds[1], 1, kReadFailed);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return false;
    }
    bool readFailed = false;
    std::vector<char> chunk(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(fds[0], chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) readFailed = true;
        if (n <= 0) break;
        sink(chunk.data(), static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    bool ok = true;
    if (!reap(pid, &status)) {
        say(std::string(kReadFailed) + "waitpid failed\n");
        ok = false;
    } else if (!exitedWell(status)) {
        say(kReadFailed + m_paths.reader + howItEnded(status) + "\n");
        ok = false;
    }
    if (readFailed) say(std::string(kReadFailed) + "read failed\n");
    return ok && !readFailed;
}

PartitionTools::WriteResult PartitionTools::write(int textFd) {
    if (m_writesRefused) {
        say(std::string(kWriteFailed) + "the daemon is stopping\n");
        return WriteResult::Failed;
    }
    char* const argv[] = {const_cast<char*>(m_paths.writer.c_str()), const_cast<char*>("-s"),
                          const_cast<char*>("-"), nullptr};
    const pid_t pid = spawnTool(m_paths.writer, argv, textFd, 0, kWriteFailed);
    if (pid < 0) return WriteResult::Failed;
    int status = 0;
    switch (waitForWriter(pid, &status)) {
        case Wait::Ended:
            break;
        case Wait::TimedOut:
            say(kWriteFailed + m_paths.writer + " did not end within " + timeLimitText() +
                ", killed\n");
            return WriteResult::Failed;
        case Wait::Failed:
            say(std::string(kWriteFailed) + "waitpid failed\n");
            return WriteResult::Failed;
    }
    if (exitedWell(status)) return WriteResult::Applied;
    // The writer has said why; the caller says that the partition is full.
    if (WIFEXITED(status) && WEXITSTATUS(status) == kWriterNoSpaceStatus)
        return WriteResult::NoSpace;
    say(kWriteFailed + m_paths.writer + howItEnded(status) + "\n");
    return WriteResult::Failed;
}

std::string PartitionTools::timeLimitText() const {
    const long long ms = m_writerTimeLimit.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Waits for the writer to end or its time limit to pass; a writer that does not end in
// time is killed and reaped. A stop does not cut the wait short: a flash write takes its
// time, and the change it carries is the last one before a shutdown.
PartitionTools::Wait PartitionTools::waitForWriter(pid_t pid, int* status) {
    const auto deadline = std::chrono::steady_clock::now() + m_writerTimeLimit;
    const int pidfd = pidfdOf(pid);
    Wait outcome = Wait::TimedOut;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // Without a pidfd (an old kernel or emulator), look at the child every few ms.
        const long slice = pidfd >= 0 ? left.count() : std::min<long>(left.count(), 5);
        pollfd fds[1] = {{pidfd, POLLIN, 0}};
        if (::poll(fds, 1, static_cast<int>(slice)) < 0 && errno != EINTR) {
            outcome = Wait::Failed;
            break;
        }
        if (pidfd < 0 && ::waitpid(pid, status, WNOHANG) == pid) return Wait::Ended;
        if (pidfd >= 0 && fds[0].revents) {
            ::close(pidfd);
            return reap(pid, status) ? Wait::Ended : Wait::Failed;
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    if (pid > 0) ::kill(pid, SIGKILL);  // our own child, not yet reaped
    reap(pid, status);
    // The daemon is on its way out and the flash hangs: trying again would only hold up
    // the end.
    if (m_stopRequested) m_writesRefused = true;
    return outcome;
}

void PartitionTools::stop() { m_stopRequested = true; }
