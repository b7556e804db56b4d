// keepmount: serves the ConstFs tree through FUSE (libfuse3 high-level interface).
//
//   keepmount MOUNTPOINT [libfuse options: -f, -d, -s, -o ...]
//
// The command line goes to libfuse unchanged. The tree is loaded from the const partition
// before anything is mounted; the sync thread is started in the init callback, i.e. in
// the process that serves requests, because without -f libfuse detaches by forking and a
// thread started before the fork would not exist in the daemon. Changes still pending
// when the file system is unmounted or the daemon is told to end are written before exit.
//
// The tree is read-only until "/_lock" is rewritten, except for OP-TEE's tee-supplicant,
// recognised by its first command-line argument being exactly "tee-supplicant".
#define FUSE_USE_VERSION 31

#include <fcntl.h>
#include <fuse.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ConstFs.h"

namespace {

constexpr const char kTeeSupplicant[] = "tee-supplicant";

// The shall-ignore-lock callback: whether the process behind the current FUSE request was
// started as "tee-supplicant" (a full path does not count).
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

int keepmount_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
    std::memset(st, 0, sizeof *st);
    ConstFs* fs = ConstFs::instance();
    const std::string p(path);
    if (p == "/" || fs->isFolder(p)) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    long size = 0;
    if (fs->fileStat(p, &size)) {
        // 0444 although files can be written: the lock decides, not the mode.
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        st->st_size = size;
        return 0;
    }
    return -ENOENT;
}

int keepmount_mkdir(const char* path, mode_t) { return ConstFs::instance()->mkdir(path); }

int keepmount_unlink(const char* path) { return ConstFs::instance()->unlink(path); }

int keepmount_rmdir(const char* path) { return ConstFs::instance()->rmdir(path); }

int keepmount_rename(const char* from, const char* to, unsigned int flags) {
    return ConstFs::instance()->rename(from, to, flags);
}

int keepmount_link(const char* from, const char* to) { return ConstFs::instance()->link(from, to); }

int keepmount_truncate(const char* path, off_t size, struct fuse_file_info*) {
    return ConstFs::instance()->truncate(path, size);
}

int keepmount_open(const char* path, struct fuse_file_info* fi) {
    const int fd = ConstFs::instance()->open(path, fi->flags);
    if (fd < 0) return fd;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int keepmount_create(const char* path, mode_t, struct fuse_file_info* fi) {
    return keepmount_open(path, fi);
}

int keepmount_read(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    return ConstFs::instance()->read(static_cast<int>(fi->fh), buf, size, offset);
}

int keepmount_write(const char*, const char* buf, size_t size, off_t offset,
                    struct fuse_file_info* fi) {
    return ConstFs::instance()->write(static_cast<int>(fi->fh), buf, size, offset);
}

int keepmount_flush(const char*, struct fuse_file_info*) {
    ConstFs::instance()->flush();
    return 0;
}

int keepmount_release(const char*, struct fuse_file_info* fi) {
    return ConstFs::instance()->close(static_cast<int>(fi->fh));
}

int keepmount_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t,
                      struct fuse_file_info*, enum fuse_readdir_flags flags) {
    ConstFs* fs = ConstFs::instance();
    const std::string p(path);
    if (!fs->isFolder(p)) return -ENOENT;
    const std::list<std::string> names = fs->listdir(p);
    const auto fill = (flags & FUSE_READDIR_PLUS) ? FUSE_FILL_DIR_PLUS
                                                  : static_cast<fuse_fill_dir_flags>(0);
    // The whole listing in one call, without offsets.
    filler(buf, ".", nullptr, 0, fill);
    filler(buf, "..", nullptr, 0, fill);
    for (const std::string& name : names) filler(buf, name.c_str(), nullptr, 0, fill);
    return 0;
}

void* keepmount_init(struct fuse_conn_info*, struct fuse_config*) {
    ConstFs::instance()->startSyncThread();
    return nullptr;
}

}  // namespace

int main(int argc, char* argv[]) {
    ConstFs* fs = ConstFs::instance();  // loads the partition before anything is mounted
    fs->setShallIgnoreLockCb(std::function<bool(void*)>(isTeeSupplicantCaller), nullptr);

    struct fuse_operations operations;
    std::memset(&operations, 0, sizeof operations);
    operations.getattr = keepmount_getattr;
    operations.mkdir = keepmount_mkdir;
    operations.unlink = keepmount_unlink;
    operations.rmdir = keepmount_rmdir;
    operations.rename = keepmount_rename;
    operations.link = keepmount_link;
    operations.truncate = keepmount_truncate;
    operations.open = keepmount_open;
    operations.read = keepmount_read;
    operations.write = keepmount_write;
    operations.flush = keepmount_flush;
    operations.release = keepmount_release;
    operations.readdir = keepmount_readdir;
    operations.init = keepmount_init;
    operations.create = keepmount_create;

    const int result = fuse_main_real(argc, argv, &operations, sizeof operations, nullptr);
    // Unmounted or told to end: write what the sync thread has not written yet.
    fs->flush();
    return result;
}
