// Hex text of bytes, as the simulator prints and reads them: "ff fe 08 00".
#ifndef HOSTSIM_HEX_H
#define HOSTSIM_HEX_H

#include <string>

#include "ByteArray.h"

namespace hostsim {

// Lower-case pairs separated by single blanks; "" for no bytes.
std::string toHex(const ByteArray& bytes);

// Pairs of hex digits, blanks allowed anywhere between pairs ("fffe 0800" or "ff fe 08 00").
// False for anything else (odd digit count, other characters).
bool parseHex(const std::string& text, ByteArray* bytes);

}  // namespace hostsim

#endif
