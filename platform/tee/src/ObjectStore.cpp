/*
 * Keeps TA persistent objects as files. encodeObject writes each object as a little-endian record
 * sealed with a SHA-256, and decodeObject checks that seal on every read. openStoredObject and
 * createStoredObject take g_storeMutex, test the requested flags against every handle already
 * registered on the same path in g_openHandles, and do the file work. They then register the new
 * handle through an OpenHandleRegistration owned by the returned Object, whose destructor removes
 * the entry again. The extern C entry points at the end check their arguments and use the current
 * Instance before calling into the store.
 */
#include "ObjectStore.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "Hex.h"
#include "HostSettings.h"
#include "Runtime.h"

namespace teehost {

namespace {

constexpr char kMagic[8] = {'T', 'H', 'T', 'E', 'E', 'O', 'B', 'J'};
constexpr uint32_t kFormatVersion = 1;
constexpr size_t kDigestLength = 32;
// 16u << 20 is 16 MiB; readFile reports a larger file as corrupt instead of allocating for it.
constexpr size_t kMaxObjectFile = 16u << 20;  // far above any key; bounds a damaged file

std::mutex g_storeMutex;
// A multimap because one path may have several open handles, including several with equal flags.
std::multimap<std::string, uint32_t> g_openHandles;  // object path -> data flags

// OpenSSL's form of recently opened RSA keys, by the digest of their stored file.  Setting
// up a key (Montgomery and blinding values) costs a good part of a signature, and TAs
// open their key for every command.  The digest covers the whole file, so a replaced
// object never meets a stale entry.  Guarded by g_storeMutex.
constexpr size_t kKeyCacheSize = 32;
std::map<std::string, std::shared_ptr<EVP_PKEY>> g_keyCache;
std::vector<std::string> g_keyCacheOrder;

// Looks the key up by the file's trailing SHA-256, so identical files share one EVP_PKEY. Eviction
// drops the oldest inserted digest, and a hit does not move its entry, so the order is first in,
// first out rather than least recently used. When rsaKey() returns false, nothing is cached.
void attachCachedKey(const std::vector<uint8_t>& file, Object& o) {
    if (o.type != TEE_TYPE_RSA_KEYPAIR) return;
    const std::string digest(file.end() - long(kDigestLength), file.end());
    auto it = g_keyCache.find(digest);
    if (it != g_keyCache.end()) {
        o.pkey = it->second;
        return;
    }
    if (!o.rsaKey()) return;
    if (g_keyCacheOrder.size() >= kKeyCacheSize) {
        g_keyCache.erase(g_keyCacheOrder.front());
        g_keyCacheOrder.erase(g_keyCacheOrder.begin());
    }
    g_keyCache.emplace(digest, o.pkey);
    g_keyCacheOrder.push_back(digest);
}

void putU32(std::vector<uint8_t>& out, uint32_t v) {
    // Little-endian: 0x01020304 is appended as 04 03 02 01.
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

struct Reader {
    const std::vector<uint8_t>& bytes;
    size_t pos = 0;
    size_t end;
    bool u32(uint32_t& v) {
        // Compares end - pos rather than pos + 4 > end, so the test cannot wrap while pos stays at
        // or below end.
        if (end - pos < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(bytes[pos + i]) << (8 * i);
        pos += 4;
        return true;
    }
    bool take(size_t n, std::vector<uint8_t>& out) {
        if (end - pos < n) return false;
        out.assign(bytes.begin() + long(pos), bytes.begin() + long(pos + n));
        pos += n;
        return true;
    }
};

bool sha256(const uint8_t* data, size_t length, uint8_t out[kDigestLength]) {
    unsigned int n = 0;
    // Fails unless the digest is exactly 32 bytes long.
    return EVP_Digest(data, length, out, &n, EVP_sha256(), nullptr) == 1 && n == kDigestLength;
}

// Readers share with readers only when both allow it; writers and meta-writers likewise.
bool sharingAllows(uint32_t existing, uint32_t wanted) {
    // True when a holds an access that b does not let others share. Write-meta access conflicts
    // with every other handle, whatever its share flags. Example: an existing READ|SHARE_READ
    // handle and a wanted READ|SHARE_READ handle pass, but a wanted READ without SHARE_READ
    // conflicts with the existing reader.
    auto conflicts = [](uint32_t a, uint32_t b) {
        return ((a & TEE_DATA_FLAG_ACCESS_READ) && !(b & TEE_DATA_FLAG_SHARE_READ)) ||
               ((a & TEE_DATA_FLAG_ACCESS_WRITE) && !(b & TEE_DATA_FLAG_SHARE_WRITE)) ||
               (a & TEE_DATA_FLAG_ACCESS_WRITE_META);
    };
    // Tested in both directions because each handle's share flags limit what the other may hold.
    return !conflicts(existing, wanted) && !conflicts(wanted, existing);
}

// Whether a new handle with these flags may join the handles open on path.  Callers hold
// g_storeMutex.
bool sharingAllowsAll(const std::string& path, uint32_t flags) {
    auto range = g_openHandles.equal_range(path);
    for (auto it = range.first; it != range.second; ++it)
        if (!sharingAllows(it->second, flags)) return false;
    return true;
}

bool makeFolder(const std::string& path) {
    // An existing folder counts as success; only a missing parent (ENOENT) leads to creating the
    // parents first.
    if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
    if (errno != ENOENT) return false;
    const size_t slash = path.rfind('/');
    // The recursion stops at a path with no slash, or at the root.
    if (slash == std::string::npos || slash == 0) return false;
    return makeFolder(path.substr(0, slash)) && (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST);
}

bool writeAll(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0) {
            // A write interrupted by a signal is retried; a partial write advances the pointer and
            // loops.
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        length -= size_t(n);
    }
    return true;
}

// Writes the whole file next to its final name, then renames it into place.  Without
// `overwrite` it is linked into place instead, which fails when the name exists: another
// process creating the same object at the same moment cannot be replaced unnoticed.
TEE_Result replaceFile(const std::string& path, const std::vector<uint8_t>& content,
                       bool overwrite) {
    const size_t slash = path.rfind('/');
    const std::string folder = path.substr(0, slash);
    if (!makeFolder(folder)) return TEE_ERROR_STORAGE_NOT_AVAILABLE;
    // The temporary file is made in the target folder, so rename and link stay on one file system.
    std::string temp = folder + "/.new-XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0)
        return errno == ENOSPC ? TEE_ERROR_STORAGE_NO_SPACE : TEE_ERROR_STORAGE_NOT_AVAILABLE;
    const bool written = writeAll(fd, content.data(), content.size()) && fsync(fd) == 0;
    // errno is saved before close can change it, so a write or fsync failure is mapped correctly
    // below.
    const int savedErrno = errno;
    close(fd);
    bool placed = false;
    int placeErrno = savedErrno;
    if (written) {
        placed = (overwrite ? rename(temp.c_str(), path.c_str())
                            : link(temp.c_str(), path.c_str())) == 0;
        placeErrno = errno;
    }
    // After a link, the data is reachable under path, so the temporary name is removed; after a
    // rename, that name is already gone. On any failure the temporary file is removed.
    if (!placed || !overwrite) unlink(temp.c_str());
    if (!placed) {
        // link returns EEXIST when the object appeared after the caller's existence check; this is
        // reported as a sharing conflict.
        if (placeErrno == EEXIST) return TEE_ERROR_ACCESS_CONFLICT;
        return placeErrno == ENOSPC ? TEE_ERROR_STORAGE_NO_SPACE : TEE_ERROR_STORAGE_NOT_AVAILABLE;
    }
    // Syncing the folder makes the new directory entry durable; if the folder cannot be opened,
    // this step is skipped.
    const int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return TEE_SUCCESS;
}

TEE_Result readFile(const std::string& path, std::vector<uint8_t>& content) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? TEE_ERROR_ITEM_NOT_FOUND : TEE_ERROR_STORAGE_NOT_AVAILABLE;
    struct stat st;
    if (fstat(fd, &st) != 0 || size_t(st.st_size) > kMaxObjectFile) {
        close(fd);
        return TEE_ERROR_CORRUPT_OBJECT;
    }
    content.resize(size_t(st.st_size));
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = read(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A read error, or end of file before the size fstat gave, ends the loop and is reported
        // as corruption below.
        if (n <= 0) break;
        done += size_t(n);
    }
    close(fd);
    if (done != content.size()) return TEE_ERROR_CORRUPT_OBJECT;
    return TEE_SUCCESS;
}

}  // namespace

// Does not lock: it runs inside openStoredObject or createStoredObject while they hold
// g_storeMutex, so their sharing test and this insert form one step.
OpenHandleRegistration::OpenHandleRegistration(std::string key, uint32_t flags)
    : m_key(std::move(key)), m_flags(flags) {
    // Callers hold g_storeMutex.
    g_openHandles.emplace(m_key, m_flags);
}

OpenHandleRegistration::~OpenHandleRegistration() {
    // Takes the lock itself, so g_storeMutex must not be held when a registration is destroyed.
    // Only one entry with matching flags is removed; equal entries are interchangeable.
    std::lock_guard<std::mutex> lock(g_storeMutex);
    auto range = g_openHandles.equal_range(m_key);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == m_flags) {
            g_openHandles.erase(it);
            break;
        }
    }
}

