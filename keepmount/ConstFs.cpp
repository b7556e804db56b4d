#include "ConstFs.h"

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>

extern char** environ;

ConstFs* ConstFs::s_instance = nullptr;

namespace {

using TreeLock = std::lock_guard<std::recursive_mutex>;

constexpr const char kVariablePrefix[] = "TEE_";
constexpr std::size_t kVariablePrefixLen = sizeof kVariablePrefix - 1;

void say(const char* message) {
    ssize_t ignored = ::write(2, message, std::strlen(message));
    (void)ignored;
}

// Starts tool with argv, its descriptor target (0 or 1) being fd; every other descriptor
// of ours is close-on-exec. posix_spawn rather than fork: it neither copies the page
// tables of a daemon whose memory grows with the tree nor runs code between the two.
// A tool that cannot be executed is reported as the child used to report it.
pid_t spawnTool(const char* tool, char* const argv[], int fd, int target,
                const char* failurePrefix) {
    // dup2 onto the same number would keep the close-on-exec flag: move it out of the way.
    int moved = -1;
    if (fd == target) {
        moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) {
            say(failurePrefix);
            say("fork failed\n");
            return -1;
        }
        fd = moved;
    }
    posix_spawn_file_actions_t actions;
    pid_t pid = -1;
    int error = ::posix_spawn_file_actions_init(&actions);
    if (error == 0) {
        error = ::posix_spawn_file_actions_adddup2(&actions, fd, target);
        if (error == 0) error = ::posix_spawn(&pid, tool, &actions, nullptr, argv, environ);
        ::posix_spawn_file_actions_destroy(&actions);
    }
    if (moved >= 0) ::close(moved);
    if (error == 0) return pid;
    say(failurePrefix);
    // Only a missing process or memory for it is the spawning's own failure; anything else
    // comes from executing the tool.
    say(error == EAGAIN || error == ENOMEM ? "fork failed\n" : "execl failed\n");
    return -1;
}

// Writes store text into an anonymous file in blocks, never holding the whole text, and
// keeps the digest of its lines.
class StoreText {
public:
    StoreText() : m_fd(::memfd_create("keepmount-store-text", MFD_CLOEXEC)) {
        m_block.reserve(kBlock);
    }
    ~StoreText() {
        if (m_fd >= 0) ::close(m_fd);
    }
    StoreText(const StoreText&) = delete;
    StoreText& operator=(const StoreText&) = delete;

    // A store line; valueDigest is that of value.
    void store(const std::string& key, const char* value, std::size_t valueLength,
               const TextDigest& valueDigest) {
        m_digest.append(1);
        m_digest.append(TextDigest::of(key.data(), key.size()));
        m_digest.append(valueDigest);
        put(kVariablePrefix, kVariablePrefixLen);
        put(key.data(), key.size());
        put(" ", 1);
        put(value, valueLength);
        put("\n", 1);
    }
    void remove(const std::string& key) {
        m_digest.append(2);
        m_digest.append(TextDigest::of(key.data(), key.size()));
        put(kVariablePrefix, kVariablePrefixLen);
        put(key.data(), key.size());
        put("\n", 1);
    }

    // Writes what is left; the descriptor to give the writer, or -1 on failure.
    int finish() {
        if (!drain() || m_fd < 0 || ::lseek(m_fd, 0, SEEK_SET) != 0) return -1;
        return m_fd;
    }
    const TextDigest& digest() const { return m_digest; }

private:
    static constexpr std::size_t kBlock = 64 * 1024;

