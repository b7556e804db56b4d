#include "FuseOperations.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "ConstFs.h"

namespace keepmount {

namespace {

// Offsets and sizes reach the tree unchanged.
static_assert(sizeof(off_t) == sizeof(FileOffset), "libfuse's off_t is 64 bits");

constexpr const char kTeeSupplicant[] = "tee-supplicant";

Callers s_callers;

ConstFs& tree() { return *static_cast<ConstFs*>(fuse_get_context()->private_data); }

bool isSupplicantUser(const fuse_context* caller) {
    return s_callers.hasSupplicantUser && caller->uid == s_callers.supplicantUser;
}

bool mayReachTheTree(const fuse_context* caller) {
    return caller->uid == 0 || isSupplicantUser(caller);
}

bool isRoot() { return fuse_get_context()->uid == 0; }

bool isControlFile(const char* path) { return path && std::strcmp(path, ConstFs::kLockPath) == 0; }

// Whether the process was started as exactly "tee-supplicant" (a full path does not count).
// Neither this nor the next allocates: they run outside the request's guard.
bool startedAsTeeSupplicant(pid_t pid) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // One byte more than the name and its terminator is enough to tell.
    char arg0[sizeof kTeeSupplicant + 1];
    ssize_t n;
    do {
        n = ::read(fd, arg0, sizeof arg0);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return false;
    const void* end = std::memchr(arg0, '\0', static_cast<std::size_t>(n));
    if (!end) return false;  // longer than the name, or not terminated
    return std::strcmp(arg0, kTeeSupplicant) == 0;
}

// Whether the process runs the tee-supplicant program (Debian's unit starts it by its full
// path, as root).
bool runsTheSupplicantProgram(pid_t pid) {
    char link[48];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link, target, sizeof target);
    return n > 0 && static_cast<std::size_t>(n) < sizeof target &&
           s_callers.supplicantPath.compare(0, std::string::npos, target,
                                            static_cast<std::size_t>(n)) == 0;
}

// What the current request knows of whether the lock holds its caller. The lock is tested
// under the tree lock, where /proc is not read (a slow or stuck read would hold up every
// request): a request runs first without knowing, and only if the lock refused it (which
// changes nothing) is the caller looked at and the request run again.
enum class LockPass { Unknown, Passes, Held };
thread_local LockPass t_lockPass = LockPass::Unknown;
thread_local bool t_lockAsked = false;

// Runs the work of one request: memory running out fails that request, never the daemon.
template <typename Work>
int noThrow(Work&& work) noexcept {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    } catch (const std::exception&) {
        return -EIO;
    }
}

// The same for a request of a caller who may reach the tree; any other gets EACCES.
template <typename Work>
int guarded(Work&& work) noexcept {
    const fuse_context* caller = fuse_get_context();
    if (!caller || !mayReachTheTree(caller)) return -EACCES;
    t_lockPass = isSupplicantUser(caller) ? LockPass::Passes : LockPass::Unknown;
    t_lockAsked = false;
    int result = noThrow(work);
    if (result == -EROFS && t_lockAsked) {
        const bool passes = caller->pid > 0 && (startedAsTeeSupplicant(caller->pid) ||
                                                runsTheSupplicantProgram(caller->pid));
        t_lockPass = passes ? LockPass::Passes : LockPass::Held;
        if (passes) result = noThrow(work);
    }
    t_lockPass = LockPass::Unknown;
    return result;
}

// Unlinked files stay open (hard_remove): libfuse then gives a null path, and only the
// descriptor in fi reaches the file.
int statOf(const char* path, struct stat* st, struct fuse_file_info* fi) {
    std::memset(st, 0, sizeof *st);
    ConstFs& fs = tree();
    FileOffset size = 0;
    if (!path) {
        if (!fi || !fs.fstat(static_cast<int>(fi->fh), &size)) return -ENOENT;
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 0;
        st->st_size = size;
        return 0;
    }
    const std::string p(path);
    if (p == "/" || fs.isFolder(p)) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (fs.fileStat(p, &size)) {
        // 0444 although files can be written: the lock decides, not the mode.
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        st->st_size = size;
        return 0;
    }
    return -ENOENT;
}

int keepmount_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    return guarded([&] { return statOf(path, st, fi); });
}

int keepmount_mkdir(const char* path, mode_t) {
    return guarded([&] { return tree().mkdir(path); });
}

int keepmount_unlink(const char* path) {
    return guarded([&] { return tree().unlink(path); });
}

int keepmount_rmdir(const char* path) {
    return guarded([&] { return tree().rmdir(path); });
}

int keepmount_rename(const char* from, const char* to, unsigned int flags) {
    return guarded([&] { return tree().rename(from, to, flags); });
}

int keepmount_link(const char* from, const char* to) {
    return guarded([&] { return tree().link(from, to); });
}

