// fsop: one file-system call from the command line, for the end-to-end tests where the
// calling process itself matters (started as "tee-supplicant") or where no ordinary
// program makes the call (renameat2 with flags).
//   fsop create PATH TEXT | mkdir PATH | rename FROM TO [noreplace|exchange]
// Prints the error and exits 1 on failure.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char* argv[]) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: fsop create PATH TEXT | mkdir PATH | rename FROM TO [FLAG]\n");
        return 2;
    }
    const std::string op = argv[1];
    int rc = -1;
    if (op == "create" && argc == 4) {
        int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            const size_t n = std::strlen(argv[3]);
            rc = ::write(fd, argv[3], n) == static_cast<ssize_t>(n) ? 0 : -1;
            int saved = errno;
            ::close(fd);
            errno = saved;
        }
    } else if (op == "mkdir" && argc == 3) {
        rc = ::mkdir(argv[2], 0755);
    } else if (op == "rename" && (argc == 4 || argc == 5)) {
        unsigned flags = 0;
        if (argc == 5) flags = std::strcmp(argv[4], "exchange") == 0 ? RENAME_EXCHANGE : RENAME_NOREPLACE;
        rc = static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, argv[2], AT_FDCWD, argv[3], flags));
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