    void put(const char* p, std::size_t n) {
        if (m_block.size() + n > kBlock) {
            drain();
            if (n >= kBlock) {  // a large value goes straight through
                append(p, n);
                return;
            }
        }
        m_block.append(p, n);
    }
    bool drain() {
        append(m_block.data(), m_block.size());
        m_block.clear();
        return m_ok;
    }
    void append(const char* p, std::size_t n) {
        while (m_ok && n > 0) {
            const ssize_t w = m_fd < 0 ? -1 : ::write(m_fd, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                m_ok = false;
                return;
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
    }

    static constexpr const char* kVariablePrefix = "TEE_";
    static constexpr std::size_t kVariablePrefixLen = 4;
    int m_fd;
    bool m_ok = true;
    std::string m_block;
    TextDigest m_digest;
};

// Waits for the child to end; true when it exited with status 0. Otherwise says how it
// ended, after failurePrefix ("ConstFs::readFromConst failed, ").
bool childSucceeded(pid_t pid, const char* failurePrefix, const char* tool) {
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        say(failurePrefix);
        say("waitpid failed\n");
        return false;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    const std::string how = WIFEXITED(status)
                                ? " exited with status " + std::to_string(WEXITSTATUS(status))
                                : " ended by signal " + std::to_string(WTERMSIG(status));
    say((failurePrefix + std::string(tool) + how + "\n").c_str());
    return false;
}

// Writes all of text to fd, over partial writes and interruptions.
bool writeWhole(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += static_cast<std::size_t>(n);
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

ConstFs* ConstFs::instance() {
    if (!s_instance) s_instance = new ConstFs();
    return s_instance;
}

ConstFs::ConstFs() {
    m_folders.insert("/");
    // Records are entered as their lines arrive, so the load text is never held whole.
    std::string line;  // the part of a line that has arrived so far
    auto enter = [this](const std::string& text, std::size_t start, std::size_t end) {
        if (end - start >= kVariablePrefixLen &&
            text.compare(start, kVariablePrefixLen, kVariablePrefix) == 0)
            addFromRecordLine(text.substr(start + kVariablePrefixLen, end - start - kVariablePrefixLen));
    };
    m_loaded = readFromConst([&](const char* chunk, std::size_t n) {
        line.append(chunk, n);
        std::size_t start = 0;
        for (std::size_t end; (end = line.find('\n', start)) != std::string::npos; start = end + 1)
            enter(line, start, end);
        line.erase(0, start);
    });
    if (m_loaded) {
        enter(line, 0, line.size());  // the text after the last line break
    } else {
        // What a failed reader printed may be any part of the partition: take none of it.
        m_files.clear();
        m_folders = {"/"};
    }
    // Every loaded path is in the partition, and a sync stores it unless its name cannot
    // be carried (then it gets no line at all), with one exception: a loaded "/_lock",
    // which the control file replaces, needs a removal line.
    if (m_files.count(kLockPath)) m_touched.emplace(kLockPath, true);
    m_files[kLockPath] = std::shared_ptr<ConstFsControlFile>(ConstFsControlFile::deserialize("1\n"));
    ::malloc_trim(0);  // the load's transient buffers
}

void ConstFs::startSyncThread() {
    if (!m_syncThread.joinable()) m_syncThread = std::thread(&ConstFs::syncThreadMethod, this);
}

// ---------------------------------------------------------------------------------------
// Loading

std::vector<std::string> ConstFs::recordsFromLoadText(const std::string& loadText) {
    std::vector<std::string> records;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = loadText.find('\n', start);
        const std::size_t length = (end == std::string::npos ? loadText.size() : end) - start;
        if (length >= kVariablePrefixLen &&
            loadText.compare(start, kVariablePrefixLen, kVariablePrefix) == 0)
            records.push_back(
                loadText.substr(start + kVariablePrefixLen, length - kVariablePrefixLen));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return records;
}

void ConstFs::addFromRecordLine(const std::string& record) {
    const std::size_t eq = record.find('=');
    if (eq == std::string::npos) return;
    std::string key = record.substr(0, eq);
    const char* value = record.data() + eq + 1;
    const std::size_t valueLength = record.size() - eq - 1;
    if (valueLength == 1 && value[0] == '.')
        m_folders.insert(key);
    else
        m_files[key] = std::shared_ptr<ConstFsFile>(ConstFsFile::deserialize(value, valueLength));
}

// ---------------------------------------------------------------------------------------
// Lookups and the lock test

bool ConstFs::isStorableName(const std::string& path) {
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte == '=' || byte == 0x7f) return false;
    }
    return true;
}

bool ConstFs::isFolder(const std::string& path) {
    TreeLock lock(m_treeMutex);
    return m_folders.count(path) != 0;
}

bool ConstFs::pathExists(const std::string& path) {
    TreeLock lock(m_treeMutex);
    return m_files.count(path) != 0 || m_folders.count(path) != 0;
}

bool ConstFs::fileStat(const std::string& path, long* size) {
    TreeLock lock(m_treeMutex);
    auto it = m_files.find(path);
    if (it == m_files.end()) return false;
    *size = it->second->size();
    return true;
}

bool ConstFs::fstat(int fd, long* size) {
    TreeLock lock(m_treeMutex);
    auto it = m_openFiles.find(fd);
    if (it == m_openFiles.end()) return false;
    *size = it->second->size();
    return true;
}

std::list<std::string> ConstFs::startsWith(const std::string& prefix) {
    std::list<std::string> found;
    // Keys sharing a prefix are adjacent in the ordered containers.
    for (auto it = m_files.lower_bound(prefix);
         it != m_files.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
        found.push_back(it->first);
    for (auto it = m_folders.lower_bound(prefix);
         it != m_folders.end() && it->compare(0, prefix.size(), prefix) == 0; ++it)
        found.push_back(*it);
    return found;
}

std::list<std::string> ConstFs::listdir(const std::string& path) {
    TreeLock lock(m_treeMutex);
    std::list<std::string> names;
    if (m_folders.count(path) == 0) return names;
    std::string prefix = path;
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    for (const std::string& entry : startsWith(prefix)) {
        std::string rest = entry.substr(prefix.size());
        if (!rest.empty() && rest.find('/') == std::string::npos) names.push_back(rest);
    }
    return names;
}

bool ConstFs::isReadOnly() {
    auto it = m_files.find(kLockPath);
    if (it == m_files.end()) return false;
    char head[8] = {};
    it->second->read(head, 7, 0);
    if (!(head[0] == '1' && (head[1] == '\0' || head[1] == '\n'))) return false;
    // Asked only when the lock holds: the callback may be costly (it looks at the caller).
    return !(m_shallIgnoreLockCb && m_shallIgnoreLockCb(m_shallIgnoreLockData));
}

// ---------------------------------------------------------------------------------------
// Operations

int ConstFs::open(const std::string& path, int flags) {
    TreeLock lock(m_treeMutex);
    if (m_folders.count(path)) return -EISDIR;
    std::shared_ptr<ConstFsFile> file;
    auto it = m_files.find(path);
    if (it != m_files.end()) {
        file = it->second;
    } else {
        if (!(flags & O_CREAT)) return -ENOENT;
        if (!isStorableName(path)) return -EINVAL;
        if (isReadOnly()) return -EROFS;
        // No sync: the empty file is stored with the next change, normally the write
        // that follows.
        file = std::make_shared<ConstFsFile>();
        touch(path);
        m_files[path] = file;
    }
    if (m_nextFd == INT_MAX) return -EMFILE;  // numbers are never reused
    const int fd = m_nextFd++;
    m_openFiles[fd] = file;
    return fd;
}

int ConstFs::read(int fd, void* buf, unsigned long size, long offset) {
    TreeLock lock(m_treeMutex);
    auto it = m_openFiles.find(fd);
    if (it == m_openFiles.end()) return -ENOENT;
    // A file never holds more than INT_MAX bytes: anything further out is past its end.
    if (offset < 0 || offset >= INT_MAX) return 0;
    const int len = size > static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int>(size);
    return it->second->read(buf, len, static_cast<int>(offset));
}

int ConstFs::write(int fd, const void* buf, unsigned long size, long offset) {
    TreeLock lock(m_treeMutex);
    auto it = m_openFiles.find(fd);
    if (it == m_openFiles.end()) return -ENOENT;
    ConstFsFile& file = *it->second;
    if (!file.isOperationAllowed(ConstFsFile::Write)) return -EINVAL;
    if (isReadOnly() && !file.isOperationAllowed(ConstFsFile::WriteWhenReadOnly)) return -EROFS;
    // Sizes and positions are int: refuse what would not fit rather than wrap around.
    if (offset < 0 || size > static_cast<unsigned long>(INT_MAX) ||
        static_cast<unsigned long>(offset) > static_cast<unsigned long>(INT_MAX) - size)
        return -EFBIG;
    return file.write(buf, static_cast<int>(size), static_cast<int>(offset));
}

int ConstFs::truncate(const std::string& path, long size) {
    TreeLock lock(m_treeMutex);
    auto it = m_files.find(path);
    if (it == m_files.end()) return -ENOENT;
    return truncateFile(*it->second, size);
}

int ConstFs::ftruncate(int fd, long size) {
    TreeLock lock(m_treeMutex);
    auto it = m_openFiles.find(fd);
    if (it == m_openFiles.end()) return -ENOENT;
    return truncateFile(*it->second, size);
}

int ConstFs::truncateFile(ConstFsFile& file, long size) {
    if (!file.isOperationAllowed(ConstFsFile::Write)) return -EINVAL;
    if (isReadOnly() && !file.isOperationAllowed(ConstFsFile::WriteWhenReadOnly)) return -EROFS;
    if (size < 0) return -EINVAL;
    if (size > INT_MAX) return -EFBIG;
    return file.truncate(size);
}

int ConstFs::close(int fd) {
    TreeLock lock(m_treeMutex);
    auto it = m_openFiles.find(fd);
    if (it == m_openFiles.end()) return -1;
    it->second->close();
    m_openFiles.erase(it);
    return 0;
}

int ConstFs::unlink(const std::string& path) {
    TreeLock lock(m_treeMutex);
    auto it = m_files.find(path);
    if (it == m_files.end()) return -ENOENT;
    if (!it->second->isOperationAllowed(ConstFsFile::Unlink)) return -EINVAL;
    if (isReadOnly()) return -EROFS;
    touch(path);
    it->second->unlink();
    m_files.erase(it);  // open descriptors and other names keep the file
    syncRequest();
    return 0;
}

int ConstFs::rename(const std::string& from, const std::string& to, unsigned int flags) {
    TreeLock lock(m_treeMutex);
    if (flags != 0) return -EINVAL;
    auto it = m_files.find(from);
    if (it == m_files.end()) return -ENOENT;  // folders are not moved
    if (!it->second->isOperationAllowed(ConstFsFile::Rename)) return -EINVAL;
    if (!isStorableName(to)) return -EINVAL;
    if (isReadOnly()) return -EROFS;
    if (from == to) return 0;  // nothing to move; unlinking "to" would lose the file
    std::shared_ptr<ConstFsFile> file = it->second;
    // Covers a folder at "to" (no file to unlink) and a file that may not be unlinked.
    if (pathExists(to) && unlink(to) != 0) return -EISDIR;
    touch(from);
    touch(to);
    m_files.erase(from);
    m_files[to] = file;
    syncRequest();
    return 0;
}

int ConstFs::link(const std::string& from, const std::string& to) {
    TreeLock lock(m_treeMutex);
    if (pathExists(to)) return -EEXIST;
    auto it = m_files.find(from);
    if (it == m_files.end()) return -ENOENT;
    if (!isStorableName(to)) return -EINVAL;
    if (isReadOnly()) return -EROFS;
    touch(to);
    it->second->link();
    m_files[to] = it->second;
    syncRequest();
    return 0;
}

int ConstFs::mkdir(const std::string& path) {
    TreeLock lock(m_treeMutex);
    if (pathExists(path)) return -EEXIST;
    if (!isStorableName(path)) return -EINVAL;
    if (isReadOnly()) return -EROFS;
    touch(path);
    m_folders.insert(path);
    syncRequest();
    return 0;
}

int ConstFs::rmdir(const std::string& path) {
    TreeLock lock(m_treeMutex);
    if (!pathExists(path)) return -ENOENT;
    if (path == "/") return -EEXIST;
    if (!startsWith(path + "/").empty()) return -EEXIST;
    if (isReadOnly()) return -EROFS;
    touch(path);
    m_folders.erase(path);
    syncRequest();
    return 0;
}

void ConstFs::setShallIgnoreLockCb(std::function<bool(void*)> cb, void* data) {
    m_shallIgnoreLockCb = std::move(cb);
    m_shallIgnoreLockData = data;
}

// ---------------------------------------------------------------------------------------
// Sync engine

void ConstFs::syncRequest() {
    std::lock_guard<std::mutex> lock(m_syncMutex);
    m_syncRequested = true;
    m_syncCondition.notify_all();
}

bool ConstFs::syncPending() {
    std::lock_guard<std::mutex> lock(m_syncMutex);
    return m_syncRequested;
}

int ConstFs::flush() {
    TreeLock tree(m_treeMutex);
    std::lock_guard<std::mutex> request(m_syncMutex);
    return m_syncRequested ? sync() : 0;
}

bool ConstFs::isStoredEntry(const std::string& path) {
    if (!isStorableName(path)) return false;
    if (m_folders.count(path)) return true;
    auto it = m_files.find(path);
    return it != m_files.end() && it->second->isOperationAllowed(ConstFsFile::Serialize);
}

int ConstFs::sync() {
    TreeLock lock(m_treeMutex);
    // A name loaded from the partition that the store text cannot carry gets no line at
    // all: it would make the writer refuse the whole text, or set another variable.
    static const TextDigest kFolderValue = TextDigest::of(".", 1);
    StoreText text;
    for (const std::string& folder : m_folders)
        if (isStorableName(folder)) text.store(folder, ".", 1, kFolderValue);
    for (const auto& entry : m_files) {
        ConstFsFile& file = *entry.second;
        if (!file.isOperationAllowed(ConstFsFile::Serialize)) continue;
        if (!isStorableName(entry.first)) continue;
        const std::string& value = file.value();
        text.store(entry.first, value.data(), value.size(), file.valueDigest());
    }
    // Only a path that changed can have gone from the tree while the partition holds it.
    for (const auto& touched : m_touched)
        if (touched.second && isStorableName(touched.first) && !isStoredEntry(touched.first))
            text.remove(touched.first);

    const int fd = text.finish();
    bool applied = false;
    if (fd < 0) {
        say("ConstFs::writeRecord failed, memfd failed\n");
    } else if (m_lastTextKnown && text.digest() == m_lastText) {
        applied = true;  // the partition holds this very text already
    } else {
        applied = runWriter(fd);
    }
    if (!applied) {
        // Still pending. The writer may have applied part of the text, so the partition may
        // hold a touched path if it held it before or the text stored it: a later sync
        // sends its removal line if it is gone by then.
        for (auto& touched : m_touched)
            if (isStoredEntry(touched.first)) touched.second = true;
        m_lastTextKnown = false;
        m_syncRequested = true;
        ++m_failedSyncs;
        return -EIO;
    }
    m_touched.clear();  // the partition now holds exactly what a sync stores
    m_lastText = text.digest();
    m_lastTextKnown = true;
    m_syncRequested = false;
    m_failedSyncs = 0;
    return 0;
}

void ConstFs::syncThreadMethod() {
    for (;;) {
        int failedSyncs;
        {
            std::unique_lock<std::mutex> request(m_syncMutex);
            m_syncCondition.wait(request, [this] { return m_syncRequested; });
            failedSyncs = m_failedSyncs;
        }
        // Requests made during this second are served by the same sync. After failures,
        // wait longer (up to a minute) before writing again; a flush still tries at once.
        std::this_thread::sleep_for(std::chrono::seconds(1 << std::min(failedSyncs, 6)));
        TreeLock tree(m_treeMutex);
        std::lock_guard<std::mutex> request(m_syncMutex);
        if (m_syncRequested) sync();  // unless a flush served it meanwhile
    }
}

// ---------------------------------------------------------------------------------------
// Partition tools

bool ConstFs::readFromConst(std::string* text) {
    return readFromConst([text](const char* chunk, std::size_t n) { text->append(chunk, n); });
}

bool ConstFs::readFromConst(const std::function<void(const char*, std::size_t)>& sink) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        say("ConstFs::readFromConst failed, pipe failed\n");
        return false;
    }
    char* const argv[] = {const_cast<char*>(kReaderPath), nullptr};
    const pid_t pid = spawnTool(kReaderPath, argv, fds[1], 1, "ConstFs::readFromConst failed, ");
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
    const bool exitedWell =
        childSucceeded(pid, "ConstFs::readFromConst failed, ", kReaderPath);
    if (readFailed) say("ConstFs::readFromConst failed, read failed\n");
    return exitedWell && !readFailed;
}

bool ConstFs::writeToConst(const std::string& text) {
    // The writer reads the whole text from an anonymous file, not from a pipe: if this
    // process died in the middle of feeding a pipe, the writer would see a cut text end
    // and apply it, tearing the partition.
    const int fd = ::memfd_create("keepmount-store-text", MFD_CLOEXEC);
    if (fd < 0 || !writeWhole(fd, text) || ::lseek(fd, 0, SEEK_SET) != 0) {
        if (fd >= 0) ::close(fd);
        say("ConstFs::writeRecord failed, memfd failed\n");
        return false;
    }
    const bool applied = runWriter(fd);
    ::close(fd);
    return applied;
}

bool ConstFs::runWriter(int fd) {
    char* const argv[] = {const_cast<char*>(kWriterPath), const_cast<char*>("-s"),
                          const_cast<char*>("-"), nullptr};
    const pid_t pid = spawnTool(kWriterPath, argv, fd, 0, "ConstFs::writeRecord failed, ");
    if (pid < 0) return false;
    return childSucceeded(pid, "ConstFs::writeRecord failed, ", kWriterPath);
}
