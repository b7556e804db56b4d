// Small helpers shared by the tests that run real programs: temporary folders, whole-file
// reads and writes, and running a program with given input, capturing what it prints.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(inFd, 0);
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        for (auto& e : envCopy) ::putenv(&e[0]);
        ::execv(path.c_str(), args.data());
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
