// Test helper: "01 00 CC" -> ByteArray, so that byte tables read like the wire.
#ifndef TETHRA_TESTS_HEX_BYTES_H
#define TETHRA_TESTS_HEX_BYTES_H

#include <sstream>
#include <string>

#include "ByteArray.h"

inline ByteArray hexBytes(const std::string& text) {
    ByteArray out;
    std::istringstream in(text);
    unsigned value = 0;
    while (in >> std::hex >> value) out.push_back(static_cast<unsigned char>(value));
    return out;
}

#endif
