// fw_setconst: changes variables of the const partition.
//   fw_setconst -s FILE      apply a script from FILE ("-": standard input): a line
//                            "name value" sets, a line "name" alone removes
//   fw_setconst NAME [VALUE] set NAME (words of VALUE joined by blanks), or remove it
//   fw_setconst --help | --version
// The partition file is replaced atomically; on any error it stays as it was. Runs that
// overlap take turns, so none loses the changes of another. Changes that would make the
// partition hold more than its size are refused whole, with exit status 3.
// Stand-in for the device tool; the partition is a file (see ConstPartition.h).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ConstPartition.h"

namespace {

constexpr int kNoSpace = 3;

int fail(const std::string& message, int status = 1) {
    std::fprintf(stderr, "fw_setconst: %s\n", message.c_str());
    return status;
}

bool readAll(int fd, std::string* out) {
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out->append(chunk, static_cast<std::size_t>(n));
    }
}

int usage() { return fail("usage: fw_setconst -s FILE|-  or  fw_setconst NAME [VALUE...]"); }

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 2) return usage();
    // Only as the first argument; anywhere else it is a name or a word of a value.
    if (std::strcmp(argv[1], "--help") == 0) {
        std::printf(
            "Usage: fw_setconst NAME [VALUE...]\n"
            "       fw_setconst -s FILE|-\n"
            "\n"
            "Changes variables of the const partition. NAME VALUE... sets NAME to the words\n"
            "of VALUE joined by blanks; NAME alone removes it. -s applies a script from FILE\n"
            "(- for standard input): a line \"NAME VALUE\" sets, a line \"NAME\" alone removes.\n"
            "All changes are checked first and stored at once: on any error the partition\n"
            "stays as it was.\n"
            "Stand-in for the device tool: the partition is the file $%s\n"
            "(default %s). It holds up to $%s bytes of NAME=VALUE lines\n"
            "(default %zu), and a write takes $%s milliseconds longer, as a\n"
            "device's flash may. Each run adds a line to $%s, when it is set.\n"
            "\n"
            "Exit status: 0 done, 1 on a failure or a usage error, 3 when the changes do not\n"
            "fit in the partition.\n",
            constpart::kFileVariable, constpart::kDefaultFile, constpart::kSizeVariable,
            constpart::kDefaultSize, constpart::kWriteTimeVariable, constpart::kWriteLogVariable);
        return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("fw_setconst version %s\n", TETHRA_VERSION);
        return 0;
    }

    // Counted before anything can fail: a run that changes nothing still costs the device.
    if (const char* log = std::getenv(constpart::kWriteLogVariable)) {
        const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, "run\n", 4) != 4)
            return fail(std::string("cannot count the run in ") + log);
        ::close(fd);
    }

    std::string script;
    if (std::strcmp(argv[1], "-s") == 0) {
        if (argc != 3) return usage();
        bool fromStdin = std::strcmp(argv[2], "-") == 0;
        int fd = fromStdin ? 0 : ::open(argv[2], O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return fail(std::string("cannot open ") + argv[2] + ": " + std::strerror(errno));
        bool ok = readAll(fd, &script);
        int readErrno = errno;
        if (!fromStdin) ::close(fd);
        if (!ok)
            return fail(std::string("cannot read ") + argv[2] + ": " + std::strerror(readErrno));
    } else {
        script = argv[1];
        if (argc > 2) {
            script += ' ';
            for (int i = 2; i < argc; ++i) {
                if (i > 2) script += ' ';
                script += argv[i];
            }
        }
        if (script.find('\n') != std::string::npos) return fail("a value cannot hold a line break");
        script += '\n';
    }

    const std::string path = constpart::partitionFile();
    constpart::Variables vars;
    std::string error;
    std::size_t size = 0;
    std::size_t extraMs = 0;
    if (!constpart::partitionSize(&size, &error) || !constpart::extraWriteTime(&extraMs, &error))
        return fail(error + " (nothing changed)");
    // Taken only now that the input is read: a writer whose feeder stalls holds up no one.
    constpart::WriterLock lock;
    if (!lock.acquire(path, &error)) return fail(error + " (nothing changed)");
    if (!constpart::load(path, &vars, &error)) return fail(error);
    if (!constpart::applyScript(script, &vars, &error)) return fail(error + " (nothing changed)");
    if (vars.bytes() > size)
        return fail("the partition is full: the variables need " + std::to_string(vars.bytes()) +
                        " bytes, it holds " + std::to_string(size) + " (nothing changed)",
                    kNoSpace);
    if (extraMs > 0) ::usleep(static_cast<useconds_t>(extraMs * 1000));  // a device's slow flash
    if (!constpart::save(path, vars, &error)) return fail(error + " (nothing changed)");
    return 0;
}
