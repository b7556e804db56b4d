#include "Base64.h"

#include <array>

namespace {

constexpr unsigned char kInvalid = 255;
// A plain array, so encoding never depends on the order of static construction.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse of the alphabet, built at compile time so decoding is one load per character.
constexpr std::array<unsigned char, 256> makeDecodeTable() {
    std::array<unsigned char, 256> table{};
    for (auto& v : table) v = kInvalid;
    for (unsigned char i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}
constexpr std::array<unsigned char, 256> kDecode = makeDecodeTable();

}  // namespace

unsigned char Base64::sextetOf(char c) { return kDecode[static_cast<unsigned char>(c)]; }

void Base64::encode(const unsigned char* in, std::size_t n, char* o) {
    const char* const alphabet = kAlphabet;
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3, o += 4) {
        const unsigned b0 = in[i], b1 = in[i + 1], b2 = in[i + 2];
        o[0] = alphabet[b0 >> 2];
        o[1] = alphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
        o[2] = alphabet[((b1 & 0x0F) << 2) | (b2 >> 6)];
        o[3] = alphabet[b2 & 0x3F];
    }
    const std::size_t rest = n - i;
    if (rest > 0) {
        const unsigned b0 = in[i], b1 = rest == 2 ? in[i + 1] : 0;
        o[0] = alphabet[b0 >> 2];
        o[1] = alphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
        o[2] = rest == 2 ? alphabet[(b1 & 0x0F) << 2] : '=';
        o[3] = '=';
    }
}

std::vector<unsigned char> Base64::decode(const char* text, std::size_t n) {
    if (n < 4) return {};
    std::vector<unsigned char> out(n / 4 * 3);
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
    unsigned char* o = out.data();
    for (std::size_t i = 0;; i += 4) {
        const unsigned s0 = kDecode[in[i]], s1 = kDecode[in[i + 1]], s2 = kDecode[in[i + 2]],
                       s3 = kDecode[in[i + 3]];
        if ((s0 | s1 | s2 | s3) < 64) {
            *o++ = static_cast<unsigned char>((s0 << 2) | (s1 >> 4));
            *o++ = static_cast<unsigned char>(((s1 & 0x0F) << 4) | (s2 >> 2));
            *o++ = static_cast<unsigned char>(((s2 & 0x03) << 6) | s3);
            if (i + 8 > n) break;  // fewer than four characters follow: they are ignored
            continue;
        }
        // A character outside the alphabet ends the content. Only the last group keeps
        // the bytes before it, which is where padding belongs.
        if (i + 4 == n && s0 < 64 && s1 < 64) {
            *o++ = static_cast<unsigned char>((s0 << 2) | (s1 >> 4));
            if (s2 < 64) *o++ = static_cast<unsigned char>(((s1 & 0x0F) << 4) | (s2 >> 2));
        }
        break;
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return out;
}

bool Base64::isCanonical(const char* text, std::size_t n) {
    if (n % 4 != 0) return false;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
    for (std::size_t i = 0; i < n; i += 4) {
        const unsigned s0 = kDecode[in[i]], s1 = kDecode[in[i + 1]], s2 = kDecode[in[i + 2]],
                       s3 = kDecode[in[i + 3]];
        if ((s0 | s1 | s2 | s3) < 64) continue;
        // Only the last group may be padded: "xx==" or "xxx=", with the bits after the
        // last byte zero.
        if (i + 4 != n || s0 >= 64 || s1 >= 64 || in[i + 3] != '=') return false;
        if (in[i + 2] == '=') return (s1 & 0x0F) == 0;
        return s2 < 64 && (s2 & 0x03) == 0;
    }
    return true;
}
