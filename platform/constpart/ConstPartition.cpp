/*
 * Implements the file-backed partition. load() parses name=value lines into Variables,
 * applyScript() edits them, and save() writes them back through a temporary that is renamed over
 * the file. Variables keeps each name once in a map with the sequence number of its first set(),
 * so items(), and with it save(), keeps the file's order. WriterLock serialises writers and, once
 * held, clears temporaries left by killed writers.
 */
#include "ConstPartition.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace constpart {

std::string partitionFile() {
    // An empty $CONSTPART_FILE counts as unset.
    const char* fromEnv = std::getenv(kFileVariable);
    return (fromEnv && *fromEnv) ? fromEnv : kDefaultFile;
}

namespace {

// A number from the environment variable name, or fallback when it is unset or empty.
bool numberFromEnvironment(const char* name, std::size_t fallback, const char* what,
                           std::size_t* number, std::string* error) {
    const char* fromEnv = std::getenv(name);
    if (!fromEnv || !*fromEnv) {
        *number = fallback;
        return true;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(fromEnv, &end, 10);
    // strtoull alone would accept leading blanks and a sign ("-1" wraps to a huge value), so the
    // first character must be a digit. "12ms" fails at *end, and a value out of range sets errno.
    if (errno != 0 || *end != '\0' || !std::isdigit(static_cast<unsigned char>(*fromEnv))) {
        *error = std::string(name) + " is not a number of " + what + ": " + fromEnv;
        return false;
    }
    *number = static_cast<std::size_t>(value);
    return true;
}

}  // namespace

bool partitionSize(std::size_t* size, std::string* error) {
    return numberFromEnvironment(kSizeVariable, kDefaultSize, "bytes", size, error);
}

bool extraWriteTime(std::size_t* ms, std::string* error) {
    return numberFromEnvironment(kWriteTimeVariable, 0, "milliseconds", ms, error);
}

std::size_t Variables::bytes() const {
    std::size_t total = 0;
    // Each variable is one line of name, "=", value and "\n": name "ab" with value "xyz" takes
    // 2+1+3+1 = 7 bytes.
    for (const auto& item : m_byName) total += item.first.size() + 1 + item.second.value.size() + 1;
    return total;
}

std::vector<std::pair<std::string, std::string>> Variables::items() const {
    // The map sorts by name; sorting pointers by the order numbers set() gave brings back the
    // order in which names first appeared.
    std::vector<std::pair<std::uint64_t, const std::pair<const std::string, Entry>*>> ordered;
    ordered.reserve(m_byName.size());
    for (const auto& item : m_byName) ordered.emplace_back(item.second.order, &item);
    // Order numbers are unique because m_nextOrder only grows, so no two entries tie.
    std::sort(ordered.begin(), ordered.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(ordered.size());
    for (const auto& o : ordered) out.emplace_back(o.second->first, o.second->second.value);
    return out;
}

const std::string* Variables::find(const std::string& name) const {
    auto it = m_byName.find(name);
    return it == m_byName.end() ? nullptr : &it->second.value;
}

void Variables::set(const std::string& name, const std::string& value) {
    auto it = m_byName.find(name);
    // An existing name keeps its place and only its value changes; a new name goes last.
    if (it != m_byName.end())
        it->second.value = value;
    else
        m_byName.emplace(name, Entry{m_nextOrder++, value});
}

bool validName(const std::string& name) {
    return !name.empty() && name.find_first_of("= \t\r\n") == std::string::npos;
}

namespace {

std::string sysError(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// Splits text into lines; a last line without "\n" counts, an empty tail does not.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Looping only while start is inside text means "a\nb\n" yields two lines and no empty third.
    // "a\n\nb" keeps its empty middle line, which load() then rejects for having no "=".
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool writeAll(int fd, const std::string& data) {
    const char* p = data.data();
    std::size_t left = data.size();
    // write() may take only part of the data, so the loop continues with the rest; EINTR retries
    // without advancing.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string directoryOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    // With no slash the file is in the working folder; for "/x" the folder is the root, whose name
    // must stay "/".
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A name save() gives its temporary: the partition file's name, ".", and the six letters
// or digits mkstemp puts in place of "XXXXXX".
bool isTemporaryOf(const std::string& base, const char* name) {
    // For base "variables", "variables.a1B2c3" matches; "variables.lock" (four letters after the
    // dot) and "variables.tmp" do not, so the lock file is never removed here.
    if (std::strncmp(name, base.c_str(), base.size()) != 0 || name[base.size()] != '.')
        return false;
    const char* suffix = name + base.size() + 1;
    if (std::strlen(suffix) != 6) return false;
    return std::all_of(suffix, suffix + 6,
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Best effort: a temporary that cannot be removed now is tried again by the next writer.
void removeTemporaries(const std::string& path) {
    const std::string base = path.substr(path.rfind('/') + 1);  // npos + 1 is 0
    if (base.empty()) return;  // names a folder; load() reports that
    DIR* dir = ::opendir(directoryOf(path).c_str());
    if (!dir) return;
    while (dirent* entry = ::readdir(dir)) {
        struct stat st;
        // Only regular files are unlinked, checked without following links, so a link or folder
        // with a matching name is left alone.
        if (isTemporaryOf(base, entry->d_name) &&
            ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
            ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

}  // namespace

WriterLock::~WriterLock() {
    if (m_fd >= 0) ::close(m_fd);  // releases the lock
}

bool WriterLock::acquire(const std::string& path, std::string* error) {
    const std::string lockPath = path + ".lock";
    // O_CLOEXEC keeps a program started from this process from inheriting the descriptor, and with
    // it the lock.
    m_fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        *error = sysError("cannot create a lock file beside", path);
        return false;
    }
    int rc;
    // A signal can interrupt the wait for the lock; retrying keeps waiting instead of failing.
    while ((rc = ::flock(m_fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    // On failure m_fd stays open; the destructor closes it.
    if (rc != 0) {
        *error = sysError("cannot lock", lockPath);
        return false;
    }
    removeTemporaries(path);
    return true;
}

bool load(const std::string& path, Variables* vars, std::string* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // vars is left as it was.
        if (errno == ENOENT) return true;  // a partition never written is empty
        *error = sysError("cannot open", path);
        return false;
    }
    std::string text;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = sysError("cannot read", path);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    int number = 0;
    // Lines are added to whatever vars already holds; a name seen twice keeps its first place and
    // its last value.
    for (const std::string& line : lines(text)) {
        ++number;
        // The first "=" splits the line, so "a=b=c" sets a to "b=c"; "=x" has an empty name and
        // fails validName.
        std::size_t eq = line.find('=');
        std::string name = line.substr(0, eq);
        if (eq == std::string::npos || !validName(name)) {
            *error = path + ":" + std::to_string(number) + ": not a name=value line";
            return false;
        }
        vars->set(name, line.substr(eq + 1));
    }
    return true;
}

bool save(const std::string& path, const Variables& vars, std::string* error) {
    std::string text;
    // The text follows items(), so the file keeps first-appearance order and its size matches what
    // bytes() reports.
    for (const auto& item : vars.items()) text += item.first + "=" + item.second + "\n";

    // The temporary sits beside the file so that rename() stays within one file system, where it
    // replaces the file atomically.
    std::string tmp = path + ".XXXXXX";
    std::vector<char> tmpName(tmp.begin(), tmp.end());
    tmpName.push_back('\0');
    int fd = ::mkstemp(tmpName.data());
    if (fd < 0) {
        *error = sysError("cannot create a temporary file beside", path);
        return false;
    }
    // fsync comes before rename, so a crash cannot leave the partition's name pointing at data not
    // yet on disk.
    bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
    if (!ok) *error = sysError("cannot write", tmpName.data());
    // close() can report a late write error; only the first error found is kept in *error.
    if (::close(fd) != 0 && ok) {
        ok = false;
        *error = sysError("cannot write", tmpName.data());
    }
    if (ok && ::rename(tmpName.data(), path.c_str()) != 0) {
        ok = false;
        *error = sysError("cannot replace", path);
    }
    // On any failure rename() has not replaced the file, so removing the temporary leaves the old
    // partition as it was.
    if (!ok) {
        ::unlink(tmpName.data());
        return false;
    }
    // Make the rename itself durable.
    int dirFd = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY);
    // Syncing the folder is best effort: its failure does not fail the save, since the new file is
    // already in place.
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

bool applyScript(const std::string& script, Variables* vars, std::string* error) {
    // steps points into values; values is sized before the loop and never grows, so those pointers
    // stay valid.
    std::vector<std::pair<std::string, const std::string*>> steps;  // value null: remove
    std::vector<std::string> all = lines(script);
    std::vector<std::string> values(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        const std::string& line = all[i];
        // Only the first space splits: "a b c" sets a to "b c", "a " sets it to "", and " a" has
        // an empty name and fails.
        std::size_t space = line.find(' ');
        std::string name = line.substr(0, space);
        std::string where = "script line " + std::to_string(i + 1) + ": ";
        if (name.empty()) {
            *error = where + "no variable name";
            return false;
        }
        if (!validName(name)) {
            *error = where + "bad variable name \"" + name + "\"";
            return false;
        }
        if (space == std::string::npos) {
            steps.emplace_back(name, nullptr);
        } else {
            values[i] = line.substr(space + 1);
            steps.emplace_back(name, &values[i]);
        }
    }
    // This runs only once every line has passed, so a bad line leaves vars unchanged. Steps run in
    // order: "a 1" followed by "a" ends with a removed.
    for (const auto& step : steps) {
        if (step.second)
            vars->set(step.first, *step.second);
        else
            vars->remove(step.first);
    }
    return true;
}

}  // namespace constpart
