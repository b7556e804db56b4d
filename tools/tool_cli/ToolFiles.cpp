/*
 * Reads and writes whole files for the TA tools, with "-" meaning standard input or output. Every
 * failure is thrown as a Failure built from the name given by inputName or outputName and the
 * system's reason. Read data grows through append(), which wipes each outgrown buffer. readInput()
 * also wipes the partial buffer and its stack chunk on every exit. wipe() clears the whole
 * capacity, not just the used size. Descriptor closes only the descriptors this code opened
 * itself.
 */
#include "ToolFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "ToolMain.h"

namespace toolcli {

namespace {

std::string reason(int error)
{
    return error == EISDIR ? "it is a folder" : std::strerror(error);
}

// Closes the descriptor when it is not a standard one.
struct Descriptor {
    int fd;
    // False for standard input or output, so those stay open after use.
    bool own;
    ~Descriptor()
    {
        if (own && fd >= 0) ::close(fd);
    }
};

// Appends to data, growing its buffer by hand so that the old one is wiped, not just
// freed: what is read may be a secret.
void append(Bytes &data, const uint8_t *bytes, std::size_t size)
{
    // Grows only when the spare room is too small, so the insert below never reallocates. Example:
    // capacity 65536 holding 65536 bytes, adding 1000, reserves max(131072, 66536) = 131072.
    if (data.capacity() - data.size() < size) {
        Bytes bigger;
        bigger.reserve(std::max(2 * data.capacity(), data.size() + size));
        bigger.assign(data.begin(), data.end());
        // The old buffer is wiped before the swap; after it, `bigger` owns that wiped storage and
        // frees it at scope end.
        wipe(data);
        data.swap(bigger);
    }
    data.insert(data.end(), bytes, bytes + size);
}

} // namespace

void wipe(Bytes &secret)
{
    // Resizing to the capacity stays within the allocation, so the cleanse also reaches bytes left
    // past size() by earlier contents; clear() then keeps the capacity.
    secret.resize(secret.capacity()); // within the buffer: no new one
    OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

std::string inputName(const std::string &path) { return path == "-" ? "standard input" : path; }
std::string outputName(const std::string &path) { return path == "-" ? "standard output" : path; }

Bytes readInput(const std::string &path, std::size_t limit)
{
    const std::string name = inputName(path);
    Descriptor in{path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC), path != "-"};
    if (in.fd < 0) throw Failure{"cannot read " + name + ": " + reason(errno)};
    struct stat st {};
    // A folder gets the "it is a folder" message up front. If fstat itself fails, the read loop
    // reports whatever error follows.
    if (::fstat(in.fd, &st) == 0 && S_ISDIR(st.st_mode))
        throw Failure{"cannot read " + name + ": " + reason(EISDIR)};
    Bytes data;
    uint8_t chunk[65536];
    // Cleanses the 64 KiB stack buffer when the function returns or throws.
    const struct WipeChunk {
        uint8_t *bytes;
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
            // Compared against limit - data.size(), so the default maximum limit cannot overflow.
            // Example: limit 100, 90 bytes held, 20 read: 20 > 10, so it fails.
            if (std::size_t(n) > limit - data.size())
                throw Failure{"cannot read " + name + ": it is larger than " +
                              std::to_string(limit) + " bytes"};
            append(data, chunk, std::size_t(n));
        }
    } catch (const std::bad_alloc &) {
        wipe(data);
        throw Failure{"cannot read " + name + ": out of memory"};
    } catch (...) {
        wipe(data);
        throw;
    }
    return data;
}

void writeOutput(const std::string &path, const void *data, std::size_t size)
{
    const std::string name = outputName(path);
    // Output already buffered by stdio must reach descriptor 1 before the raw writes below.
    if (path == "-") std::fflush(stdout);  // what the tool printed before goes first
    Descriptor out{path == "-" ? STDOUT_FILENO
                               : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644),
                   path != "-"};
    if (out.fd < 0) throw Failure{"cannot write " + name + ": " + reason(errno)};
    const auto *p = static_cast<const uint8_t *>(data);
    while (size > 0) {
        const ssize_t n = ::write(out.fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes is reported as EIO so the loop cannot spin forever.
        if (n <= 0) throw Failure{"cannot write " + name + ": " + reason(n < 0 ? errno : EIO)};
        p += n;
        size -= std::size_t(n);
    }
    // The result of close is checked for files this code opened, since a write error may show up
    // only there. own is cleared first so the Descriptor destructor does not close the descriptor
    // again.
    if (out.own) {
        out.own = false;
        if (::close(out.fd) != 0) throw Failure{"cannot write " + name + ": " + reason(errno)};
    }
}

} // namespace toolcli
