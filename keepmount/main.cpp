// keepmount: serves the ConstFs tree through FUSE (libfuse3 high-level interface).
//
//   keepmount MOUNTPOINT [libfuse options: -f, -d, -s, -o ...]
//
// The command line is libfuse's. It is checked in full (help, version, mount point,
// options) before the partition tools run; then the tree is loaded from the const
// partition, and only if that worked is anything mounted. The steps are those of
// fuse_main_real, spelled out so the load can sit between the checks and the mount.
// The sync thread is started in the init callback, i.e. in the process that serves
// requests, because without -f libfuse detaches by forking and a thread started before
// the fork would not exist in the daemon. Changes still pending when the file system is
// unmounted or the daemon is told to end are written before exit.
//
// The tree is read-only until "/_lock" is rewritten, except for OP-TEE's tee-supplicant,
// recognised by its first command-line argument being exactly "tee-supplicant".
#define FUSE_USE_VERSION 31

#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// Unlinked files stay open (hard_remove): libfuse then gives a null path, and only the
// descriptor in fi reaches the file.
int keepmount_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    std::memset(st, 0, sizeof *st);
    ConstFs* fs = ConstFs::instance();
    long size = 0;
    if (!path) {
        if (!fi || !fs->fstat(static_cast<int>(fi->fh), &size)) return -ENOENT;
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 0;
        st->st_size = size;
        return 0;
    }
    const std::string p(path);
    if (p == "/" || fs->isFolder(p)) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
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

// fi is set for ftruncate and for the truncate of an open with O_TRUNC: the open file.
int keepmount_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    if (fi) return ConstFs::instance()->ftruncate(static_cast<int>(fi->fh), size);
    if (!path) return -ENOENT;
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

// A close or fsync learns of a sync the writer did not apply (EIO): the file is not
// stored yet.
int keepmount_flush(const char*, struct fuse_file_info*) { return ConstFs::instance()->flush(); }

int keepmount_fsync(const char*, int, struct fuse_file_info*) { return ConstFs::instance()->flush(); }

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

void* keepmount_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    // Without atomic O_TRUNC the kernel sends the truncate of an open(O_TRUNC) on its own,
    // where the lock is tested; with it, libfuse would hand O_TRUNC to open, which keeps
    // the content.
    conn->want &= ~FUSE_CAP_ATOMIC_O_TRUNC;
    // An unlinked file that is still open lives on through its descriptor; the default
    // would rename it to .fuse_hidden..., a name that would reach the partition.
    cfg->hard_remove = 1;
    ConstFs::instance()->startSyncThread();
    return nullptr;
}

void printUsage(const char* program) {
    std::printf(
        "usage: %s [options] <mountpoint>\n\n"
        "Serves OP-TEE's tee-supplicant file tree from the const partition, one variable\n"
        "TEE_<path> per entry, read through /sbin/fw_printconst and written through\n"
        "/sbin/fw_setconst. The tree is read-only until \"/_lock\" is rewritten, except for\n"
        "a process started as \"tee-supplicant\".\n\n"
        "FUSE options:\n",
        program);
}

// Frees what the command line parsing allocated.
struct CommandLine {
    fuse_args args;
    fuse_cmdline_opts opts{};
    CommandLine(int argc, char* argv[]) : args(FUSE_ARGS_INIT(argc, argv)) {}
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;
    ~CommandLine() {
        std::free(opts.mountpoint);
        fuse_opt_free_args(&args);
    }
};

// libfuse's exit statuses, as fuse_main_real gives them.
enum ExitStatus {
    kBadCommandLine = 1,
    kNoMountPoint = 2,
    kBadOptions = 3,
    kMountFailed = 4,
    kDaemonizeFailed = 5,
    kSignalSetupFailed = 6,
    kLoopEnded = 8,  // a signal or an error ended the loop
};

// Load failures and unstored changes, which libfuse has no status for.
constexpr int kPartitionUnreadable = 1;
constexpr int kChangesNotStored = 1;

}  // namespace

int main(int argc, char* argv[]) {
    CommandLine line(argc, argv);
    if (fuse_parse_cmdline(&line.args, &line.opts) != 0) return kBadCommandLine;  // said why
    if (line.opts.show_help) {
        printUsage(argv[0]);
        fuse_cmdline_help();
        fuse_lib_help(&line.args);
        return 0;
    }
    if (line.opts.show_version) {
        std::printf("keepmount version %s\nFUSE library version %s\n", KEEPMOUNT_VERSION,
                    fuse_pkgversion());
        std::fflush(stdout);  // before fusermount3, a program of its own, prints its version
        fuse_lowlevel_version();
        return 0;
    }
    if (!line.opts.mountpoint) {
        std::fprintf(stderr, "keepmount: no mount point given (see %s --help)\n", argv[0]);
        return kNoMountPoint;
    }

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
    operations.fsync = keepmount_fsync;
    operations.release = keepmount_release;
    operations.readdir = keepmount_readdir;
    operations.init = keepmount_init;
    operations.create = keepmount_create;

    // Checks the remaining options; libfuse says what is wrong with them.
    struct fuse* fuse = fuse_new(&line.args, &operations, sizeof operations, nullptr);
    if (!fuse) return kBadOptions;

    ConstFs* fs = ConstFs::instance();  // loads the partition before anything is mounted
    if (!fs->loaded()) {
        // Serving an empty tree would let tee-supplicant write a fresh one over the stored
        // objects. Better not to mount: the service manager starts us again.
        std::fprintf(stderr, "keepmount: cannot read the const partition, not mounting\n");
        fuse_destroy(fuse);
        return kPartitionUnreadable;
    }
    fs->setShallIgnoreLockCb(std::function<bool(void*)>(isTeeSupplicantCaller), nullptr);

    int result = 0;
    if (fuse_mount(fuse, line.opts.mountpoint) != 0) {
        result = kMountFailed;
    } else {
        fuse_session* session = fuse_get_session(fuse);
        if (fuse_daemonize(line.opts.foreground) != 0) {
            result = kDaemonizeFailed;
        } else if (fuse_set_signal_handlers(session) != 0) {
            result = kSignalSetupFailed;
        } else {
            const int loop = line.opts.singlethread ? fuse_loop(fuse)
                                                    : fuse_loop_mt(fuse, line.opts.clone_fd);
            if (loop != 0) result = kLoopEnded;
            fuse_remove_signal_handlers(session);
        }
        fuse_unmount(fuse);
    }
    fuse_destroy(fuse);

    // Unmounted or told to end: write what the sync thread has not written yet.
    if (fs->flush() != 0) {
        std::fprintf(stderr, "keepmount: changes could not be stored in the const partition\n");
        return kChangesNotStored;
    }
    return result;
}