std::string objectPath(const TEE_UUID& ta, const void* id, size_t idLength) {
    // Ids may hold any bytes, so the file is named after their hex form.
    return storageRoot() + "/" + uuidToString(ta) + "/o-" + toolcli::toHex(id, idLength);
}

// Layout: magic, version, type, size, maxSize, usage and attribute count; then each attribute as
// id, length and bytes; then the data length and the data; then the SHA-256 of everything before
// it. Reference attributes come first. Value attributes follow as two u32 values with length 8. An
// object with no attributes and no data takes 8 + 6×4 + 4 = 36 bytes plus 32 digest bytes, 68 in
// all.
std::vector<uint8_t> encodeObject(const Object& o) {
    std::vector<uint8_t> out(kMagic, kMagic + sizeof kMagic);
    putU32(out, kFormatVersion);
    putU32(out, o.type);
    putU32(out, o.size);
    putU32(out, o.maxSize);
    putU32(out, o.usage);
    putU32(out, uint32_t(o.refAttrs.size() + o.valueAttrs.size()));
    for (const auto& attr : o.refAttrs) {
        putU32(out, attr.first);
        putU32(out, uint32_t(attr.second.size()));
        out.insert(out.end(), attr.second.begin(), attr.second.end());
    }
    for (const auto& attr : o.valueAttrs) {
        putU32(out, attr.first);
        putU32(out, 8);
        putU32(out, attr.second.first);
        putU32(out, attr.second.second);
    }
    putU32(out, uint32_t(o.data.size()));
    out.insert(out.end(), o.data.begin(), o.data.end());
    uint8_t digest[kDigestLength];
    sha256(out.data(), out.size(), digest);
    out.insert(out.end(), digest, digest + kDigestLength);
    return out;
}

