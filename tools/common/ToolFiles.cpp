#include "ToolFiles.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "ToolMain.h"

namespace toolcli {

namespace {

std::string reason(int error) { return error == EISDIR ? "it is a folder" : std::strerror(error); }

// Closes the descriptor when it is not a standard one.
struct Descriptor {
    int fd;
    bool own;
    ~Descriptor() {
        if (own && fd >= 0) ::close(fd);
    }
};

// Appends to data, growing its buffer by hand so that the old one is wiped, not just
// freed: what is read may be a secret.
void append(Bytes& data, const uint8_t* bytes, std::size_t size) {
    if (data.capacity() - data.size() < size) {
        Bytes bigger;
        bigger.reserve(std::max(2 * data.capacity(), data.size() + size));
        bigger.assign(data.begin(), data.end());
        wipe(data);
        data.swap(bigger);
    }
    data.insert(data.end(), bytes, bytes + size);
}

Failure writeFailure(const std::string& name, int error) {
    return Failure{"cannot write " + name + ": " + reason(error)};
}

// Writes every byte; false with errno set (EIO for a write that took nothing) otherwise.
bool writeAll(int fd, const uint8_t* p, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

void writeDevice(const std::string& path, const std::string& name, const uint8_t* bytes,
                 std::size_t size) {
    Descriptor out{::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC), true};
    if (out.fd < 0) throw writeFailure(name, errno);
    struct stat st {};
    if (::fstat(out.fd, &st) != 0 || !S_ISCHR(st.st_mode))
        throw Failure{"cannot write " + name + ": it changed while being opened"};
    if (!writeAll(out.fd, bytes, size)) throw writeFailure(name, errno);
    out.own = false;
    if (::close(out.fd) != 0) throw writeFailure(name, errno);
}

// Six letters or digits for a temporary name. Random, so that nobody can take the names
// beforehand; the clock and the attempt stand in should the kernel not give randomness.
std::string randomSuffix(int attempt) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    uint8_t random[6];
    if (::getrandom(random, sizeof random, GRND_NONBLOCK) != ssize_t(sizeof random)) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        uint64_t x =
            uint64_t(now.tv_nsec) ^ (uint64_t(::getpid()) << 30) ^ (uint64_t(attempt) << 50);
        for (uint8_t& r : random) {
            x = x * 6364136223846793005u + 1442695040888963407u;
            r = uint8_t(x >> 56);
        }
    }
    std::string suffix;
    for (const uint8_t r : random) suffix += letters[r % (sizeof letters - 1)];
    return suffix;
}

// A temporary file of ours: closed, and removed unless it was renamed into place.
struct Temporary {
    int fd = -1;
    std::string path;
    ~Temporary() {
        if (fd >= 0) ::close(fd);
        if (!path.empty()) ::unlink(path.c_str());
    }
};

}  // namespace

void wipe(Bytes& secret) {
    secret.resize(secret.capacity());  // within the buffer: no new one
    OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

std::string inputName(const std::string& path) { return path == "-" ? "standard input" : path; }
std::string outputName(const std::string& path) { return path == "-" ? "standard output" : path; }

Bytes readInput(const std::string& path, std::size_t limit) {
    const std::string name = inputName(path);
    Descriptor in{path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC),
                  path != "-"};
    if (in.fd < 0) throw Failure{"cannot read " + name + ": " + reason(errno)};
    struct stat st {};
    if (::fstat(in.fd, &st) == 0 && S_ISDIR(st.st_mode))
        throw Failure{"cannot read " + name + ": " + reason(EISDIR)};
    Bytes data;
    uint8_t chunk[65536];
    const struct WipeChunk {
        uint8_t* bytes;
        ~WipeChunk() { OPENSSL_cleanse(bytes, sizeof chunk); }
    } wipeChunk{chunk};
    try {
        for (;;) {
            const ssize_t n = ::read(in.fd, chunk, sizeof chunk);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                throw Failure{"cannot read " + name + ": " + reason(errno)};
            }
            if (std::size_t(n) > limit - data.size())
                throw Failure{"cannot read " + name + ": it is larger than " +
                              std::to_string(limit) + " bytes"};
            append(data, chunk, std::size_t(n));
        }
    } catch (const std::bad_alloc&) {
        wipe(data);
        throw Failure{"cannot read " + name + ": out of memory"};
    } catch (...) {
        wipe(data);
        throw;
    }
    return data;
}

void writeOutput(const std::string& path, const void* data, std::size_t size, Secrecy secrecy) {
    const std::string name = outputName(path);
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (path == "-") {
        std::fflush(stdout);  // what the tool printed before goes first
        if (!writeAll(STDOUT_FILENO, bytes, size)) throw writeFailure(name, errno);
        return;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) throw writeFailure(name, EISDIR);
        // A device is a stream, not a file to replace: renaming over /dev/null would
        // break it for everyone. Sockets and pipes may have readers nobody asked for.
        if (!S_ISCHR(st.st_mode))
            throw Failure{"cannot write " + name + ": it is not a regular file"};
        writeDevice(path, name, bytes, size);
        return;
    }
    // A link is neither written through (it may lead to any file, planted by anyone who
    // can write the folder) nor replaced (it may be the system's own, such as /dev/stdout).
    if (S_ISLNK(st.st_mode))
        throw Failure{"cannot write " + name + ": it is a symbolic link, which is not followed"};

    // Beside the target, so that the rename stays within one file system.
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = path.substr(folder.size(), 200);  // room for the suffix in NAME_MAX
    Temporary temp;
    for (int attempt = 0;; ++attempt) {
        const std::string candidate = folder + "." + base + "." + randomSuffix(attempt);
        temp.fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                         secrecy == Secrecy::Secret ? 0600 : 0644);
        if (temp.fd >= 0) {
            temp.path = candidate;
            break;
        }
        if (errno != EEXIST || attempt == 99) throw writeFailure(name, errno);
    }
    // A umask may take the owner's own bits; a secret's mode is 0600 whatever it is.
    if (secrecy == Secrecy::Secret && ::fchmod(temp.fd, 0600) != 0) throw writeFailure(name, errno);
    if (!writeAll(temp.fd, bytes, size) || ::fsync(temp.fd) != 0) throw writeFailure(name, errno);
    const int fd = temp.fd;
    temp.fd = -1;
    if (::close(fd) != 0) throw writeFailure(name, errno);
    // Should a link appear at the target meanwhile, rename replaces it: nothing is written
    // through it.
    if (::rename(temp.path.c_str(), path.c_str()) != 0) throw writeFailure(name, errno);
    temp.path.clear();
    // The new name lasts through a power cut once the folder is synced too; the file is in
    // place already, so a folder that cannot be synced is no failure.
    const int dir =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace toolcli
