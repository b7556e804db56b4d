// Keyed 128-bit digests, so that a sync can tell that its store text is the one the
// partition was last given without keeping that text. The key is drawn at random when
// the process starts: contents chosen by a client cannot be made to collide on purpose
// without it, and two different texts share a digest with odds of about 2^-128.
#pragma once

#include <cstddef>
#include <cstdint>

struct TextDigest {
    std::uint64_t a = 0;
    std::uint64_t b = 0;

    bool operator==(const TextDigest& other) const { return a == other.a && b == other.b; }
    bool operator!=(const TextDigest& other) const { return !(*this == other); }

    // The digest of n bytes.
    static TextDigest of(const char* bytes, std::size_t n);
    // Appends part to a sequence: the result depends on every part and on their order.
    void append(const TextDigest& part);
    void append(std::uint64_t word);
};