bool decodeObject(const std::vector<uint8_t>& bytes, Object& o) {
    // Input too short to hold magic and digest, or with the wrong magic, is rejected before
    // hashing.
    if (bytes.size() < sizeof kMagic + kDigestLength ||
        std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
        return false;
    const size_t bodyEnd = bytes.size() - kDigestLength;
    uint8_t digest[kDigestLength];
    // The digest is checked before any field is parsed, so a damaged body never reaches the
    // parser; CRYPTO_memcmp compares in constant time.
    if (!sha256(bytes.data(), bodyEnd, digest) ||
        CRYPTO_memcmp(digest, bytes.data() + bodyEnd, kDigestLength) != 0)
        return false;
    // The reader ends at bodyEnd, so the digest bytes are never parsed as fields.
    Reader r{bytes, sizeof kMagic, bodyEnd};
    uint32_t version, count, dataLength;
    if (!r.u32(version) || version != kFormatVersion || !r.u32(o.type) || !r.u32(o.size) ||
        !r.u32(o.maxSize) || !r.u32(o.usage) || !r.u32(count))
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t id, length;
        std::vector<uint8_t> value;
        if (!r.u32(id) || !r.u32(length) || !r.take(length, value)) return false;
        // The value flag in the attribute id decides how the bytes are read, matching how
        // encodeObject wrote them.
        if (id & TEE_ATTR_FLAG_VALUE) {
            if (length != 8) return false;
            Reader v{value, 0, 8};
            uint32_t a, b;
            // Cannot fail, because value holds exactly 8 bytes.
            v.u32(a);
            v.u32(b);
            o.valueAttrs[id] = {a, b};
        } else {
            o.refAttrs[id] = std::move(value);
        }
    }
    // Bytes left between the data and the digest make the record invalid. On any failure, o may be
    // partly filled, and callers discard it.
    if (!r.u32(dataLength) || !r.take(dataLength, o.data) || r.pos != bodyEnd) return false;
    // Data objects stay uninitialized; every other type carries a stored key and is marked
    // initialized.
    if (o.type != TEE_TYPE_DATA) o.handleFlags |= TEE_HANDLE_FLAG_INITIALIZED;
    return true;
}

