// memfs_baseline: the smallest useful in-memory FUSE file system (flat files and folders
// in maps under one mutex, libfuse3 high-level interface), as the yardstick that the
// keepmount benchmark compares against. Not a product; no persistence, no lock.
//
//   memfs_baseline MOUNTPOINT [libfuse options]
#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace {

std::mutex g_mutex;
// Maps each full FUSE path to its content; nothing is written anywhere, so all content is lost at
// unmount.
std::map<std::string, std::string> g_files;
// Only the root exists as a folder, because nothing adds another.
std::set<std::string> g_dirs{"/"};

// Folders are checked before files; a file reports only its mode, link count and size, and the
// other fields stay zero.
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
    st->st_size = static_cast<off_t>(it->second.size());
    return 0;
}

int memfs_create(const char* path, mode_t, struct fuse_file_info*) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // emplace leaves an existing file's content untouched.
    g_files.emplace(path, std::string());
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
    // Reading at or past the end returns 0, end of file; otherwise at most the remaining bytes are
    // copied, e.g. 100 for a 4096-byte read of a 100-byte file.
    if (static_cast<size_t>(offset) >= it->second.size()) return 0;
    size_t n = std::min(size, it->second.size() - static_cast<size_t>(offset));
    std::memcpy(buf, it->second.data() + offset, n);
    return static_cast<int>(n);
}

int memfs_write(const char* path, const char* buf, size_t size, off_t offset,
                struct fuse_file_info*) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_files.find(path);
    if (it == g_files.end()) return -ENOENT;
    std::string& s = it->second;
    // A write past the end first grows the string, filling any gap with zero bytes, then copies
    // the buffer in place.
    if (s.size() < offset + size) s.resize(offset + size);
    std::memcpy(&s[static_cast<size_t>(offset)], buf, size);
    return static_cast<int>(size);
}

int memfs_truncate(const char* path, off_t size, struct fuse_file_info*) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_files.find(path);
    if (it == g_files.end()) return -ENOENT;
    // Shrinks the content, or extends it with zero bytes.
    it->second.resize(static_cast<size_t>(size));
    return 0;
}

int memfs_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t,
                  struct fuse_file_info*, enum fuse_readdir_flags) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Lists files directly under the folder: the path must start with the folder's prefix and
    // contain no '/' after it.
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
    struct fuse_operations ops;
    // Operations not assigned below, flush and fsync among them, stay zeroed.
    std::memset(&ops, 0, sizeof ops);
    ops.getattr = memfs_getattr;
    ops.create = memfs_create;
    ops.open = memfs_open;
    ops.read = memfs_read;
    ops.write = memfs_write;
    ops.truncate = memfs_truncate;
    ops.readdir = memfs_readdir;
    return fuse_main_real(argc, argv, &ops, sizeof ops, nullptr);
}
