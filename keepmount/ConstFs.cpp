#include "ConstFs.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>

ConstFs* ConstFs::s_instance = nullptr;

namespace {

using TreeLock = std::lock_guard<std::recursive_mutex>;

constexpr const char kVariablePrefix[] = "TEE_";
constexpr std::size_t kVariablePrefixLen = sizeof kVariablePrefix - 1;

// Fixed messages only: the child of a multi-threaded process may not format or allocate.
void say(const char* message) {
    ssize_t ignored = ::write(2, message, std::strlen(message));
    (void)ignored;
}

// In the child: makes the pipe end fd the descriptor target, kept across exec. dup2 rather
// than close + dup, which would pick a lower descriptor if one happened to be free.
void moveTo(int fd, int target) {
    if (fd == target) {
        ::fcntl(fd, F_SETFD, 0);
    } else {
        ::dup2(fd, target);
        ::close(fd);
    }
}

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
    std::string loadText;
    m_loaded = readFromConst(&loadText);
    // What a failed reader printed may be any part of the partition: take none of it.
    if (m_loaded)
        for (const std::string& record : recordsFromLoadText(loadText)) addFromRecordLine(record);
    // The control file replaces whatever a load line put under its path; it is not stored.
    m_files[kLockPath] = std::shared_ptr<ConstFsControlFile>(ConstFsControlFile::deserialize("1\n"));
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
    std::string value = record.substr(eq + 1);
    if (value == ".")
        m_folders.insert(key);
    else
        m_files[key] = std::shared_ptr<ConstFsFile>(ConstFsFile::deserialize(value));
    m_storedKeys.insert(key);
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
    if (m_shallIgnoreLockCb && m_shallIgnoreLockCb(m_shallIgnoreLockData)) return false;
    auto it = m_files.find(kLockPath);
    if (it == m_files.end()) return false;
    char head[8] = {};
    it->second->read(head, 7, 0);
    return head[0] == '1' && (head[1] == '\0' || head[1] == '\n');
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

int ConstFs::flush() {
    TreeLock tree(m_treeMutex);
    std::lock_guard<std::mutex> request(m_syncMutex);
    return m_syncRequested ? sync() : 0;
}

int ConstFs::sync() {
    TreeLock lock(m_treeMutex);
    // A name loaded from the partition that the store text cannot carry gets no line at
    // all: it would make the writer refuse the whole text, or set another variable.
    std::set<std::string> stored;  // what the partition holds once the writer applied text
    std::string text;
    for (const std::string& folder : m_folders) {
        if (!isStorableName(folder)) continue;
        text.append(kVariablePrefix).append(folder).append(" .\n");
        stored.insert(stored.end(), folder);  // ascending: O(1)
    }
    for (const auto& entry : m_files) {
        if (!entry.second->isOperationAllowed(ConstFsFile::Serialize)) continue;
        if (!isStorableName(entry.first)) continue;
        text.append(kVariablePrefix).append(entry.first).append(" ");
        text.append(entry.second->serialize()).append("\n");
        stored.insert(entry.first);
    }
    for (const std::string& gone : m_storedKeys)
        if (stored.count(gone) == 0 && isStorableName(gone))
            text.append(kVariablePrefix).append(gone).append("\n");

    if (!writeToConst(text)) {
        // Still pending. The writer may have applied part of the text, so the partition may
        // hold any key of either set: keep them all, and their removal lines go out with a
        // later sync.
        m_storedKeys.insert(stored.begin(), stored.end());
        m_syncRequested = true;
        ++m_failedSyncs;
        return -EIO;
    }
    m_storedKeys.swap(stored);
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
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        say("ConstFs::readFromConst failed, pipe failed\n");
        return false;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        moveTo(fds[1], 1);
        ::execl(kReaderPath, kReaderPath, static_cast<char*>(nullptr));
        say("ConstFs::readFromConst failed, execl failed\n");
        ::_exit(255);  // not exit(): the parent's atexit handlers and stdio are not ours
    }
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        say("ConstFs::readFromConst failed, fork failed\n");
        return false;
    }
    ::close(fds[1]);
    bool readFailed = false;
    char chunk[512];
    for (;;) {
        const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) readFailed = true;
        if (n <= 0) break;
        text->append(chunk, static_cast<std::size_t>(n));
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
    const pid_t pid = ::fork();
    if (pid == 0) {
        moveTo(fd, 0);
        ::execl(kWriterPath, kWriterPath, "-s", "-", static_cast<char*>(nullptr));
        say("ConstFs::writeRecord failed, execl failed\n");
        ::_exit(255);
    }
    ::close(fd);
    if (pid < 0) {
        say("ConstFs::writeRecord failed, fork failed\n");
        return false;
    }
    return childSucceeded(pid, "ConstFs::writeRecord failed, ", kWriterPath);
}
