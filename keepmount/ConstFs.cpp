#include "ConstFs.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "Base64.h"
#include "KeptTexts.h"
#include "RecordText.h"

namespace {

// One failure line of a sync, in a single write and without allocating: memory may be
// what ran out.
void sayWriteFailed(const char* what) {
    const char* prefix = keptText::kWriteFailed;
    iovec pieces[2] = {{const_cast<char*>(prefix), std::strlen(prefix)},
                       {const_cast<char*>(what), std::strlen(what)}};
    ssize_t ignored = ::writev(2, pieces, 2);
    (void)ignored;
}

}  // namespace

ConstFs::ConstFs(PartitionTools& tools) : m_tools(tools) {
    m_folders.insert("/");
    // Every start begins locked.
    m_files[kLockPath] =
        std::shared_ptr<ConstFsControlFile>(ConstFsControlFile::deserialize("1\n"));
}

// ---------------------------------------------------------------------------------------
// Loading

bool ConstFs::load() {
    TreeLock lock(m_treeMutex);
    const std::shared_ptr<ConstFsFile> control = m_files[kLockPath];
    // Records are entered as their lines arrive, so the load text is never held whole.
    recordtext::LoadTextReader reader([this](const std::string& record) { enterRecord(record); });
    const bool loaded =
        m_tools.read([&reader](const char* piece, std::size_t n) { reader.feed(piece, n); });
    if (loaded) {
        reader.finish();
    } else {
        // What a failed reader printed may be any part of the partition: take none of it.
        m_files.clear();
        m_folders = {"/"};
        m_foreignPaths.clear();
    }
    // Every loaded path is in the partition, and a sync stores it unless its name cannot
    // be carried (then it gets no line at all), with one exception: a loaded "/_lock",
    // which the control file replaces, needs a removal line.
    if (m_files.count(kLockPath) && m_files[kLockPath] != control)
        m_touched.emplace(kLockPath, true);
    m_files[kLockPath] = control;
    recount();
    ::malloc_trim(0);  // the load's transient buffers

    // The partition holds what was just read: a sync that would write the same is spared.
    recordtext::StoreTextWriter text(recordtext::StoreTextWriter::Mode::DigestOnly);
    writeStoreText(text);
    m_lastText = text.digest();
    m_lastTextKnown = loaded;
    return loaded;
}

void ConstFs::addFromRecordLine(const std::string& record) {
    TreeLock lock(m_treeMutex);
    enterRecord(record);
}

void ConstFs::enterRecord(const std::string& record) {
    const std::size_t eq = record.find('=');
    if (eq == std::string::npos) return;
    if (record[0] != '/') return;  // another program's variable
    std::string key = record.substr(0, eq);
    const char* value = record.data() + eq + 1;
    const std::size_t valueLength = record.size() - eq - 1;
    if (valueLength == 1 && value[0] == '.') {
        m_foreignPaths.erase(key);
        m_folders.insert(key);
    } else if (Base64::isCanonical(value, valueLength)) {
        m_foreignPaths.erase(key);
        m_files[key] = std::shared_ptr<ConstFsFile>(ConstFsFile::deserialize(value, valueLength));
    } else {
        // Re-encoding what decoding finds in it would empty or change it on the next sync.
        m_files.erase(key);
        m_foreignPaths.insert(std::move(key));
    }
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
    return exists(path);
}

bool ConstFs::fileStat(const std::string& path, FileOffset* size) {
    TreeLock lock(m_treeMutex);
    auto it = m_files.find(path);
    if (it == m_files.end()) return false;
    *size = it->second->size();
    return true;
}

bool ConstFs::fstat(int fd, FileOffset* size) {
    TreeLock lock(m_treeMutex);
    auto it = m_openFiles.find(fd);
    if (it == m_openFiles.end()) return false;
    *size = it->second->size();
    return true;
}

std::list<std::string> ConstFs::startsWith(const std::string& prefix) const {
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
    TreeLock lock(m_treeMutex);
    return lockHolds();
}