// fi is set for ftruncate and for the truncate of an open with O_TRUNC: the open file.
int keepmount_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    return guarded([&] {
        if (isControlFile(path) && !isRoot()) return -EACCES;
        if (fi) return tree().ftruncate(static_cast<int>(fi->fh), size);
        if (!path) return -ENOENT;
        return tree().truncate(path, size);
    });
}

int keepmount_open(const char* path, struct fuse_file_info* fi) {
    return guarded([&] {
        if (isControlFile(path) && (fi->flags & O_ACCMODE) != O_RDONLY && !isRoot()) return -EACCES;
        const int fd = tree().open(path, fi->flags);
        if (fd < 0) return fd;
        fi->fh = static_cast<uint64_t>(fd);
        return 0;
    });
}

int keepmount_create(const char* path, mode_t, struct fuse_file_info* fi) {
    return keepmount_open(path, fi);
}

int keepmount_read(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    return guarded([&] { return tree().read(static_cast<int>(fi->fh), buf, size, offset); });
}

int keepmount_write(const char* path, const char* buf, size_t size, off_t offset,
                    struct fuse_file_info* fi) {
    return guarded([&] {
        if (isControlFile(path) && !isRoot()) return -EACCES;  // a descriptor root handed on
        return tree().write(static_cast<int>(fi->fh), buf, size, offset);
    });
}

// A close or fsync waits until the file's changes are stored, and learns of a sync the
// writer did not apply (EIO, or ENOSPC when the partition is full).
int keepmount_flush(const char*, struct fuse_file_info* fi) {
    return guarded([&] { return tree().flush(static_cast<int>(fi->fh)); });
}

int keepmount_fsync(const char*, int, struct fuse_file_info* fi) {
    return guarded([&] { return tree().flush(static_cast<int>(fi->fh)); });
}

// Whoever sends it, a release frees the descriptor.
int keepmount_release(const char*, struct fuse_file_info* fi) {
    return noThrow([&] { return tree().close(static_cast<int>(fi->fh)); });
}

// access(2) and chdir: the caller's right to reach the tree, nothing finer.
int keepmount_access(const char*, int) {
    return guarded([] { return 0; });
}

int listFolder(const char* path, void* buf, fuse_fill_dir_t filler, enum fuse_readdir_flags flags) {
    ConstFs& fs = tree();
    const std::string p(path);
    if (!fs.isFolder(p)) return -ENOENT;
    const std::list<std::string> names = fs.listdir(p);
    const auto fill =
        (flags & FUSE_READDIR_PLUS) ? FUSE_FILL_DIR_PLUS : static_cast<fuse_fill_dir_flags>(0);
    // The whole listing in one call, without offsets.
    filler(buf, ".", nullptr, 0, fill);
    filler(buf, "..", nullptr, 0, fill);
    for (const std::string& name : names) filler(buf, name.c_str(), nullptr, 0, fill);
    return 0;
}

int keepmount_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t,
                      struct fuse_file_info*, enum fuse_readdir_flags flags) {
    return guarded([&] { return listFolder(path, buf, filler, flags); });
}

// Runs in the process that serves requests, so the sync thread starts here: without -f
// libfuse detaches by forking, and a thread started before the fork would not exist in the
// daemon.
void* keepmount_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    // Without atomic O_TRUNC the kernel sends the truncate of an open(O_TRUNC) on its own,
    // where the lock is tested; with it, libfuse would hand O_TRUNC to open, which keeps
    // the content.
    conn->want &= ~FUSE_CAP_ATOMIC_O_TRUNC;
    // An unlinked file that is still open lives on through its descriptor; the default
    // would rename it to .fuse_hidden..., a name that would reach the partition.
    cfg->hard_remove = 1;
    tree().startSyncThread();
    return &tree();  // stays the private data of every request
}

}  // namespace

fuse_operations operations() {
    fuse_operations ops;
    std::memset(&ops, 0, sizeof ops);
    ops.getattr = keepmount_getattr;
    ops.mkdir = keepmount_mkdir;
    ops.unlink = keepmount_unlink;
    ops.rmdir = keepmount_rmdir;
    ops.rename = keepmount_rename;
    ops.link = keepmount_link;
    ops.truncate = keepmount_truncate;
    ops.open = keepmount_open;
    ops.read = keepmount_read;
    ops.write = keepmount_write;
    ops.flush = keepmount_flush;
    ops.fsync = keepmount_fsync;
    ops.release = keepmount_release;
    ops.readdir = keepmount_readdir;
    ops.init = keepmount_init;
    ops.create = keepmount_create;
    ops.access = keepmount_access;
    return ops;
}

void setCallers(const Callers& callers) { s_callers = callers; }

bool isTeeSupplicantCaller(void*) {
    if (t_lockPass == LockPass::Unknown) {
        t_lockAsked = true;
        return false;
    }
    return t_lockPass == LockPass::Passes;
}

}  // namespace keepmount
