// Stand-in for the device's const partition: all variables in one plain file of
// name=value lines, read whole and replaced atomically (temporary file, fsync, rename),
// so a crash in the middle of a write leaves either the old or the new partition.
//
// The file is $CONSTPART_FILE, or /var/lib/constpart/variables when that is unset.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace constpart {

constexpr const char* kDefaultFile = "/var/lib/constpart/variables";
constexpr const char* kFileVariable = "CONSTPART_FILE";

// The partition file this process works on.
std::string partitionFile();

// Variables in the order the file holds them (new ones last); a name appears once.
class Variables {
public:
    std::vector<std::pair<std::string, std::string>> items() const;
    const std::string* find(const std::string& name) const;
    void set(const std::string& name, const std::string& value);
    void remove(const std::string& name) { m_byName.erase(name); }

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

// Replaces the partition file atomically. False with *error set when anything fails;
// the old file is then left as it was.
bool save(const std::string& path, const Variables& vars, std::string* error);

// Applies a script: a line "name value" sets (the value may be empty: "name "), a line
// "name" alone removes. All lines are checked before anything changes; false with
// *error naming the first bad line.
bool applyScript(const std::string& script, Variables* vars, std::string* error);

}  // namespace constpart
