// ConstFs: the tree that keepmount serves, held in memory and kept in the const partition
// one variable per entry ("TEE_" + path; "." for a folder, the Base64 content for a file).
//
// The partition is read once, when the singleton is built, through /sbin/fw_printconst;
// if that fails the tree is not to be served (see loaded()). Changes only request a sync;
// the sync thread writes the whole tree through /sbin/fw_setconst about one second after
// the first request, so a burst of changes costs one run of the writer, and flush() writes
// at once when a sync is pending. A sync the writer did not apply stays pending: flush()
// answers -EIO and the next sync writes it again. A sync whose store text is the one the
// writer last applied runs no writer: the partition already holds it.
//
// A sync costs one pass over the tree to emit the text: file values are kept in Base64,
// and removal lines come from the paths that changed since the last applied sync. The text goes straight into the anonymous file the writer reads, so the
// daemon never holds a copy of it.
//
// Operations answer 0, a descriptor, or a negative errno value. "/_lock" makes the tree
// read-only while it holds "1" followed by nothing, a zero byte or "\n", which it does
// after every start, unless the shall-ignore-lock callback accepts the caller.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ConstFsFile.h"
#include "TextDigest.h"

class ConstFs {
public:
    static constexpr const char* kReaderPath = "/sbin/fw_printconst";
    static constexpr const char* kWriterPath = "/sbin/fw_setconst";
    static constexpr const char* kLockPath = "/_lock";

    // The singleton; the first call loads the tree from the partition. Make it before any
    // other thread exists.
    static ConstFs* instance();

    // Whether the partition was read. When it was not, the tree holds only "/" and
    // "/_lock", and serving it would let a client write a fresh tree over the stored one.
    bool loaded() const { return m_loaded; }

    // Whether a new file or folder may have this path: the store text separates name and
    // value with a blank and variables with line breaks, and the partition tools take no
    // "=", tab, carriage return or other control byte in a variable name.
    static bool isStorableName(const std::string& path);

    // Starts the sync thread unless it already runs. Call it in the process that serves
    // requests: a thread started before a fork does not exist in the child.
    void startSyncThread();

    // The records of a load text: the lines that begin with "TEE_", without that prefix.
    static std::vector<std::string> recordsFromLoadText(const std::string& loadText);
    // Enters one record ("key=value") into the tree; only used while loading.
    void addFromRecordLine(const std::string& record);

    // Lookups; they lock the tree themselves.
    bool isFolder(const std::string& path);
    bool pathExists(const std::string& path);
    bool fileStat(const std::string& path, long* size);
    bool fstat(int fd, long* size);  // an open file, which may have no path left
    // Call with the tree lock held: files first, then folders, each ascending.
    std::list<std::string> startsWith(const std::string& prefix);
    // Names of the direct children of a folder: files first, then folders.
    std::list<std::string> listdir(const std::string& path);
    // Call with the tree lock held.
    bool isReadOnly();

    int open(const std::string& path, int flags);
    int read(int fd, void* buf, unsigned long size, long offset);
    int write(int fd, const void* buf, unsigned long size, long offset);
    int truncate(const std::string& path, long size);
    int ftruncate(int fd, long size);
    int close(int fd);
    int unlink(const std::string& path);
    int rename(const std::string& from, const std::string& to, unsigned int flags);
    int link(const std::string& from, const std::string& to);
    int mkdir(const std::string& path);
    int rmdir(const std::string& path);

    // Set before serving starts; called on every lock test with data.
    void setShallIgnoreLockCb(std::function<bool(void*)> cb, void* data);

    // Sync engine. Lock order: m_treeMutex, then m_syncMutex.
    void syncRequest();  // callers hold the tree lock
    int flush();         // writes at once if a sync is pending; 0 or -EIO
    int sync();          // callers hold m_syncMutex; writes the whole tree; 0 or -EIO
    bool syncPending();  // whether a change asked for a sync that has not been served

    // The partition tools, run as children; both block until the child has ended and
    // succeed only when it exited with status 0.
    bool readFromConst(std::string* text);
    bool writeToConst(const std::string& text);

private:
    ConstFs();
    void syncThreadMethod();
    int truncateFile(ConstFsFile& file, long size);
    // Runs the reader, handing each chunk of its output to sink as it arrives.
    bool readFromConst(const std::function<void(const char*, std::size_t)>& sink);
    // Runs the writer on the store text in fd, an anonymous file positioned at its start.
    bool runWriter(int fd);
    // Whether a sync stores path: a folder or a storable file, under a name the store text
    // can carry.
    bool isStoredEntry(const std::string& path);
    // Call before changing what is at path: notes whether the partition holds path now,
    // so that the next sync can tell whether it needs a removal line.
    void touch(const std::string& path) { m_touched.emplace(path, isStoredEntry(path)); }

    std::recursive_mutex m_treeMutex;  // guards every container below; taken first
    std::mutex m_syncMutex;            // guards m_syncRequested; taken second
    std::thread m_syncThread;
    std::condition_variable m_syncCondition;
    bool m_syncRequested = false;
    int m_failedSyncs = 0;  // in a row; the sync thread backs off; under m_syncMutex
    bool m_loaded = false;
    int m_nextFd = 0;
    std::map<std::string, std::shared_ptr<ConstFsFile>> m_files;  // hard links share a file
    std::set<std::string> m_folders;                               // always holds "/"
    std::map<int, std::shared_ptr<ConstFsFile>> m_openFiles;
    // Paths that may have appeared or gone since the last applied sync, each with whether
    // the partition may hold it. The partition holds every other path exactly when a sync
    // stores it, so no set of all stored paths is kept.
    std::map<std::string, bool> m_touched;
    TextDigest m_lastText;        // of the store text the writer last applied ...
    bool m_lastTextKnown = false;  // ... if it applied the last one it was given
    void* m_shallIgnoreLockData = nullptr;
    std::function<bool(void*)> m_shallIgnoreLockCb;

    static ConstFs* s_instance;
};