bool ConstFs::lockHolds() {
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
    if (m_freeFds.empty() && m_nextFd == INT_MAX) return -EMFILE;  // every number is open
    std::shared_ptr<ConstFsFile> file;
    auto it = m_files.find(path);
    if (it != m_files.end()) {
        file = it->second;
    } else {
        if (!(flags & O_CREAT)) return -ENOENT;
        if (path.size() > kMaxPathBytes) return -ENAMETOOLONG;
        if (!isStorableName(path)) return -EINVAL;
        if (m_foreignPaths.count(path)) return -EEXIST;
        if (lockHolds()) return -EROFS;
        if (!fits(recordtext::StoreTextWriter::storeLineBytes(path.size(), 0))) return -ENOSPC;
        file = std::make_shared<ConstFsFile>();
        touch(path);
        m_files[path] = file;
        addName(path, *file);
        changed(file.get());  // an empty file is stored too
    }
    int fd = m_nextFd;
    if (m_freeFds.empty()) {
        ++m_nextFd;
    } else {
        fd = *m_freeFds.begin();  // the lowest free number, as the kernel gives them
        m_freeFds.erase(m_freeFds.begin());
    }
    m_openFiles[fd] = file;
    return fd;
}

int ConstFs::read(int fd, void* buf, std::size_t size, FileOffset offset) {
    TreeLock lock(m_treeMutex);
    auto it = m_openFiles.find(fd);
    if (it == m_openFiles.end()) return -ENOENT;
    return it->second->read(buf, size, offset);  // no file holds more than INT_MAX bytes
}

int ConstFs::write(int fd, const void* buf, std::size_t size, FileOffset offset) {
    TreeLock lock(m_treeMutex);
    auto it = m_openFiles.find(fd);
    if (it == m_openFiles.end()) return -ENOENT;
    ConstFsFile& file = *it->second;
    if (!file.isOperationAllowed(ConstFsFile::Write)) return -EINVAL;
    if (lockHolds() && !file.isOperationAllowed(ConstFsFile::WriteWhenReadOnly)) return -EROFS;
    // Content ends within the file's size limit: refuse what would pass it rather than
    // wrap around.
    const FileOffset limit = file.sizeLimit();
    if (offset < 0 || size > static_cast<std::uint64_t>(limit) ||
        offset > limit - static_cast<FileOffset>(size))
        return -EFBIG;
    const FileOffset end = offset + static_cast<FileOffset>(size);
    if (end > file.size()) {
        const int refused = checkGrowth(file, end);
        if (refused != 0) return refused;
    }
    const std::size_t oldValueBytes = file.value().size();
    bool contentChanged = false;
    const int written = file.write(buf, size, offset, &contentChanged);
    valueResized(file, oldValueBytes);
    if (contentChanged) changed(&file);
    return written;
}

int ConstFs::truncate(const std::string& path, FileOffset size) {
    TreeLock lock(m_treeMutex);
    auto it = m_files.find(path);
    if (it == m_files.end()) return -ENOENT;
    return truncateFile(*it->second, size);
}

int ConstFs::ftruncate(int fd, FileOffset size) {
    TreeLock lock(m_treeMutex);
    auto it = m_openFiles.find(fd);
    if (it == m_openFiles.end()) return -ENOENT;
    return truncateFile(*it->second, size);
}

int ConstFs::truncateFile(ConstFsFile& file, FileOffset size) {
    if (!file.isOperationAllowed(ConstFsFile::Write)) return -EINVAL;
    if (lockHolds() && !file.isOperationAllowed(ConstFsFile::WriteWhenReadOnly)) return -EROFS;
    if (size < 0) return -EINVAL;
    if (size > file.sizeLimit()) return -EFBIG;
    if (size > file.size()) {
        const int refused = checkGrowth(file, size);
        if (refused != 0) return refused;
    }
    const std::size_t oldValueBytes = file.value().size();
    bool contentChanged = false;
    file.truncate(size, &contentChanged);
    valueResized(file, oldValueBytes);
    if (contentChanged) changed(&file);
    return 0;
}

