/*
 * Supplies the host TEE's settings from the environment, with built-in fallbacks: the TA folder,
 * the storage root and the device UUID. It also converts between TEE_UUID and its 36-character
 * text form. When no UUID is given, deviceId hashes the machine id and maps the digest bytes to a
 * UUID through uuidFromBytes, the same big-endian mapping the text parser uses.
 */
#include "HostSettings.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#ifndef TEEHOST_DEFAULT_TA_DIR
#define TEEHOST_DEFAULT_TA_DIR "/usr/lib/tethra-tee/ta"
#endif

namespace teehost {

namespace {

// A variable set to an empty string is returned as it is; only an unset variable yields the
// fallback.
std::string envOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : fallback;
}

bool hexDigit(char c, unsigned& out) {
    if (c >= '0' && c <= '9')
        out = unsigned(c - '0');
    else if (c >= 'a' && c <= 'f')
        out = unsigned(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
        out = unsigned(c - 'A' + 10);
    else
        return false;
    return true;
}

// Reads the bytes big-endian: 0x00 0x11 0x22 0x33 give timeLow 0x00112233, and bytes 8 to 15 are
// copied unchanged.
TEE_UUID uuidFromBytes(const unsigned char b[16]) {
    TEE_UUID u{};
    u.timeLow = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    u.timeMid = uint16_t((b[4] << 8) | b[5]);
    u.timeHiAndVersion = uint16_t((b[6] << 8) | b[7]);
    for (int i = 0; i < 8; ++i) u.clockSeqAndNode[i] = b[8 + i];
    return u;
}

}  // namespace

std::string taDirectory() { return envOr("TEE_HOST_TA_DIR", TEEHOST_DEFAULT_TA_DIR); }

std::string storageRoot() {
    if (const char* dir = std::getenv("TEE_HOST_STORAGE_DIR")) return dir;
    // An empty XDG_DATA_HOME is skipped, so the path under HOME is used instead.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        return std::string(xdg) + "/tethra-tee";
    return envOr("HOME", "/root") + "/.local/share/tethra-tee";
}

std::optional<TEE_UUID> deviceId() {
    if (const char* text = std::getenv("TEE_HOST_DEVICE_ID")) {
        auto uuid = uuidFromString(text);
        // An empty value disables the id without a message; only non-empty text that fails to
        // parse is reported.
        if (!uuid && *text)
            std::fprintf(stderr,
                         "teehost: TEE_HOST_DEVICE_ID \"%s\" is not a UUID; "
                         "gpd.tee.deviceID is absent\n",
                         text);
        return uuid;
    }
    // Stable per machine, like a device's fused id, without exposing the machine id.
    std::ifstream in("/etc/machine-id");
    std::string machineId;
    // A missing or empty machine-id file leaves the device without an id.
    if (!(in >> machineId) || machineId.empty()) return std::nullopt;
    const std::string input = "tethra host TEE device id:" + machineId;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr))
        return std::nullopt;
    // Only the first 16 of the 32 SHA-256 bytes become the UUID.
    return uuidFromBytes(digest);
}

std::string uuidToString(const TEE_UUID& u) {
    // Holds 36 characters plus the terminating NUL.
    char text[37];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  unsigned(u.timeLow), unsigned(u.timeMid), unsigned(u.timeHiAndVersion),
                  u.clockSeqAndNode[0], u.clockSeqAndNode[1], u.clockSeqAndNode[2],
                  u.clockSeqAndNode[3], u.clockSeqAndNode[4], u.clockSeqAndNode[5],
                  u.clockSeqAndNode[6], u.clockSeqAndNode[7]);
    return text;
}

std::optional<TEE_UUID> uuidFromString(const std::string& text) {
    // Needs exactly 32 hex digits, in either letter case, with dashes at positions 8, 13, 18 and
    // 23.
    if (text.size() != 36) return std::nullopt;
    unsigned char bytes[16];
    size_t pos = 0;
    for (int i = 0; i < 16; ++i) {
        if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
            if (text[pos] != '-') return std::nullopt;
            ++pos;
        }
        unsigned hi, lo;
        if (!hexDigit(text[pos], hi) || !hexDigit(text[pos + 1], lo)) return std::nullopt;
        bytes[i] = (unsigned char)(hi << 4 | lo);
        pos += 2;
    }
    return uuidFromBytes(bytes);
}

}  // namespace teehost
