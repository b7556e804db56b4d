// Test helper: "01 00 CC" -> ByteArray, so that byte tables read like the wire.
#ifndef TETHRA_TESTS_HEX_BYTES_H
#define TETHRA_TESTS_HEX_BYTES_H

#include <stdexcept>
#include <string>

#include "ByteArray.h"
#include "Hex.h"

// A table that is not hex is a fault of the test itself: it stops the test.
inline ByteArray hexBytes(const std::string& text) {
    ByteArray out;
    if (!toolcli::parseHex(text, &out)) throw std::invalid_argument("not hex: " + text);
    return out;
}

#endif