TEE_Result openStoredObject(const TEE_UUID& ta, const void* id, size_t idLength, uint32_t flags,
                            std::unique_ptr<Object>& object) {
    const std::string path = objectPath(ta, id, idLength);
    // The sharing test, the read and the registration run under one lock, so two opens cannot both
    // pass the test before either registers.
    std::lock_guard<std::mutex> lock(g_storeMutex);
    if (!sharingAllowsAll(path, flags)) return TEE_ERROR_ACCESS_CONFLICT;
    std::vector<uint8_t> bytes;
    TEE_Result res = readFile(path, bytes);
    if (res != TEE_SUCCESS) return res;
    auto o = std::make_unique<Object>();
    const bool ok = decodeObject(bytes, *o);
    if (ok) attachCachedKey(bytes, *o);
    // The raw file may hold key material, so the copy is wiped whether or not decoding succeeded.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!ok) {
        std::fprintf(stderr, "teehost: stored object %s is damaged\n", path.c_str());
        return TEE_ERROR_CORRUPT_OBJECT;
    }
    // The open flags are kept in handleFlags, where TEE_CloseAndDeletePersistentObject1 checks for
    // write-meta access.
    o->handleFlags |= TEE_HANDLE_FLAG_PERSISTENT | flags;
    o->registration = std::make_unique<OpenHandleRegistration>(path, flags);
    object = std::move(o);
    return TEE_SUCCESS;
}

TEE_Result createStoredObject(const TEE_UUID& ta, const void* id, size_t idLength, uint32_t flags,
                              const Object* attributes, const void* data, size_t dataLength,
                              std::unique_ptr<Object>& object) {
    const std::string path = objectPath(ta, id, idLength);
    auto o = std::make_unique<Object>();
    // A key object supplies the type, sizes, usage, attributes and any prepared EVP_PKEY. Without
    // one, the object is plain data and is not marked initialized.
    if (attributes) {
        o->type = attributes->type;
        o->size = attributes->size;
        o->maxSize = attributes->maxSize;
        o->usage = attributes->usage;
        o->refAttrs = attributes->refAttrs;
        o->valueAttrs = attributes->valueAttrs;
        o->pkey = attributes->pkey;
        o->handleFlags = TEE_HANDLE_FLAG_INITIALIZED;
    } else {
        o->type = TEE_TYPE_DATA;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (dataLength) o->data.assign(bytes, bytes + dataLength);

    const bool overwrite = flags & TEE_DATA_FLAG_OVERWRITE;
    // The overwrite bit only tells replaceFile how to place the file; it is not kept among the
    // handle's access flags.
    const uint32_t dataFlags = flags & ~uint32_t(TEE_DATA_FLAG_OVERWRITE);
    // The file is written and the new handle registered under one lock, so no one opens
    // the object half written, and the handle guards it from then on as its flags say.
    // Handles opened before a replacement keep what they read; they must allow it.
    std::lock_guard<std::mutex> lock(g_storeMutex);
    // This test sees only a file already present; a process that creates the object between here
    // and replaceFile makes link fail with EEXIST.
    if (!overwrite && access(path.c_str(), F_OK) == 0) return TEE_ERROR_ACCESS_CONFLICT;
    if (!sharingAllowsAll(path, dataFlags)) return TEE_ERROR_ACCESS_CONFLICT;
    std::vector<uint8_t> content = encodeObject(*o);
    TEE_Result res = replaceFile(path, content, overwrite);
    OPENSSL_cleanse(content.data(), content.size());
    if (res != TEE_SUCCESS) return res;
    o->handleFlags |= TEE_HANDLE_FLAG_PERSISTENT | dataFlags;
    o->registration = std::make_unique<OpenHandleRegistration>(path, dataFlags);
    object = std::move(o);
    return TEE_SUCCESS;
}

// Rereads and decodes the file rather than encoding the in-memory object, so only usage changes
// and the stored attributes and data stay as they are on disk. The object must carry a
// registration, which supplies the path.
TEE_Result storeObjectUsage(const Object& object, uint32_t usage) {
    const std::string& path = object.registration->key();
    std::lock_guard<std::mutex> lock(g_storeMutex);
    std::vector<uint8_t> bytes;
    TEE_Result res = readFile(path, bytes);
    if (res != TEE_SUCCESS) return res;
    Object stored;
    const bool ok = decodeObject(bytes, stored);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!ok) return TEE_ERROR_CORRUPT_OBJECT;
    stored.usage = usage;
    std::vector<uint8_t> content = encodeObject(stored);
    res = replaceFile(path, content, true);
    OPENSSL_cleanse(content.data(), content.size());
    return res;
}

TEE_Result deleteStoredObject(Object& object) {
    const std::string path = object.registration->key();
    // A file that is already gone counts as deleted.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return TEE_ERROR_STORAGE_NOT_AVAILABLE;
    return TEE_SUCCESS;
}

}  // namespace teehost