int ConstFs::flush(int fd) {
    std::uint64_t lastChange = 0;
    {
        TreeLock lock(m_treeMutex);
        auto it = m_openFiles.find(fd);
        if (it != m_openFiles.end()) lastChange = it->second->lastChange();
    }
    return m_scheduler.flush(lastChange);
}

int ConstFs::close(int fd) {
    TreeLock lock(m_treeMutex);
    auto it = m_openFiles.find(fd);
    if (it == m_openFiles.end()) return -EBADF;
    dropReference(it->second);
    m_openFiles.erase(it);
    m_freeFds.insert(fd);
    return 0;
}

int ConstFs::unlink(const std::string& path) {
    TreeLock lock(m_treeMutex);
    auto it = m_files.find(path);
    if (it == m_files.end()) return -ENOENT;
    if (!it->second->isOperationAllowed(ConstFsFile::Unlink)) return -EINVAL;
    if (lockHolds()) return -EROFS;
    removeName(it);
    return 0;
}

void ConstFs::removeName(std::map<std::string, std::shared_ptr<ConstFsFile>>::iterator it) {
    touch(it->first);
    changed(it->second.get());
    dropName(it->first, *it->second);
    dropReference(it->second);
    m_files.erase(it);
}

int ConstFs::rename(const std::string& from, const std::string& to, unsigned int flags) {
    TreeLock lock(m_treeMutex);
    if (flags != 0) return -EINVAL;
    auto it = m_files.find(from);
    if (it == m_files.end()) return -ENOENT;  // folders are not moved
    if (!it->second->isOperationAllowed(ConstFsFile::Rename)) return -EINVAL;
    if (to.size() > kMaxPathBytes) return -ENAMETOOLONG;
    if (!isStorableName(to)) return -EINVAL;
    if (m_foreignPaths.count(to)) return -EEXIST;
    if (lockHolds()) return -EROFS;
    if (from == to) return 0;  // nothing to move; unlinking "to" would lose the file
    std::shared_ptr<ConstFsFile> file = it->second;
    // The file's line under the new name, less the one under the old (the file replaced
    // at "to", if any, is not counted off: its content may live on, open).
    const std::size_t valueBytes = file->value().size();
    const std::size_t toLine = recordtext::StoreTextWriter::storeLineBytes(to.size(), valueBytes);
    const std::size_t fromLine =
        isCounted(*file) && isStorableName(from)
            ? recordtext::StoreTextWriter::storeLineBytes(from.size(), valueBytes)
            : 0;
    if (isCounted(*file) && toLine > fromLine && !fits(toLine - fromLine)) return -ENOSPC;
    if (m_folders.count(to)) return -EISDIR;
    auto replaced = m_files.find(to);
    if (replaced != m_files.end()) {
        // The control file cannot be replaced, as it cannot be unlinked.
        if (!replaced->second->isOperationAllowed(ConstFsFile::Unlink)) return -EPERM;
        removeName(replaced);
    }
    touch(from);
    touch(to);
    m_files[to] = file;
    addName(to, *file);
    dropName(from, *file);
    m_files.erase(from);
    changed(file.get());
    return 0;
}

int ConstFs::link(const std::string& from, const std::string& to) {
    TreeLock lock(m_treeMutex);
    if (exists(to)) return -EEXIST;
    auto it = m_files.find(from);
    if (it == m_files.end()) return -ENOENT;
    // A second name of a file that may not be unlinked (the control file) could never be
    // removed or replaced again.
    if (!it->second->isOperationAllowed(ConstFsFile::Unlink)) return -EPERM;
    if (to.size() > kMaxPathBytes) return -ENAMETOOLONG;
    if (!isStorableName(to)) return -EINVAL;
    if (m_foreignPaths.count(to)) return -EEXIST;
    if (lockHolds()) return -EROFS;
    if (isCounted(*it->second) &&
        !fits(recordtext::StoreTextWriter::storeLineBytes(to.size(), it->second->value().size())))
        return -ENOSPC;
    touch(to);
    m_files[to] = it->second;
    addName(to, *it->second);
    changed(it->second.get());
    return 0;
}

