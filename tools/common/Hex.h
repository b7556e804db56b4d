// Bytes as hex text and back, as every tool prints and reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace toolcli {

enum class HexLetters { Lower, Upper };

// Two hex digits a byte, joined by `separator`: "fffe0800", or "ff fe 08 00" with " ".
std::string toHex(const void* data, std::size_t size, const char* separator = "",
                  HexLetters letters = HexLetters::Lower);
inline std::string toHex(const std::vector<std::uint8_t>& bytes, const char* separator = "",
                         HexLetters letters = HexLetters::Lower) {
    return toHex(bytes.data(), bytes.size(), separator, letters);
}

// Pairs of hex digits in either case, with any run of blanks (line ends included), ':' or
// '-' between pairs: "fffe0800", "ff fe 08 00", "FF:FE:08:00". False for anything else (an
// odd digit count, a separator inside a pair, other characters), leaving `bytes` alone.
bool parseHex(const std::string& text, std::vector<std::uint8_t>* bytes);

}  // namespace toolcli
