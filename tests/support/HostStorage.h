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
inline bool storeWithEveryUsage(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    constexpr size_t kUsageAt = 24, kDigest = 32;
    if (bytes.size() < kUsageAt + 4 + kDigest ||
        std::string(bytes.begin(), bytes.begin() + 8) != "THTEEOBJ")
        return false;
    for (size_t i = 0; i < 4; ++i) bytes[kUsageAt + i] = 0xFF;
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size() - kDigest, bytes.data() + bytes.size() - kDigest, &n,
               EVP_sha256(), nullptr);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return n == kDigest && bool(out);
}

// Writes an RSA key pair object as the host TEE stores one, with every usage, as builds
// that took keys of any size stored them: numbers are the eight big-endian numbers in key
// blob order (modulus, e, d, p, q, dP, dQ, qInv).
inline bool storeRsaKeyPair(const std::string& path,
                            const std::vector<std::vector<uint8_t>>& numbers) {
    static const uint32_t kIds[8] = {0xD0000130, 0xD0000230, 0xC0000330, 0xC0000430,
                                     0xC0000530, 0xC0000630, 0xC0000730, 0xC0000830};
    if (numbers.size() != 8) return false;
    std::vector<uint8_t> bytes{'T', 'H', 'T', 'E', 'E', 'O', 'B', 'J'};
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
    };
    const uint32_t bits = uint32_t(8 * numbers[0].size());
    u32(1);           // format version
    u32(0xA1000030);  // TEE_TYPE_RSA_KEYPAIR
    u32(bits);
    u32(bits);
    u32(0xFFFFFFFF);  // every usage
    u32(8);
    for (size_t i = 0; i < 8; ++i) {  // in attribute id order, as the store writes them
        u32(kIds[i]);
        u32(uint32_t(numbers[i].size()));
        bytes.insert(bytes.end(), numbers[i].begin(), numbers[i].end());
    }
    u32(0);  // no data
    unsigned int n = 0;
    bytes.resize(bytes.size() + 32);
    EVP_Digest(bytes.data(), bytes.size() - 32, bytes.data() + bytes.size() - 32, &n, EVP_sha256(),
               nullptr);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return n == 32 && bool(out);
}

}  // namespace testsupport