int ConstFs::mkdir(const std::string& path) {
    TreeLock lock(m_treeMutex);
    if (exists(path) || m_foreignPaths.count(path)) return -EEXIST;
    if (path.size() > kMaxPathBytes) return -ENAMETOOLONG;
    if (!isStorableName(path)) return -EINVAL;
    if (lockHolds()) return -EROFS;
    const std::size_t line = recordtext::StoreTextWriter::storeLineBytes(path.size(), 1);
    if (!fits(line)) return -ENOSPC;
    touch(path);
    m_folders.insert(path);
    m_storeBytes += line;
    changed();
    return 0;
}

int ConstFs::rmdir(const std::string& path) {
    TreeLock lock(m_treeMutex);
    if (!exists(path)) return -ENOENT;
    if (m_folders.count(path) == 0) return -ENOTDIR;
    if (path == "/") return -EEXIST;
    if (!startsWith(path + "/").empty()) return -EEXIST;
    if (lockHolds()) return -EROFS;
    touch(path);
    m_folders.erase(path);
    if (isStorableName(path))
        m_storeBytes -= recordtext::StoreTextWriter::storeLineBytes(path.size(), 1);
    changed();
    return 0;
}

void ConstFs::setShallIgnoreLockCb(std::function<bool(void*)> cb, void* data) {
    m_shallIgnoreLockCb = std::move(cb);
    m_shallIgnoreLockData = data;
}

// ---------------------------------------------------------------------------------------
// Syncs

bool ConstFs::isStoredEntry(const std::string& path) {
    if (!isStorableName(path)) return false;
    if (m_folders.count(path)) return true;
    auto it = m_files.find(path);
    return it != m_files.end() && it->second->isOperationAllowed(ConstFsFile::Serialize);
}

std::size_t ConstFs::storeBytes() {
    TreeLock lock(m_treeMutex);
    return m_storeBytes;
}

bool ConstFs::fits(std::size_t bytes, std::size_t count) const {
    const std::size_t held = m_storeBytes + m_unnamedBytes;
    if (bytes == 0 || count == 0) return true;
    return held <= m_partitionSize && bytes <= (m_partitionSize - held) / count;
}

int ConstFs::checkGrowth(ConstFsFile& file, FileOffset newSize) {
    if (!isCounted(file)) return 0;  // the control file has a size limit of its own
    const std::size_t newBytes = Base64::encodedSize(static_cast<std::size_t>(newSize));
    const std::size_t oldBytes = file.value().size();
    if (newBytes <= oldBytes) return 0;
    const std::size_t growth = newBytes - oldBytes;
    const std::size_t names = file.storedNames();
    if (!fits(growth, names == 0 ? 1 : names)) return -ENOSPC;
    // The partition never said it was full, or the file adds no line to the store text.
    if (m_refusedBytes == 0 || names == 0) return 0;
    return m_storeBytes + names * growth >= m_refusedBytes ? -ENOSPC : 0;
}

void ConstFs::addName(const std::string& path, ConstFsFile& file) {
    if (!isCounted(file) || !isStorableName(path)) return;
    if (file.storedNames() == 0) m_unnamedBytes -= file.value().size();
    file.setStoredNames(file.storedNames() + 1);
    m_storeBytes += recordtext::StoreTextWriter::storeLineBytes(path.size(), file.value().size());
}

void ConstFs::dropName(const std::string& path, ConstFsFile& file) {
    if (!isCounted(file) || !isStorableName(path)) return;
    file.setStoredNames(file.storedNames() - 1);
    m_storeBytes -= recordtext::StoreTextWriter::storeLineBytes(path.size(), file.value().size());
    if (file.storedNames() == 0) m_unnamedBytes += file.value().size();
}

void ConstFs::dropReference(const std::shared_ptr<ConstFsFile>& file) {
    if (isCounted(*file) && file.use_count() == 1 && file->storedNames() == 0)
        m_unnamedBytes -= file->value().size();
}

