// The host TEE's stored objects as tests look at them (format in platform/tee/src/ObjectStore.h).
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testsupport {

// Gives a stored object every usage, as builds that did not restrict their keys stored
// them: the usage field (after magic, version, type, size and maximum size) is set and the
// file's closing SHA-256 made again. False when the file is not an object file.
inline bool storeWithEveryUsage(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    constexpr size_t kUsageAt = 24, kDigest = 32;
    if (bytes.size() < kUsageAt + 4 + kDigest || std::string(bytes.begin(), bytes.begin() + 8) != "THTEEOBJ")
        return false;
    for (size_t i = 0; i < 4; ++i) bytes[kUsageAt + i] = 0xFF;
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size() - kDigest, bytes.data() + bytes.size() - kDigest, &n,
               EVP_sha256(), nullptr);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    return n == kDigest && bool(out);
}

} // namespace testsupport
