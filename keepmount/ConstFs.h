// ConstFs: the tree that keepmount serves, held in memory and kept in the const partition
// one variable per entry ("TEE_" + path; "." for a folder, the Base64 content for a file).
//
// load() reads the partition once, through the reader tool; if that fails the tree is not
// to be served. Every change asks the SyncScheduler for a sync, which writes the whole tree
// as a store text through the writer tool; the state just loaded counts as written. A
// sync the writer did not apply stays pending: flush() answers -EIO (-ENOSPC when the
// partition is full) and a later sync writes it again. A sync whose store text is the one
// the writer last applied runs no writer.
//
// A sync builds its store text under the tree lock, then runs the writer without it:
// reads and changes go on while the flash is written, and a change made meanwhile is
// written by the next sync. Closing or syncing a file waits only for the changes of that
// file (its content, its creation, its names): closing a file that was only read never
// waits for another file's write. Removal lines come from the paths that changed since
// the last applied sync.
//
// The tree's memory is bounded by the partition size it is given: a change that would make
// the store lines (plus the content of open files that lost every stored name) take more
// is refused with -ENOSPC before anything is allocated; the count is kept as entries change,
// never by building the text. Paths of new entries hold at most kMaxPathBytes bytes.
//
// Operations answer 0, a descriptor, or a negative errno value. "/_lock" makes the tree
// read-only while it holds "1" followed by nothing, a zero byte or "\n", which it does
// after every start, unless the shall-ignore-lock callback accepts the caller.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "ConstFsFile.h"
#include "PartitionTools.h"
#include "SyncScheduler.h"
#include "TextDigest.h"

namespace recordtext {
class StoreTextWriter;
}

class ConstFs {
public:
    static constexpr const char* kLockPath = "/_lock";
    static constexpr std::size_t kDefaultPartitionSize = 1 << 20;
    // The longest path a new entry may have: its variable name is "TEE_" and the path.
    static constexpr std::size_t kMaxPathBytes = 255;

    // A tree holding "/" and "/_lock", kept in the partition through tools.
    explicit ConstFs(PartitionTools& tools);
    ConstFs(const ConstFs&) = delete;
    ConstFs& operator=(const ConstFs&) = delete;

    // Reads the partition into the tree. False when the reader failed: the tree then holds
    // only "/" and "/_lock", and serving it would let a client write a fresh tree over the
    // stored one.
    bool load();
    // Enters one record of the load text ("key=value", without "TEE_") into the tree (see
    // enterRecord).
    void addFromRecordLine(const std::string& record);

    // Whether a new file or folder may have this path: the store text separates name and
    // value with a blank and variables with line breaks, and the partition tools take no
    // "=", tab, carriage return or other control byte in a variable name.
    static bool isStorableName(const std::string& path);

    // Lookups.
    bool isFolder(const std::string& path);
    bool pathExists(const std::string& path);
    bool fileStat(const std::string& path, FileOffset* size);
    bool fstat(int fd, FileOffset* size);  // an open file, which may have no path left
    // Names of the direct children of a folder: files first, then folders.
    std::list<std::string> listdir(const std::string& path);
    // Whether the lock holds the caller (see the shall-ignore-lock callback).
    bool isReadOnly();

    int open(const std::string& path, int flags);
    int read(int fd, void* buf, std::size_t size, FileOffset offset);
    int write(int fd, const void* buf, std::size_t size, FileOffset offset);
    int truncate(const std::string& path, FileOffset size);
    int ftruncate(int fd, FileOffset size);
    int close(int fd);  // -EBADF for a descriptor that is not open
    int unlink(const std::string& path);
    int rename(const std::string& from, const std::string& to, unsigned int flags);
    int link(const std::string& from, const std::string& to);
    int mkdir(const std::string& path);
    int rmdir(const std::string& path);

    // Set before serving starts: the most bytes the store lines may take.
    void setPartitionSize(std::size_t bytes) { m_partitionSize = bytes; }
    // The bytes the store lines of the tree take now, as StoreTextWriter counts them.
    std::size_t storeBytes();

    // Set before serving starts; called on every lock test with data.
    void setShallIgnoreLockCb(std::function<bool(void*)> cb, void* data);

    // Starts the sync thread (see SyncScheduler::start).
    void startSyncThread() { m_scheduler.start(); }
    // Writes at once if a change of the file open as fd is not stored yet; 0, -EIO or
    // -ENOSPC.
    int flush(int fd);
    // The same for every change of the tree.
    int flush() { return m_scheduler.flush(m_scheduler.requested()); }
    bool syncPending() { return m_scheduler.pending(); }

private:
    using TreeLock = std::lock_guard<std::mutex>;

