// keepmount: serves the ConstFs tree through FUSE (libfuse3 high-level interface).
//
//   keepmount MOUNTPOINT [-o writer_timeout=SECONDS] [-o partition_size=BYTES]
//             [-o supplicant_user=NAME|UID] [-o supplicant_path=PATH]
//             [libfuse options: -f, -d, -s, -o ...]
//
// The command line is libfuse's plus options of ours. It is checked in full (help,
// version, mount point, options) before the partition tools run; then the tree is loaded
// from the const partition, and only if that worked is anything mounted. The steps are
// those of fuse_main_real, spelled out so the load can sit between the checks and the
// mount. Changes still pending when the file system is unmounted or the daemon is told to
// end are written before exit: a write running when it is told to end finishes first, and
// only a writer past its time limit is killed (then nothing more is tried and the daemon
// ends with status 1).
//
// Only root and the supplicant user reach the tree (see FuseOperations.h). The tree is
// read-only until root rewrites "/_lock", except for OP-TEE's tee-supplicant: the
// supplicant user, a process running the supplicant program, or one started as exactly
// "tee-supplicant".
#include <fuse_lowlevel.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ConstFs.h"
#include "FuseOperations.h"

namespace {

// Our own options, taken out of the command line before libfuse sees it.
struct Options {
    unsigned writerTimeout = static_cast<unsigned>(PartitionTools::kDefaultWriterTimeLimit.count());
    unsigned long partitionSize = ConstFs::kDefaultPartitionSize;
    char* supplicantUser = nullptr;  // fuse_opt allocates these two
    char* supplicantPath = nullptr;
    Options() = default;
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;
    ~Options() {
        std::free(supplicantUser);
        std::free(supplicantPath);
    }
};

const fuse_opt kOptionSpecs[] = {
    {"writer_timeout=%u", offsetof(Options, writerTimeout), 0},
    {"partition_size=%lu", offsetof(Options, partitionSize), 0},
    {"supplicant_user=%s", offsetof(Options, supplicantUser), 0},
    {"supplicant_path=%s", offsetof(Options, supplicantPath), 0},
    FUSE_OPT_END,
};

void printUsage(const char* program) {
    std::printf(
        "usage: %s [options] <mountpoint>\n\n"
        "Serves OP-TEE's tee-supplicant file tree from the const partition, one variable\n"
        "TEE_<path> per entry, read through /sbin/fw_printconst and written through\n"
        "/sbin/fw_setconst. Only root and the supplicant user reach it. It is read-only\n"
        "until root rewrites \"/_lock\", except for tee-supplicant: the supplicant user, the\n"
        "supplicant program, or a process started as \"tee-supplicant\".\n\n"
        "keepmount options:\n"
        "    -o writer_timeout=SECONDS  kill a partition writer that runs longer (default %u);\n"
        "                               its write fails and is tried again later\n"
        "    -o partition_size=BYTES    refuse changes (ENOSPC) that would make the stored\n"
        "                               variables of the tree larger (default %lu)\n"
        "    -o supplicant_user=NAME    the user tee-supplicant runs as (a name or a number);\n"
        "                               without it only root reaches the tree\n"
        "    -o supplicant_path=PATH    the tee-supplicant program (default %s)\n\n"
        "FUSE options:\n",
        program, Options().writerTimeout, Options().partitionSize,
        keepmount::Callers().supplicantPath.c_str());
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

// The signals that end the daemon. Ours runs first: it tells the partition tools that the
// daemon is stopping (a writer that then passes its time limit ends the writing), then
// hands on to libfuse's.
constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGTERM};
PartitionTools* s_tools = nullptr;
struct sigaction s_libfuseActions[sizeof kEndingSignals / sizeof kEndingSignals[0]];

void onEndingSignal(int signal) {
    if (s_tools) s_tools->stop();
    for (std::size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i) {
        const struct sigaction& theirs = s_libfuseActions[i];
        if (kEndingSignals[i] != signal || (theirs.sa_flags & SA_SIGINFO)) continue;
        if (theirs.sa_handler != SIG_DFL && theirs.sa_handler != SIG_IGN) theirs.sa_handler(signal);
    }
}

// Call after fuse_set_signal_handlers. Stays installed to the end: a signal during the
// last write still counts.
bool installEndingSignalHandlers(PartitionTools& tools) {
    s_tools = &tools;
    struct sigaction ours;
    std::memset(&ours, 0, sizeof ours);
    ours.sa_handler = onEndingSignal;
    sigemptyset(&ours.sa_mask);
    for (std::size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i)
        if (::sigaction(kEndingSignals[i], &ours, &s_libfuseActions[i]) != 0) return false;
    return true;
}

// A user name, or a number that needs no entry in the user database.
bool supplicantUserOf(const char* text, keepmount::Callers* callers) {
    char* end = nullptr;
    errno = 0;
    const unsigned long number = std::strtoul(text, &end, 10);
    if (*text >= '0' && *text <= '9' && *end == '\0' && errno == 0 &&
        number < static_cast<unsigned long>(static_cast<uid_t>(-1))) {
        callers->supplicantUser = static_cast<uid_t>(number);
    } else {
        const passwd* entry = ::getpwnam(text);
        if (!entry) return false;
        callers->supplicantUser = entry->pw_uid;
    }
    callers->hasSupplicantUser = true;
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    CommandLine line(argc, argv);
    Options options;
    if (fuse_opt_parse(&line.args, &options, kOptionSpecs, nullptr) != 0) return kBadCommandLine;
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
    // FUSE would mount over a file too, and every access to it would fail.
    struct stat mountPoint;
    if (::stat(line.opts.mountpoint, &mountPoint) == 0 && !S_ISDIR(mountPoint.st_mode)) {
        std::fprintf(stderr, "keepmount: bad mount point %s: not a folder\n", line.opts.mountpoint);
        return kBadCommandLine;
    }
    if (options.writerTimeout == 0) {
        std::fprintf(stderr, "keepmount: writer_timeout must be at least 1 second\n");
        return kBadOptions;
    }
    if (options.partitionSize == 0) {
        std::fprintf(stderr, "keepmount: partition_size must be at least 1 byte\n");
        return kBadOptions;
    }
    keepmount::Callers callers;
    if (options.supplicantUser && !supplicantUserOf(options.supplicantUser, &callers)) {
        std::fprintf(stderr, "keepmount: unknown supplicant_user %s\n", options.supplicantUser);
        return kBadOptions;
    }
    if (options.supplicantPath) callers.supplicantPath = options.supplicantPath;
    keepmount::setCallers(callers);

    PartitionTools tools(PartitionTools::Paths(), std::chrono::seconds(options.writerTimeout));
    ConstFs fs(tools);
    fs.setPartitionSize(options.partitionSize);
    // Checks the remaining options; libfuse says what is wrong with them.
    const fuse_operations operations = keepmount::operations();
    struct fuse* fuse = fuse_new(&line.args, &operations, sizeof operations, &fs);
    if (!fuse) return kBadOptions;

    if (!fs.load()) {
        // Serving an empty tree would let tee-supplicant write a fresh one over the stored
        // objects. Better not to mount: the service manager starts us again.
        std::fprintf(stderr, "keepmount: cannot read the const partition, not mounting\n");
        fuse_destroy(fuse);
        return kPartitionUnreadable;
    }
    fs.setShallIgnoreLockCb(std::function<bool(void*)>(keepmount::isTeeSupplicantCaller), nullptr);

    int result = 0;
    if (fuse_mount(fuse, line.opts.mountpoint) != 0) {
        result = kMountFailed;
    } else {
        fuse_session* session = fuse_get_session(fuse);
        if (fuse_daemonize(line.opts.foreground) != 0) {
            result = kDaemonizeFailed;
        } else if (fuse_set_signal_handlers(session) != 0 || !installEndingSignalHandlers(tools)) {
            result = kSignalSetupFailed;
        } else {
            const int loop =
                line.opts.singlethread ? fuse_loop(fuse) : fuse_loop_mt(fuse, line.opts.clone_fd);
            if (loop != 0) result = kLoopEnded;
            fuse_remove_signal_handlers(session);
        }
        fuse_unmount(fuse);
    }
    fuse_destroy(fuse);

    // Unmounted or told to end: write what the sync thread has not written yet.
    if (fs.flush() != 0) {
        std::fprintf(stderr, "keepmount: changes could not be stored in the const partition\n");
        return kChangesNotStored;
    }
    return result;
}