using namespace teehost;

namespace {

// Any bit outside this set makes creation return TEE_ERROR_BAD_PARAMETERS.
constexpr uint32_t kKnownDataFlags = TEE_DATA_FLAG_ACCESS_READ | TEE_DATA_FLAG_ACCESS_WRITE |
                                     TEE_DATA_FLAG_ACCESS_WRITE_META | TEE_DATA_FLAG_SHARE_READ |
                                     TEE_DATA_FLAG_SHARE_WRITE | TEE_DATA_FLAG_OVERWRITE;

void checkObjectId(const char* function, const void* objectID, size_t objectIDLen,
                   TEE_ObjectHandle* object) {
    // An over-long id panics rather than returning an error code.
    if (objectIDLen > TEE_OBJECT_ID_MAX_LEN) panic(function, "object id longer than 64 bytes");
    checkBuffer(function, objectID, objectIDLen);
    if (object) checkBuffer(function, object, sizeof *object);
}

}  // namespace

extern "C" {

TEE_Result TEE_OpenPersistentObject(uint32_t storageID, const void* objectID, size_t objectIDLen,
                                    uint32_t flags, TEE_ObjectHandle* object) {
    apiCall(__func__);
    checkObjectId("TEE_OpenPersistentObject", objectID, objectIDLen, object);
    if (!object) panic("TEE_OpenPersistentObject", "null handle pointer");
    *object = TEE_HANDLE_NULL;
    if (flags & ~kKnownDataFlags & ~uint32_t(TEE_DATA_FLAG_OVERWRITE))
        return TEE_ERROR_BAD_PARAMETERS;
    // Only private storage exists; any other storage id reports the object as not found.
    if (storageID != TEE_STORAGE_PRIVATE) return TEE_ERROR_ITEM_NOT_FOUND;
    Instance& inst = current();
    std::unique_ptr<Object> o;
    TEE_Result res = openStoredObject(inst.uuid(), objectID, objectIDLen, flags, o);
    if (res == TEE_SUCCESS) *object = inst.addObject(std::move(o));
    return res;
}

TEE_Result TEE_CreatePersistentObject(uint32_t storageID, const void* objectID, size_t objectIDLen,
                                      uint32_t flags, TEE_ObjectHandle attributes,
                                      const void* initialData, size_t initialDataLen,
                                      TEE_ObjectHandle* object) {
    apiCall(__func__);
    checkObjectId("TEE_CreatePersistentObject", objectID, objectIDLen, object);
    checkBuffer("TEE_CreatePersistentObject", initialData, initialDataLen);
    // object may be null: the file is still written, but the new Object is dropped when the call
    // returns, and its registration's destructor removes the sharing entry.
    if (object) *object = TEE_HANDLE_NULL;
    if (flags & ~kKnownDataFlags) return TEE_ERROR_BAD_PARAMETERS;
    if (storageID != TEE_STORAGE_PRIVATE) return TEE_ERROR_ITEM_NOT_FOUND;
    Instance& inst = current();
    Object* source = nullptr;
    if (attributes != TEE_HANDLE_NULL) {
        source = inst.object(attributes, "TEE_CreatePersistentObject");
        // An attributes handle must already hold a key; an uninitialized one panics.
        if (!source->initialized())
            panic("TEE_CreatePersistentObject", "attributes object holds no key");
    }
    std::unique_ptr<Object> o;
    TEE_Result res = createStoredObject(inst.uuid(), objectID, objectIDLen, flags, source,
                                        initialData, initialDataLen, o);
    if (res == TEE_SUCCESS && object) *object = inst.addObject(std::move(o));
    return res;
}

TEE_Result TEE_CloseAndDeletePersistentObject1(TEE_ObjectHandle object) {
    apiCall(__func__);
    // A null handle is accepted and does nothing.
    if (object == TEE_HANDLE_NULL) return TEE_SUCCESS;
    Instance& inst = current();
    Object* o = inst.object(object, "TEE_CloseAndDeletePersistentObject1");
    // Only a persistent handle opened with write-meta access may delete; any other handle panics.
    if (!o->persistent() || !(o->handleFlags & TEE_DATA_FLAG_ACCESS_WRITE_META))
        panic("TEE_CloseAndDeletePersistentObject1", "object not opened for deletion");
    TEE_Result res = deleteStoredObject(*o);
    // The handle is taken back even when deleting the file fails; res still reports the result of
    // unlink.
    inst.takeObject(object, "TEE_CloseAndDeletePersistentObject1");
    return res;
}

}  // extern "C"
