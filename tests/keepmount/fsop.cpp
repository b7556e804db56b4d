// fsop: one file-system call from the command line, for the end-to-end tests where the
// calling process itself matters (started as "tee-supplicant", or as another user) or where
// no ordinary program makes the call (renameat2 with flags, a write far out in a file).
//   fsop [-u UID] create PATH TEXT | write PATH TEXT | pwrite PATH OFFSET TEXT |
//        truncate PATH SIZE | read PATH | mkdir PATH | unlink PATH | link FROM TO |
//        rename FROM TO [noreplace|exchange]
// -u UID first drops to that user (and group, with no other groups) before the call.
// Prints the error and exits 1 on failure; read prints the content.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// write(2) of the whole text at offset, then close(2), whose result reports a failed flush.
int writeAndClose(int fd, const char* text, off_t offset) {
    if (fd < 0) return -1;
    const size_t n = std::strlen(text);
    int rc = ::pwrite(fd, text, n, offset) == static_cast<ssize_t>(n) ? 0 : -1;
    const int saved = errno;
    if (::close(fd) != 0 && rc == 0) return -1;
    errno = saved;
    return rc;
}

}  // namespace

int main(int argc, char* argv[]) {
    int first = 1;
    if (argc > 3 && std::strcmp(argv[1], "-u") == 0) {
        const auto id = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
        if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 ||
            ::setresuid(id, id, id) != 0) {
            std::printf("cannot become %s: %s\n", argv[2], std::strerror(errno));
            return 2;
        }
        first = 3;
    }
    argc -= first - 1;
    argv += first - 1;
    if (argc < 3) {
        std::fprintf(stderr, "usage: fsop [-u UID] OPERATION PATH [ARGUMENTS] (see fsop.cpp)\n");
        return 2;
    }
    const std::string op = argv[1];
    int rc = -1;
    if (op == "create" && argc == 4) {
        rc = writeAndClose(::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644), argv[3], 0);
    } else if (op == "write" && argc == 4) {
        rc = writeAndClose(::open(argv[2], O_WRONLY), argv[3], 0);
    } else if (op == "pwrite" && argc == 5) {
        rc = writeAndClose(::open(argv[2], O_WRONLY), argv[4], std::strtoll(argv[3], nullptr, 10));
    } else if (op == "truncate" && argc == 4) {
        const int fd = ::open(argv[2], O_WRONLY);
        if (fd >= 0) {
            rc = ::ftruncate(fd, std::strtoll(argv[3], nullptr, 10));
            const int saved = errno;
            if (::close(fd) != 0 && rc == 0) {
                rc = -1;
            } else {
                errno = saved;
            }
        }
    } else if (op == "read" && argc == 3) {
        const int fd = ::open(argv[2], O_RDONLY);
        if (fd >= 0) {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0)
                std::fwrite(buf, 1, static_cast<size_t>(n), stdout);
            rc = n == 0 ? 0 : -1;
            const int saved = errno;
            ::close(fd);
            errno = saved;
        }
    } else if (op == "mkdir" && argc == 3) {
        rc = ::mkdir(argv[2], 0755);
    } else if (op == "unlink" && argc == 3) {
        rc = ::unlink(argv[2]);
    } else if (op == "link" && argc == 4) {
        rc = ::link(argv[2], argv[3]);
    } else if (op == "rename" && (argc == 4 || argc == 5)) {
        unsigned flags = 0;
        if (argc == 5)
            flags = std::strcmp(argv[4], "exchange") == 0 ? RENAME_EXCHANGE : RENAME_NOREPLACE;
        rc =
            static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, argv[2], AT_FDCWD, argv[3], flags));
    } else {
        std::fprintf(stderr, "fsop: bad arguments\n");
        return 2;
    }
    if (rc != 0) {
        std::printf("%s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
