// Small helpers shared by the tests that run real programs: temporary folders, whole-file
// reads and writes, and running a program with given input, capturing what it prints.
#pragma once

#include <elf.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

inline std::string readFile(const std::string& path) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char chunk[65536];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            ::close(fd);
            throw std::runtime_error("cannot write " + path);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
    ::chmod(path.c_str(), mode);
}

inline bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// A fresh folder under /tmp, removed with everything in it at the end of the scope.
class TempDir {
public:
    explicit TempDir(const char* tag = "tethra") {
        std::string pattern = std::string("/tmp/") + tag + ".XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!::mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
        m_path = name.data();
    }
    ~TempDir() {
        ::nftw(
            m_path.c_str(),
            [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A cross build runs its tests under an emulator (qemu-user), and so must every program
// of that build a test starts: CTest names the emulator in $TETHRA_TEST_EMULATOR. These
// helpers put it in front of such programs, and only of those (not /bin/sh, openssl...).

// The words of $TETHRA_TEST_EMULATOR, empty when the tests run natively; the first word is
// looked up in $PATH when it holds no '/'.
inline std::vector<std::string> emulatorWords() {
    std::vector<std::string> words;
    const char* value = std::getenv("TETHRA_TEST_EMULATOR");
    if (!value) return words;
    std::istringstream in(value);
    for (std::string word; in >> word;) words.push_back(word);
    if (words.empty() || words[0].find('/') != std::string::npos) return words;
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + words[0];
        if (::access(candidate.c_str(), X_OK) == 0) {
            words[0] = candidate;
            break;
        }
    }
    return words;
}

inline bool underEmulation() { return !emulatorWords().empty(); }

// Whether path is a program built for the machine this test was built for, which the
// emulator has to run (a script or a program of the build machine runs as it is).
inline bool isTargetProgram(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    Elf64_Ehdr header{};  // e_machine sits at the same offset in 32- and 64-bit headers
    const bool read = ::read(fd, &header, sizeof header) >= 20;
    ::close(fd);
#if defined(__aarch64__)
    const int ours = EM_AARCH64;
#elif defined(__arm__)
    const int ours = EM_ARM;
#elif defined(__x86_64__)
    const int ours = EM_X86_64;
#else
    const int ours = -1;
#endif
    return read && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_machine == ours;
}

// What to exec to run path with argv: the program itself, or, under emulation, the
// emulator with argv[0] kept in front (what /proc/<pid>/cmdline starts with, as
// keepmount's lock looks at it) and handed on to the program with qemu's -0.
struct Launch {
    std::string path;
    std::vector<std::string> argv;

    // argv as execv takes it; valid while this Launch lives. Build it before a fork.
    std::vector<char*> execArgv() const {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        return args;
    }
    // The command line the started process shows in /proc/<pid>/cmdline, blank-separated.
    std::string commandLine() const {
        std::string line;
        for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
        return line;
    }
};
inline Launch launchFor(const std::string& path, const std::vector<std::string>& argv) {
    std::vector<std::string> emulator = emulatorWords();
    if (emulator.empty() || !isTargetProgram(path)) return {path, argv};
    Launch launch{emulator[0], {argv.empty() ? path : argv[0]}};
    launch.argv.insert(launch.argv.end(), emulator.begin() + 1, emulator.end());
    launch.argv.insert(launch.argv.end(), {"-0", argv.empty() ? path : argv[0], path});
    if (!argv.empty()) launch.argv.insert(launch.argv.end(), argv.begin() + 1, argv.end());
    return launch;
}

// The same for a shell command line: program as a word (quoted) with the emulator in front
// when it needs one.
inline std::string shellProgram(const std::string& path) {
    std::string words;
    if (isTargetProgram(path))
        for (const auto& w : emulatorWords()) words += "'" + w + "' ";
    return words + "'" + path + "'";
}

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs the program at path with the given argv (argv[0] need not be the path), standard
// input and extra environment entries ("NAME=value"), and waits for it.
inline RunResult runAs(const std::string& path, const std::vector<std::string>& argv,
                       const std::string& input = "", const std::vector<std::string>& env = {}) {
    char inName[] = "/tmp/run-in.XXXXXX";
    char outName[] = "/tmp/run-out.XXXXXX";
    char errName[] = "/tmp/run-err.XXXXXX";
    int inFd = ::mkstemp(inName), outFd = ::mkstemp(outName), errFd = ::mkstemp(errName);
    if (inFd < 0 || outFd < 0 || errFd < 0) throw std::runtime_error("mkstemp failed");
    if (::write(inFd, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        throw std::runtime_error("cannot write the input file");
    ::lseek(inFd, 0, SEEK_SET);

    const Launch launch = launchFor(path, argv);
    std::vector<char*> args = launch.execArgv();
    std::vector<std::string> envCopy = env;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(inFd, 0);
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        for (auto& e : envCopy) ::putenv(&e[0]);
        ::execv(launch.path.c_str(), args.data());
        std::fprintf(stderr, "cannot start %s: %s\n", path.c_str(), std::strerror(errno));
        ::_exit(127);
    }
    RunResult result;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ::close(inFd);
    ::close(outFd);
    ::close(errFd);
    result.out = readFile(outName);
    result.err = readFile(errName);
    ::unlink(inName);
    ::unlink(outName);
    ::unlink(errName);
    return result;
}

inline RunResult run(const std::vector<std::string>& argv, const std::string& input = "",
                     const std::vector<std::string>& env = {}) {
    return runAs(argv[0], argv, input, env);
}

// Runs a shell command line with /bin/sh.
inline RunResult shell(const std::string& command, const std::vector<std::string>& env = {}) {
    return run({"/bin/sh", "-c", command}, "", env);
}

}  // namespace testsupport
