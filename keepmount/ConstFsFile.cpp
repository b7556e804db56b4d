/*
 * Ordinary files keep their content only as padded Base64 text and cache its digest; the lock
 * control file keeps its bytes as they are. Reads decode only the three-byte groups they touch.
 * Writes first compare against the held content, so identical bytes report no change; otherwise
 * rewrite re-encodes just the affected groups, resizes the text and clears the digest. deserialize
 * decodes a stored value and encodes it again, so the held text always has the form encoding
 * gives.
 */
#include "ConstFsFile.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "Base64.h"

namespace {

// Groups of Base64, rounding up: 4 content bytes take 2 groups, 8 characters.
std::size_t groupsOf(std::size_t bytes) { return (bytes + 2) / 3; }

}  // namespace

// An ordinary file may be written, renamed, unlinked and stored, but not written while the tree is
// read-only.
ConstFsFile::ConstFsFile()
    : m_allowedOperations(bit(Write) | bit(Rename) | bit(Unlink) | bit(Serialize)) {}

FileOffset ConstFsFile::size() const { return static_cast<FileOffset>(m_size); }

FileOffset ConstFsFile::sizeLimit() const { return INT_MAX; }

int ConstFsFile::read(void* buf, std::size_t len, FileOffset pos) {
    // A position at or after the end reads nothing; n is clipped to the bytes that remain.
    if (pos < 0 || static_cast<std::uint64_t>(pos) >= m_size) return 0;
    const std::size_t start = static_cast<std::size_t>(pos);
    const std::size_t n = std::min(len, m_size - start);
    decode(static_cast<unsigned char*>(buf), start, n);
    return static_cast<int>(n);
}

// Whole aligned groups decode straight into out; a partial one goes through a scratch group. For
// pos 4, n 4: bytes 4-5 come from group 1 at offset 1, then bytes 6-7 from group 2, since fewer
// than three remain.
void ConstFsFile::decode(unsigned char* out, std::size_t pos, std::size_t n) const {
    std::size_t done = 0;
    while (done < n) {
        const std::size_t at = pos + done;
        const std::size_t offset = at % 3;
        const char* group = m_value.data() + at / 3 * 4;
        if (offset == 0 && n - done >= 3) {
            Base64::decodeGroup(group, out + done);
            done += 3;
            continue;
        }
        unsigned char bytes[3];
        Base64::decodeGroup(group, bytes);
        const std::size_t take = std::min<std::size_t>(3 - offset, n - done);
        std::memcpy(out + done, bytes + offset, take);
        done += take;
    }
}

bool ConstFsFile::holds(const unsigned char* src, std::size_t pos, std::size_t len) const {
    // 192 bytes, 64 whole groups, so a long comparison needs no allocation.
    unsigned char chunk[3 * 64];
    for (std::size_t done = 0; done < len;) {
        const std::size_t n = std::min(sizeof chunk, len - done);
        decode(chunk, pos + done, n);
        if (std::memcmp(src + done, chunk, n) != 0) return false;
        done += n;
    }
    return true;
}

void ConstFsFile::rewrite(std::size_t from, std::size_t to, std::size_t newSize,
                          const unsigned char* src, std::size_t pos, std::size_t len) {
    const std::size_t oldSize = m_size;
    // Resizing first gives every group the loop writes a place, including groups past the old end.
    m_value.resize(groupsOf(newSize) * 4);
    // A much smaller content gives the rest of its buffer back.
    if (m_value.capacity() > 2 * m_value.size() + 4096) m_value.shrink_to_fit();
    for (std::size_t g = from / 3; g * 3 < to; ++g) {
        char* group = &m_value[g * 4];
        unsigned char bytes[3] = {0, 0, 0};
        // Groups at or past the old end hold no old content, so they start as zeros.
        if (g * 3 < oldSize) Base64::decodeGroup(group, bytes);
        for (std::size_t i = 0; i < 3; ++i) {
            const std::size_t at = g * 3 + i;
            // Bytes past the new size are zeroed so a padded last group encodes cleanly; src wins
            // over old bytes, and new bytes between the old end and pos are zero.
            if (at >= newSize)
                bytes[i] = 0;
            else if (at >= pos && at < pos + len)
                bytes[i] = src[at - pos];
            else if (at >= oldSize)
                bytes[i] = 0;
        }
        // The last group encodes only the bytes before the new size, with "=" padding.
        Base64::encode(bytes, std::min<std::size_t>(3, newSize - g * 3), group);
    }
    m_size = newSize;
    m_digestValid = false;
}

