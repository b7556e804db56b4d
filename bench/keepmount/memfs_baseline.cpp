// memfs_baseline: the yardstick of the keepmount benchmark. The smallest FUSE file system
// that does keepmount's durable work, so that what the benchmark shows beyond it is
// keepmount's own cost:
//   - at start it loads the TEE_ variables that /sbin/fw_printconst prints;
//   - it keeps each file's content with its Base64 value, re-encoded on each write;
//   - on each flush with a change pending it writes the whole store text (a store line
//     per folder, then per file) through "/sbin/fw_setconst -s -", started with
//     posix_spawn and reading the text from an anonymous file, and returns when the
//     writer has ended.
// Not a product: flat maps under one mutex, no lock file, no removal lines, no rename,
// no hard links, nothing checked.
//
//   memfs_baseline MOUNTPOINT [libfuse options]
#define FUSE_USE_VERSION 31

#include <fcntl.h>
#include <fuse.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

extern char** environ;

namespace {

// The standard Base64 alphabet; a character's index here is its 6-bit value, and both encode and
// decode rely on that.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Turns bytes into padded Base64, three bytes to four characters, so the output length is always a
// multiple of four; the reserve is (n + 2) / 3 * 4, e.g. 136 characters for 100 bytes.
std::string encode(const std::string& in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Whole triples: "Man" (77, 97, 110) splits into the 6-bit groups 19, 22, 5, 46, giving
    // "TWFu".
    for (; i + 3 <= in.size(); i += 3) {
        const unsigned b0 = static_cast<unsigned char>(in[i]),
                       b1 = static_cast<unsigned char>(in[i + 1]),
                       b2 = static_cast<unsigned char>(in[i + 2]);
        out += kAlphabet[b0 >> 2];
        out += kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        out += kAlphabet[((b1 & 15) << 2) | (b2 >> 6)];
        out += kAlphabet[b2 & 63];
    }
    // With one or two bytes left, missing bits count as zero and '=' pads the quartet, e.g. "Ma"
    // gives 19, 22, 4 and "TWE=", a lone "M" gives "TQ==".
    if (i < in.size()) {
        const unsigned b0 = static_cast<unsigned char>(in[i]);
        const unsigned b1 = i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) : 0;
        out += kAlphabet[b0 >> 2];
        out += kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        out += i + 1 < in.size() ? kAlphabet[(b1 & 15) << 2] : '=';
        out += '=';
    }
    return out;
}

// Shifts each character's 6 bits into an accumulator and emits a byte whenever 8 or more are
// waiting. It stops at the first character outside the alphabet, so '=' padding ends the loop and
// fewer than 8 leftover bits are dropped.
std::string decode(const std::string& in) {  // well-formed values only
    std::string out;
    unsigned bits = 0, count = 0;
    for (char c : in) {
        const char* at = std::strchr(kAlphabet, c);
        // strchr also finds the alphabet's own terminator, so a '\0' must be caught here or it
        // would be read as value 64.
        if (c == '\0' || !at) break;
        bits = (bits << 6) | static_cast<unsigned>(at - kAlphabet);
        // For "TWE=": T and W give 12 bits and emit 77 ('M') with 4 left, E brings 10 and emits 97
        // ('a') with 2 left, and '=' stops. Only low bits are ever used, so the unsigned
        // accumulator wrapping on long input leaves the output unchanged.
        if ((count += 6) >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

// Content kept beside its Base64 form, so a store only concatenates values instead of encoding
// every file on each flush.
struct File {
    std::string content;
    std::string value;  // Base64 of content
};

// Every FUSE callback holds this for its whole body, and store runs under it from flush.
std::mutex g_mutex;
std::map<std::string, File> g_files;
std::set<std::string> g_dirs{"/"};
// Set by write and truncate, and cleared only after a successful store, so a failed store is tried
// again on the next flush.
bool g_pending = false;
std::string g_text;

// Only lines that begin "TEE_" and contain '=' count. The key is the text between the prefix and
// the first '=', and a value of "." marks a folder. If the printer cannot start, the maps keep
// only the root.
void load() {
    FILE* reader = ::popen("/sbin/fw_printconst", "r");
    if (!reader) return;
    char* line = nullptr;
    std::size_t capacity = 0;
    ssize_t n;
    while ((n = ::getline(&line, &capacity, reader)) > 0) {
        std::string record(line, static_cast<std::size_t>(n));
        if (!record.empty() && record.back() == '\n') record.pop_back();
        const std::size_t eq = record.find('=');
        if (record.compare(0, 4, "TEE_") != 0 || eq == std::string::npos) continue;
        const std::string key = record.substr(4, eq - 4), value = record.substr(eq + 1);
        if (value == ".") {
            g_dirs.insert(key);
        } else {
            File& f = g_files[key];
            f.content = decode(value);
            // Decoding and encoding again keeps the canonical padded form, which store writes out
            // unchanged.
            f.value = encode(f.content);
        }
    }
    std::free(line);
    ::pclose(reader);
}

// Writes the whole store text through the partition writer; called with the mutex held.
int store() {
    // Folders come first and then files, each in sorted set or map order: "TEE_/d ." for a folder,
    // "TEE_/d/f " plus the Base64 value for a file.
    g_text.clear();
    for (const std::string& d : g_dirs) g_text.append("TEE_").append(d).append(" .\n");
    for (const auto& f : g_files)
        g_text.append("TEE_").append(f.first).append(" ").append(f.second.value).append("\n");
    const int fd = ::memfd_create("memfs-store-text", MFD_CLOEXEC);
    if (fd < 0 ||
        ::write(fd, g_text.data(), g_text.size()) != static_cast<ssize_t>(g_text.size()) ||
        ::lseek(fd, 0, SEEK_SET) != 0) {
        if (fd >= 0) ::close(fd);
        return -EIO;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fd, 0);
    char* const argv[] = {const_cast<char*>("/sbin/fw_setconst"), const_cast<char*>("-s"),
                          const_cast<char*>("-"), nullptr};
    pid_t pid;
    const int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    if (error != 0) return -EIO;
    int status = 0;
    // Retries the wait when a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A writer that is killed or exits non-zero leaves g_pending set and returns EIO to the close
    // or fsync.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -EIO;
    g_pending = false;
    return 0;
}

int memfs_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::memset(st, 0, sizeof *st);
    if (g_dirs.count(path)) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    auto it = g_files.find(path);
    if (it == g_files.end()) return -ENOENT;
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(it->second.content.size());
    return 0;
}

// emplace keeps an existing file's content; a new empty file sets nothing pending, so it reaches
// the store only with some later change.
int memfs_create(const char* path, mode_t, struct fuse_file_info*) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_files.emplace(path, File());
    return 0;
}

int memfs_open(const char* path, struct fuse_file_info*) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_files.count(path) ? 0 : -ENOENT;
}

