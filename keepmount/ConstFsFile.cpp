#include "ConstFsFile.h"

#include <algorithm>
#include <cstring>

#include "Base64.h"
#include "ConstFs.h"

ConstFsFile::ConstFsFile() : m_allowedOperations{Write, Rename, Unlink, Serialize} {}

bool ConstFsFile::isOperationAllowed(Operation operation) {
    return m_allowedOperations.count(operation) != 0;
}

int ConstFsFile::size() { return static_cast<int>(m_content.size()); }

void ConstFsFile::unlink() {}

void ConstFsFile::link() {}

int ConstFsFile::read(void* buf, int len, int pos) {
    const std::size_t start = static_cast<unsigned>(pos);
    if (len <= 0 || m_content.size() <= start) return 0;
    const std::size_t n = std::min(static_cast<std::size_t>(len), m_content.size() - start);
    std::memcpy(buf, m_content.data() + start, n);
    return static_cast<int>(n);
}

int ConstFsFile::write(const void* buf, int len, int pos) {
    // ConstFs::write keeps pos + len within int.
    const std::size_t start = static_cast<std::size_t>(pos);
    const std::size_t count = static_cast<std::size_t>(len);
    if (start + count > m_content.size()) m_content.resize(start + count, 0);
    if (count > 0) std::memcpy(m_content.data() + start, buf, count);
    ConstFs::instance()->syncRequest();
    return len;
}

void ConstFsFile::close() {}

int ConstFsFile::truncate(long newSize) {
    m_content.resize(static_cast<std::size_t>(newSize), 0);
    ConstFs::instance()->syncRequest();
    return 0;
}

std::string ConstFsFile::serialize() { return Base64::b64encode(m_content); }

ConstFsFile* ConstFsFile::deserialize(const std::string& value) {
    auto* file = new ConstFsFile();
    file->m_content = Base64::b64decode(value);
    return file;
}

ConstFsControlFile::ConstFsControlFile() { m_allowedOperations = {Write, WriteWhenReadOnly}; }

std::string ConstFsControlFile::serialize() {
    return std::string(m_content.begin(), m_content.end());
}

ConstFsControlFile* ConstFsControlFile::deserialize(const std::string& text) {
    auto* file = new ConstFsControlFile();
    file->m_content.assign(text.begin(), text.end());
    return file;
}
