// Base64 as the const partition stores file contents: the standard alphabet with "="
// padding and no line breaks. Decoding is tolerant and never fails: a character outside
// the alphabet ends the content where it stands.
#pragma once

#include <cstddef>
#include <vector>

class Base64 {
public:
    // encode writes encodedSize(n) characters to out.
    static std::size_t encodedSize(std::size_t n) { return (n + 2) / 3 * 4; }
    static void encode(const unsigned char* bytes, std::size_t n, char* out);
    static std::vector<unsigned char> decode(const char* text, std::size_t n);
    // Whether text is exactly what encode() gives for some bytes: padded, no stray
    // character, no bits set beyond the last byte.
    static bool isCanonical(const char* text, std::size_t n);

    // The three bytes of one group of text that encode() wrote; padding reads as zero.
    static void decodeGroup(const char* group, unsigned char* out) {
        const unsigned s0 = value(group[0]), s1 = value(group[1]), s2 = value(group[2]),
                       s3 = value(group[3]);
        out[0] = static_cast<unsigned char>((s0 << 2) | (s1 >> 4));
        out[1] = static_cast<unsigned char>(((s1 & 0x0F) << 4) | (s2 >> 2));
        out[2] = static_cast<unsigned char>(((s2 & 0x03) << 6) | s3);
    }

private:
    // 0-63 for a character of the alphabet, 255 for anything else ("=" included).
    static unsigned char sextetOf(char c);
    static unsigned value(char c) {
        const unsigned v = sextetOf(c);
        return v < 64 ? v : 0;
    }
};
