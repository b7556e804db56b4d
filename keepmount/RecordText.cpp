/*
 * Gathers the load text line by line and writes the store text. LoadTextReader keeps only the
 * unfinished tail of a line between feeds. StoreTextWriter puts store and removal lines through a
 * 64 KiB block into an anonymous file and keeps the digest and stored-byte count in both modes;
 * only File mode writes. finish() drains and rewinds.
 */
#include "RecordText.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace recordtext {

void LoadTextReader::feed(const char* bytes, std::size_t n) {
    m_pending.append(bytes, n);
    std::size_t start = 0;
    // With "TEE_a=1\nTEE_b" pending, "a=1" is handed on and "TEE_b" stays for the next feed.
    for (std::size_t end; (end = m_pending.find('\n', start)) != std::string::npos; start = end + 1)
        line(start, end);
    m_pending.erase(0, start);
}

void LoadTextReader::finish() {
    line(0, m_pending.size());
    m_pending.clear();
    m_pending.shrink_to_fit();
}

void LoadTextReader::line(std::size_t start, std::size_t end) {
    // A line shorter than the prefix or not starting with it is dropped.
    if (end - start >= kVariablePrefixLength &&
        m_pending.compare(start, kVariablePrefixLength, kVariablePrefix) == 0)
        m_sink(
            m_pending.substr(start + kVariablePrefixLength, end - start - kVariablePrefixLength));
}

namespace {
constexpr std::size_t kBlock = 64 * 1024;
}

StoreTextWriter::StoreTextWriter(Mode mode) : m_mode(mode) {
    if (m_mode == Mode::DigestOnly) return;
    m_fd = ::memfd_create("keepmount-store-text", MFD_CLOEXEC);
    // If no anonymous file could be made, every write is skipped and finish() returns -1.
    m_ok = m_fd >= 0;
    m_block.reserve(kBlock);
}

StoreTextWriter::~StoreTextWriter() {
    if (m_fd >= 0) ::close(m_fd);
}

void StoreTextWriter::store(const std::string& key, const char* value, std::size_t valueLength,
                            const TextDigest& valueDigest) {
    // Tag 1 here and 2 in remove() keep a store and a removal of the same key apart in the digest.
    m_digest.append(1);
    m_digest.append(TextDigest::of(key.data(), key.size()));
    m_digest.append(valueDigest);
    m_storedBytes += storeLineBytes(key.size(), valueLength);
    put(kVariablePrefix, kVariablePrefixLength);
    put(key.data(), key.size());
    put(" ", 1);
    put(value, valueLength);
    put("\n", 1);
}

void StoreTextWriter::remove(const std::string& key) {
    m_digest.append(2);
    m_digest.append(TextDigest::of(key.data(), key.size()));
    put(kVariablePrefix, kVariablePrefixLength);
    put(key.data(), key.size());
    put("\n", 1);
}

int StoreTextWriter::finish() {
    if (m_mode == Mode::DigestOnly || !drain() || ::lseek(m_fd, 0, SEEK_SET) != 0) return -1;
    return m_fd;
}

void StoreTextWriter::put(const char* bytes, std::size_t n) {
    if (m_mode == Mode::DigestOnly) return;
    // With 60 KiB held, a 10 KiB piece drains the block first and then goes into it; a 70 KiB
    // piece is written directly.
    if (m_block.size() + n > kBlock) {
        drain();
        if (n >= kBlock) {  // a large value goes straight through
            append(bytes, n);
            return;
        }
    }
    m_block.append(bytes, n);
}

bool StoreTextWriter::drain() {
    append(m_block.data(), m_block.size());
    m_block.clear();
    return m_ok;
}

void StoreTextWriter::append(const char* bytes, std::size_t n) {
    // After one failed write, m_ok stays false and later appends do nothing; a zero-byte write
    // counts as a failure.
    while (m_ok && n > 0) {
        const ssize_t written = ::write(m_fd, bytes, n);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            m_ok = false;
            return;
        }
        bytes += written;
        n -= static_cast<std::size_t>(written);
    }
}

}  // namespace recordtext