void ConstFs::valueResized(ConstFsFile& file, std::size_t oldValueBytes) {
    if (!isCounted(file)) return;
    const std::size_t newValueBytes = file.value().size();
    const std::size_t names = file.storedNames();
    if (names == 0) {
        m_unnamedBytes = m_unnamedBytes - oldValueBytes + newValueBytes;
    } else {
        m_storeBytes = m_storeBytes - names * oldValueBytes + names * newValueBytes;
    }
}

void ConstFs::recount() {
    m_storeBytes = 0;
    m_unnamedBytes = 0;
    for (const std::string& folder : m_folders)
        if (isStorableName(folder))
            m_storeBytes += recordtext::StoreTextWriter::storeLineBytes(folder.size(), 1);
    for (const auto& entry : m_files) entry.second->setStoredNames(0);
    for (const auto& entry : m_files) {
        ConstFsFile& file = *entry.second;
        if (!isCounted(file) || !isStorableName(entry.first)) continue;
        file.setStoredNames(file.storedNames() + 1);
        m_storeBytes +=
            recordtext::StoreTextWriter::storeLineBytes(entry.first.size(), file.value().size());
    }
    std::set<const ConstFsFile*> unnamed;
    for (const auto& entry : m_files)
        if (isCounted(*entry.second) && entry.second->storedNames() == 0 &&
            unnamed.insert(entry.second.get()).second)
            m_unnamedBytes += entry.second->value().size();
}

void ConstFs::writeStoreText(recordtext::StoreTextWriter& text) {
    // A name loaded from the partition that the store text cannot carry gets no line at
    // all: it would make the writer refuse the whole text, or set another variable.
    static const TextDigest kFolderValue = TextDigest::of(".", 1);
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
}

SyncScheduler::Outcome ConstFs::sync() {
    recordtext::StoreTextWriter text;
    // The touched paths this text was made from: whether the partition may hold each
    // before the write, and whether the text stores it.
    struct Sent {
        bool heldBefore;
        bool stored;
    };
    std::map<std::string, Sent> sent;
    std::uint64_t covered;
    {
        TreeLock lock(m_treeMutex);
        covered = m_scheduler.requested();
        writeStoreText(text);
        for (const auto& touched : m_touched)
            sent.emplace(touched.first, Sent{touched.second, isStoredEntry(touched.first)});
        m_touched.clear();  // changes from now on are the next sync's
    }

    // The writer runs without the tree lock: a flash write takes long.
    PartitionTools::WriteResult result = PartitionTools::WriteResult::Failed;
    const int fd = text.finish();
    if (fd < 0)
        sayWriteFailed("memfd failed\n");
    else if (m_lastTextKnown && text.digest() == m_lastText)
        result = PartitionTools::WriteResult::Applied;  // the partition holds this very text
    else
        try {
            result = m_tools.write(fd);
        } catch (const std::bad_alloc&) {
            result = PartitionTools::WriteResult::Failed;  // the touched paths are noted below
        }

    TreeLock lock(m_treeMutex);
    if (result == PartitionTools::WriteResult::Applied) {
        // The partition holds exactly this text. A path touched since was noted with what
        // the text did with it, which is now what the partition holds.
        m_lastText = text.digest();
        m_lastTextKnown = true;
        m_saidFull = false;
        if (text.storedBytes() >= m_refusedBytes) m_refusedBytes = 0;
        return {covered, 0};
    }
    // The writer may have applied part of the text: the partition may hold a path if it
    // held it before or the text stored it, and a later sync removes it if it is gone.
    for (const auto& path : sent) {
        const bool mayHold = path.second.heldBefore || path.second.stored;
        auto noted = m_touched.emplace(path.first, mayHold);
        if (!noted.second) noted.first->second = noted.first->second || mayHold;
    }
    m_lastTextKnown = false;
    if (result == PartitionTools::WriteResult::NoSpace) {
        if (m_refusedBytes == 0 || text.storedBytes() < m_refusedBytes)
            m_refusedBytes = text.storedBytes();
        if (!m_saidFull)
            sayWriteFailed("the const partition is full: changes that do not fit are not stored\n");
        m_saidFull = true;
        return {covered, -ENOSPC};
    }
    return {covered, -EIO};
}
