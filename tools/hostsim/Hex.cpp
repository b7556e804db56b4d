/*
 * Converts bytes to and from hex text. toHex writes lower-case digit pairs separated by single
 * blanks, and parseHex reads pairs with optional blanks between them, replacing *bytes only when
 * the whole text parses.
 */
#include "Hex.h"

#include <cctype>

namespace hostsim {

std::string toHex(const ByteArray& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 3);
    for (unsigned char b : bytes) {
        if (!text.empty()) text += ' ';
        text += digits[b >> 4];
        text += digits[b & 0x0f];
    }
    return text;
}

namespace {

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

bool parseHex(const std::string& text, ByteArray* bytes) {
    ByteArray out;
    int high = -1;  // first digit of a pair still waiting for its second
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            if (high >= 0) return false;  // a blank may not split a pair
            continue;
        }
        const int v = digitValue(c);
        if (v < 0) return false;
        if (high < 0) {
            high = v;
        } else {
            // The waiting digit is the high nibble: "fe" gives 15 << 4 | 14, the byte 0xfe.
            out.push_back(static_cast<unsigned char>(high << 4 | v));
            high = -1;
        }
    }
    // A lone trailing digit, as in "abc", fails and leaves *bytes untouched.
    if (high >= 0) return false;
    *bytes = std::move(out);
    return true;
}

}  // namespace hostsim