    // The helpers below are called with the tree lock held; the public operations take it
    // once and call only these.

    // A key that is no tree path (it does not begin with "/") and a value that is neither
    // "." nor Base64 as the tree writes it belong to someone else: they stay out of the
    // tree, and no store text ever names them, so the partition keeps them as they are.
    void enterRecord(const std::string& record);
    bool exists(const std::string& path) const {
        return m_files.count(path) != 0 || m_folders.count(path) != 0;
    }
    bool lockHolds();
    // Files first, then folders, each ascending.
    std::list<std::string> startsWith(const std::string& prefix) const;
    int truncateFile(ConstFsFile& file, FileOffset size);
    // Takes the name at it off its file, whose content lives on in other names and open
    // descriptors.
    void removeName(std::map<std::string, std::shared_ptr<ConstFsFile>>::iterator it);
    // A change of the tree, of file if given.
    void changed(ConstFsFile* file = nullptr) {
        const std::uint64_t change = m_scheduler.request();
        if (file) file->setLastChange(change);
    }
    // 0 when file may grow to newSize content bytes; -ENOSPC when that would pass the
    // partition size or reach an amount the partition has refused.
    int checkGrowth(ConstFsFile& file, FileOffset newSize);
    // Whether count more blocks of bytes each fit within the partition size.
    bool fits(std::size_t bytes, std::size_t count = 1) const;

    // The byte count, kept as entries change. A file is counted once per stored name (its
    // store line), or by its value while it has none but is still held (open, or under
    // names the store text cannot carry).
    static bool isCounted(ConstFsFile& file) {
        return file.isOperationAllowed(ConstFsFile::Serialize);
    }
    void addName(const std::string& path, ConstFsFile& file);
    void dropName(const std::string& path, ConstFsFile& file);
    // Before a path or descriptor lets go of file.
    void dropReference(const std::shared_ptr<ConstFsFile>& file);
    void valueResized(ConstFsFile& file, std::size_t oldValueBytes);
    void recount();

    // Whether a sync stores path: a folder or a storable file, under a name the store text
    // can carry.
    bool isStoredEntry(const std::string& path);
    // Call before changing what is at path: notes whether the partition holds path now,
    // so that the next sync can tell whether it needs a removal line.
    void touch(const std::string& path) { m_touched.emplace(path, isStoredEntry(path)); }
    void writeStoreText(recordtext::StoreTextWriter& text);
    SyncScheduler::Outcome sync();

    PartitionTools& m_tools;
    std::mutex m_treeMutex;   // guards the tree below; lock order in SyncScheduler.h
    std::set<int> m_freeFds;  // numbers below m_nextFd that are free again
    int m_nextFd = 0;
    std::map<std::string, std::shared_ptr<ConstFsFile>> m_files;  // hard links share a file
    std::set<std::string> m_folders;                              // always holds "/"
    // Tree paths whose variable holds a value that is not the tree's: no entry may take
    // such a name, since storing it would overwrite that value.
    std::set<std::string> m_foreignPaths;
    std::map<int, std::shared_ptr<ConstFsFile>> m_openFiles;
    // Paths that may have appeared or gone since the last applied sync, each with whether
    // the partition may hold it. The partition holds every other path exactly when a sync
    // stores it, so no set of all stored paths is kept.
    std::map<std::string, bool> m_touched;
    // The smallest number of stored bytes (see StoreTextWriter) the partition refused, 0
    // while none was; a write that would reach it is refused at once.
    std::size_t m_refusedBytes = 0;
    std::size_t m_partitionSize = kDefaultPartitionSize;
    std::size_t m_storeBytes = 0;    // of the store lines a sync would write now
    std::size_t m_unnamedBytes = 0;  // values of held files without a stored name
    void* m_shallIgnoreLockData = nullptr;
    std::function<bool(void*)> m_shallIgnoreLockCb;

    // Only sync() and load() use these; syncs run one at a time.
    TextDigest m_lastText;         // of the store text the partition holds ...
    bool m_lastTextKnown = false;  // ... if it is known
    bool m_saidFull = false;       // the partition being full was said since the last applied sync

    // Last: its thread runs syncs of the tree above, so it goes first.
    SyncScheduler m_scheduler{[this] { return sync(); }};
};
