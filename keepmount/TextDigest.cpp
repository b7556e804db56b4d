/*
 * Computes the keyed digests. of() runs the same bytes through lane() twice, once with each half
 * of a random per-process key. append() folds a part into a running digest, mixing in the key
 * again. Digests therefore compare only within one process.
 */
#include "TextDigest.h"

#include <cstring>
#include <random>

namespace {

struct Key {
    std::uint64_t a, b;
    // The key is drawn once, on the first call to key(); each 64-bit half joins two random_device
    // draws.
    Key() {
        std::random_device device;
        a = (static_cast<std::uint64_t>(device()) << 32) ^ device();
        b = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }
};

const Key& key() {
    static const Key k;
    return k;
}

inline std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

inline std::uint64_t lane(const char* p, std::size_t n, std::uint64_t seed) {
    // Folding in the length keeps apart inputs that differ only by trailing zero bytes: "a" and
    // "a\0" pad to the same last word.
    std::uint64_t h = mix(seed ^ (n * 0x9e3779b97f4a7c15ULL));
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = mix(h ^ (w + seed)) * 0x9fb21c651e98df25ULL;
    }
    if (i < n) {
        std::uint64_t w = 0;
        std::memcpy(&w, p + i, n - i);
        h = mix(h ^ (w + seed)) * 0x9fb21c651e98df25ULL;
    }
    return mix(h);
}

}  // namespace

TextDigest TextDigest::of(const char* bytes, std::size_t n) {
    const Key& k = key();
    return TextDigest{lane(bytes, n, k.a), lane(bytes, n, k.b)};
}

void TextDigest::append(const TextDigest& part) {
    const Key& k = key();
    a = mix((a ^ k.a) * 0x9e3779b97f4a7c15ULL + part.a);
    b = mix((b + k.b) * 0xc2b2ae3d27d4eb4fULL ^ part.b);
}

void TextDigest::append(std::uint64_t word) { append(TextDigest{word, ~word}); }