int memfs_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info*) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_files.find(path);
    if (it == g_files.end()) return -ENOENT;
    const std::string& s = it->second.content;
    if (static_cast<size_t>(offset) >= s.size()) return 0;
    size_t n = std::min(size, s.size() - static_cast<size_t>(offset));
    std::memcpy(buf, s.data() + offset, n);
    return static_cast<int>(n);
}

int memfs_write(const char* path, const char* buf, size_t size, off_t offset,
                struct fuse_file_info*) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_files.find(path);
    if (it == g_files.end()) return -ENOENT;
    std::string& s = it->second.content;
    // Writing past the end grows the content, filling any gap with zero bytes, e.g. 100 bytes at
    // offset 0 of an empty file give size 100.
    if (s.size() < offset + size) s.resize(offset + size);
    std::memcpy(&s[static_cast<size_t>(offset)], buf, size);
    // The whole file is re-encoded on each write, so the cost grows with the file's size, not the
    // write's.
    it->second.value = encode(s);
    g_pending = true;
    return static_cast<int>(size);
}

int memfs_truncate(const char* path, off_t size, struct fuse_file_info*) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_files.find(path);
    if (it == g_files.end()) return -ENOENT;
    it->second.content.resize(static_cast<size_t>(size));
    it->second.value = encode(it->second.content);
    g_pending = true;
    return 0;
}

int memfs_flush(const char*, struct fuse_file_info*) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // FUSE calls this on each close; with nothing pending it returns at once, so only closes after
    // a change spawn the writer.
    return g_pending ? store() : 0;
}

int memfs_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t,
                  struct fuse_file_info*, enum fuse_readdir_flags) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Lists files directly under the folder: the prefix must match and no '/' may follow it, so
    // "/a/b" shows under "/a" but "/a/b/c" does not.
    if (!g_dirs.count(path)) return -ENOENT;
    filler(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    filler(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    std::string prefix = std::string(path) == "/" ? "/" : std::string(path) + "/";
    for (const auto& f : g_files)
        if (f.first.compare(0, prefix.size(), prefix) == 0 &&
            f.first.find('/', prefix.size()) == std::string::npos)
            filler(buf, f.first.c_str() + prefix.size(), nullptr, 0,
                   static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    // Loads before libfuse serves, so the first request already sees the stored entries.
    load();
    struct fuse_operations ops;
    std::memset(&ops, 0, sizeof ops);
    ops.getattr = memfs_getattr;
    ops.create = memfs_create;
    ops.open = memfs_open;
    ops.read = memfs_read;
    ops.write = memfs_write;
    ops.truncate = memfs_truncate;
    ops.flush = memfs_flush;
    // A lambda without captures converts to the function pointer libfuse expects; the datasync
    // flag is ignored and the store runs just as on flush.
    ops.fsync = [](const char* path, int, struct fuse_file_info* fi) {
        return memfs_flush(path, fi);
    };
    ops.readdir = memfs_readdir;
    return fuse_main_real(argc, argv, &ops, sizeof ops, nullptr);
}
