// The files of the tree: ConstFsFile, an ordinary file held in memory and stored in the
// const partition as Base64, and ConstFsControlFile, the "/_lock" file that is never
// stored, moved or unlinked but can be written at any time.
//
// An ordinary file holds its content only as the Base64 text that the partition stores:
// a sync emits it as it is, and reads and writes decode or re-encode just the groups of
// three bytes they touch. write and truncate tell their caller, the tree, whether the
// content changed: identical bytes or a truncate to the same size is no change, and the
// tree asks for no sync.
//
// Neither class locks: every call is made with the ConstFs tree lock held. Instances are
// owned through std::shared_ptr (paths and open descriptors share them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "TextDigest.h"

// Positions and sizes of file content, in bytes: one type from the FUSE callbacks (whose
// off_t is 64 bits) down to the files. A file never holds more than INT_MAX bytes.
using FileOffset = std::int64_t;

class ConstFsFile {
public:
    enum Operation {
        Write = 0,              // write and truncate change the content
        WriteWhenReadOnly = 1,  // ... also while the tree is read-only
        Rename = 2,
        Unlink = 3,     // also when a rename replaces the path
        Serialize = 4,  // stored in the const partition
    };

    ConstFsFile();
    virtual ~ConstFsFile() = default;

    bool isOperationAllowed(Operation operation) const {
        return (m_allowedOperations & bit(operation)) != 0;
    }
    virtual FileOffset size() const;
    // The most content bytes the file may hold; at most INT_MAX.
    virtual FileOffset sizeLimit() const;
    // Copies up to len bytes from pos; 0 at or after the end.
    virtual int read(void* buf, std::size_t len, FileOffset pos);
    // Grows the content as needed (a gap reads as zero bytes); returns len and sets
    // *changed to whether the content is now another. The caller keeps pos + len within
    // sizeLimit().
    virtual int write(const void* buf, std::size_t len, FileOffset pos, bool* changed);
    // Cuts or zero-extends the content to newSize (within sizeLimit()); *changed as for
    // write.
    virtual void truncate(FileOffset newSize, bool* changed);

    // The variable value as held, without a copy: the content in Base64. Its digest is
    // computed once per content.
    const std::string& value() const { return m_value; }
    const TextDigest& valueDigest();

    // The tree's number of the last change of this file (see SyncScheduler::request).
    std::uint64_t lastChange() const { return m_lastChange; }
    void setLastChange(std::uint64_t change) { m_lastChange = change; }

    // How many of the file's names a sync stores; kept by the tree, which counts the bytes
    // of the store text as they change.
    unsigned storedNames() const { return m_storedNames; }
    void setStoredNames(unsigned names) { m_storedNames = names; }

    // A new file holding the Base64-decoded value; the caller owns it.
    static ConstFsFile* deserialize(const std::string& value);
    static ConstFsFile* deserialize(const char* value, std::size_t n);

protected:
    static unsigned bit(Operation operation) { return 1u << operation; }
    unsigned m_allowedOperations;  // one bit per Operation

private:
    // Sets the content size to newSize and re-encodes the groups that hold the bytes
    // [from, to): bytes in [pos, pos + len) come from src, the others keep their old
    // value before the old size and are zero after it.
    void rewrite(std::size_t from, std::size_t to, std::size_t newSize, const unsigned char* src,
                 std::size_t pos, std::size_t len);
    // Decodes the n bytes of content at pos (all within the content) into out.
    void decode(unsigned char* out, std::size_t pos, std::size_t n) const;
    // Whether the len bytes at pos (all within the content) equal src.
    bool holds(const unsigned char* src, std::size_t pos, std::size_t len) const;

    std::uint64_t m_lastChange = 0;
    unsigned m_storedNames = 0;
    std::string m_value;     // Base64 of the content, with "=" padding
    std::size_t m_size = 0;  // content bytes
    TextDigest m_digest;
    bool m_digestValid = false;
};

class ConstFsControlFile : public ConstFsFile {
public:
    ConstFsControlFile();

    // "1\n" and a little room: the lock needs no more, and every byte is held as it is.
    static constexpr FileOffset kMaxSize = 16;

    FileOffset size() const override;
    FileOffset sizeLimit() const override { return kMaxSize; }
    int read(void* buf, std::size_t len, FileOffset pos) override;
    int write(const void* buf, std::size_t len, FileOffset pos, bool* changed) override;
    void truncate(FileOffset newSize, bool* changed) override;

    // A new control file holding text as it is; the caller owns it.
    static ConstFsControlFile* deserialize(const std::string& text);

private:
    std::string m_raw;  // the content as it is, without Base64
};
