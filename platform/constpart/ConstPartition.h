// Stand-in for the device's const partition: all variables in one plain file of
// name=value lines, read whole and replaced atomically (temporary file, fsync, rename),
// so a crash in the middle of a write leaves either the old or the new partition.
// Writers take turns through a lock file beside it (see WriterLock); readers need none.
//
// The file is $CONSTPART_FILE, or /var/lib/constpart/variables when that is unset. Like
// the device's partition it has a size: its name=value lines may take up to
// $CONSTPART_SIZE bytes, 1 MiB when that is unset. A write may be made to take as long
// as a device's flash takes: $CONSTPART_WRITE_MS milliseconds more. Each run of
// fw_setconst adds a line to $CONSTPART_WRITE_LOG, when that is set: how often the flash
// would have been written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace constpart {

constexpr const char* kDefaultFile = "/var/lib/constpart/variables";
constexpr const char* kFileVariable = "CONSTPART_FILE";

constexpr const char* kSizeVariable = "CONSTPART_SIZE";
constexpr std::size_t kDefaultSize = 1024 * 1024;

constexpr const char* kWriteTimeVariable = "CONSTPART_WRITE_MS";
constexpr const char* kWriteLogVariable = "CONSTPART_WRITE_LOG";

// The partition file this process works on.
std::string partitionFile();

// The bytes the partition holds; false with *error set when $CONSTPART_SIZE is not a
// number of bytes.
bool partitionSize(std::size_t* size, std::string* error);
// The milliseconds a write takes beyond its own work; false with *error set when
// $CONSTPART_WRITE_MS is not a number.
bool extraWriteTime(std::size_t* ms, std::string* error);

// Variables in the order the file holds them (new ones last); a name appears once.
class Variables {
public:
    std::vector<std::pair<std::string, std::string>> items() const;
    const std::string* find(const std::string& name) const;
    void set(const std::string& name, const std::string& value);
    void remove(const std::string& name) { m_byName.erase(name); }
    // The bytes the variables take in the partition, as name=value lines.
    std::size_t bytes() const;

private:
    struct Entry {
        std::uint64_t order;
        std::string value;
    };
    std::map<std::string, Entry> m_byName;
    std::uint64_t m_nextOrder = 0;
};

// A name the partition can hold: not empty, and no "=", blank or line break in it.
bool validName(const std::string& name);

// Reads the partition; a missing file is an empty partition. False with *error set on
// a read failure or a malformed line.
bool load(const std::string& path, Variables* vars, std::string* error);

// Serialises the writers of a partition file: an exclusive flock on "<file>.lock" beside
// it, held while the object lives. The lock file stays for good (removing it would let
// two writers lock two different files). Once the lock is held, the temporaries
// "<file>.XXXXXX" of writers killed in the middle of save() are removed: writers take
// turns, so none of them can belong to a writer still running.
class WriterLock {
public:
    WriterLock() = default;
    ~WriterLock();
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

    // Waits for the lock. False with *error set when the lock file cannot be had.
    bool acquire(const std::string& path, std::string* error);

private:
    int m_fd = -1;
};

// Replaces the partition file atomically. False with *error set when anything fails;
// the old file is then left as it was.
bool save(const std::string& path, const Variables& vars, std::string* error);

// Applies a script: a line "name value" sets (the value may be empty: "name "), a line
// "name" alone removes. All lines are checked before anything changes; false with
// *error naming the first bad line.
bool applyScript(const std::string& script, Variables* vars, std::string* error);

}  // namespace constpart