int ConstFsFile::write(const void* buf, std::size_t len, FileOffset pos, bool* changed) {
    const std::size_t start = static_cast<std::size_t>(pos);
    const std::size_t count = len;
    const std::size_t oldSize = m_size;
    const auto* src = static_cast<const unsigned char*>(buf);
    if (start + count <= oldSize) {
        *changed = !holds(src, start, count);
        if (!*changed) return static_cast<int>(len);
        rewrite(start, start + count, oldSize, src, start, count);
    } else {
        // Re-encoding starts at the old end when pos lies past it, so the gap is zero-filled. Size
        // 2, write 3 bytes at 5: groups 0-2 are rewritten; bytes 2-4 become zero and bytes 5-7
        // come from src, so the size is 8.
        rewrite(std::min(start, oldSize), start + count, start + count, src, start, count);
        *changed = true;
    }
    return static_cast<int>(len);
}

void ConstFsFile::truncate(FileOffset newSize, bool* changed) {
    const std::size_t size = static_cast<std::size_t>(newSize);
    const std::size_t oldSize = m_size;
    *changed = size != oldSize;
    if (!*changed) return;
    // Cutting re-encodes the new last group only; growing encodes the zero bytes.
    rewrite(size < oldSize ? size / 3 * 3 : oldSize, size, size, nullptr, 0, 0);
}

const TextDigest& ConstFsFile::valueDigest() {
    // The digest stays cached until rewrite clears it.
    if (!m_digestValid) {
        m_digest = TextDigest::of(m_value.data(), m_value.size());
        m_digestValid = true;
    }
    return m_digest;
}

ConstFsFile* ConstFsFile::deserialize(const std::string& value) {
    return deserialize(value.data(), value.size());
}

ConstFsFile* ConstFsFile::deserialize(const char* value, std::size_t n) {
    auto* file = new ConstFsFile();
    // Kept in the form that encoding gives, whatever the stored value looked like: a
    // value cut short or with stray characters holds the bytes decoding finds.
    const std::vector<unsigned char> content = Base64::decode(value, n);
    // Encoding the decoded bytes again gives the held text the exact length and padding that
    // rewrite relies on.
    file->m_value.resize(Base64::encodedSize(content.size()));
    Base64::encode(content.data(), content.size(), &file->m_value[0]);
    file->m_size = content.size();
    return file;
}

ConstFsControlFile::ConstFsControlFile() {
    // Without Serialize, Rename or Unlink, the control file is never stored, moved or removed.
    m_allowedOperations = bit(Write) | bit(WriteWhenReadOnly);
}

FileOffset ConstFsControlFile::size() const { return static_cast<FileOffset>(m_raw.size()); }

int ConstFsControlFile::read(void* buf, std::size_t len, FileOffset pos) {
    if (pos < 0 || static_cast<std::uint64_t>(pos) >= m_raw.size()) return 0;
    const std::size_t start = static_cast<std::size_t>(pos);
    const std::size_t n = std::min(len, m_raw.size() - start);
    std::memcpy(buf, m_raw.data() + start, n);
    return static_cast<int>(n);
}

int ConstFsControlFile::write(const void* buf, std::size_t len, FileOffset pos, bool* changed) {
    const std::size_t start = static_cast<std::size_t>(pos);
    const std::size_t count = len;
    *changed = !(start + count <= m_raw.size() &&
                 (count == 0 || std::memcmp(m_raw.data() + start, buf, count) == 0));
    if (!*changed) return static_cast<int>(len);
    // Growth pads with zero bytes up to start.
    if (start + count > m_raw.size()) m_raw.resize(start + count, '\0');
    if (count > 0) std::memcpy(&m_raw[start], buf, count);
    return static_cast<int>(len);
}

void ConstFsControlFile::truncate(FileOffset newSize, bool* changed) {
    *changed = static_cast<std::size_t>(newSize) != m_raw.size();
    m_raw.resize(static_cast<std::size_t>(newSize), '\0');
}

ConstFsControlFile* ConstFsControlFile::deserialize(const std::string& text) {
    auto* file = new ConstFsControlFile();
    file->m_raw = text;
    return file;
}
