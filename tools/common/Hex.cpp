/*
 * Converts bytes to hex text and back. toHex writes two digits per byte, high nibble first, with
 * the separator between bytes only. parseHex reads digit pairs, skipping separators only between
 * pairs, and builds into a local vector, so the caller's vector is replaced only on success.
 */
#include "Hex.h"

#include <cstring>

namespace toolcli {

namespace {

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The nul test is needed because strchr also finds a string's terminating nul.
bool isSeparator(char c) { return c != '\0' && std::strchr(" \t\r\n\f\v:-", c) != nullptr; }

}  // namespace

std::string toHex(const void* data, std::size_t size, const char* separator, HexLetters letters) {
    const char* digits = letters == HexLetters::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::string text;
    text.reserve(size * (2 + std::strlen(separator)));
    for (std::size_t i = 0; i < size; ++i) {
        if (i) text += separator;
        text += digits[p[i] >> 4];
        text += digits[p[i] & 15];
    }
    return text;
}

bool parseHex(const std::string& text, std::vector<std::uint8_t>* bytes) {
    std::vector<std::uint8_t> out;
    int high = -1;  // first digit of a pair still waiting for its second
    for (char c : text) {
        // A separator after the first digit of a pair falls through to digitValue and fails, so "f
        // f" is rejected.
        if (isSeparator(c) && high < 0) continue;
        const int d = digitValue(c);
        if (d < 0) return false;
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    if (high >= 0) return false;
    *bytes = std::move(out);
    return true;
}

}  // namespace toolcli
