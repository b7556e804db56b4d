#include "FuseOperations.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "ConstFs.h"

namespace keepmount {

namespace {

constexpr const char kTeeSupplicant[] = "tee-supplicant";

ConstFs& tree() { return *static_cast<ConstFs*>(fuse_get_context()->private_data); }

// Runs the work of one request: memory running out fails that request, never the daemon.
template <typename Work>
int guarded(Work&& work) noexcept {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    } catch (const std::exception&) {
        return -EIO;
    }
}

// Unlinked files stay open (hard_remove): libfuse then gives a null path, and only the
// descriptor in fi reaches the file.
int statOf(const char* path, struct stat* st, struct fuse_file_info* fi) {
    std::memset(st, 0, sizeof *st);
    ConstFs& fs = tree();
    long size = 0;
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
        if (fi) return tree().ftruncate(static_cast<int>(fi->fh), size);
        if (!path) return -ENOENT;
        return tree().truncate(path, size);
    });
}

int keepmount_open(const char* path, struct fuse_file_info* fi) {
    return guarded([&] {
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

int keepmount_write(const char*, const char* buf, size_t size, off_t offset,
                    struct fuse_file_info* fi) {
    return guarded([&] { return tree().write(static_cast<int>(fi->fh), buf, size, offset); });
}

// A close or fsync waits until the file's changes are stored, and learns of a sync the
// writer did not apply (EIO, or ENOSPC when the partition is full).
int keepmount_flush(const char*, struct fuse_file_info* fi) {
    return guarded([&] { return tree().flush(static_cast<int>(fi->fh)); });
}

int keepmount_fsync(const char*, int, struct fuse_file_info* fi) {
    return guarded([&] { return tree().flush(static_cast<int>(fi->fh)); });
}

int keepmount_release(const char*, struct fuse_file_info* fi) {
    return guarded([&] { return tree().close(static_cast<int>(fi->fh)); });
}

int listFolder(const char* path, void* buf, fuse_fill_dir_t filler, enum fuse_readdir_flags flags) {
    ConstFs& fs = tree();
    const std::string p(path);
    if (!fs.isFolder(p)) return -ENOENT;
    const std::list<std::string> names = fs.listdir(p);
    const auto fill = (flags & FUSE_READDIR_PLUS) ? FUSE_FILL_DIR_PLUS
                                                  : static_cast<fuse_fill_dir_flags>(0);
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
    return ops;
}

bool isTeeSupplicantCaller(void*) {
    fuse_context* context = fuse_get_context();
    if (!context) return false;
    const std::string path = "/proc/" + std::to_string(context->pid) + "/cmdline";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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

}  // namespace keepmount
