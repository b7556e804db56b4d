// The one buffer type of the host link: a growable run of unsigned bytes.
// Shared by libtethra and the serial device library, so it lives apart from both.
#ifndef TETHRA_BYTEARRAY_H
#define TETHRA_BYTEARRAY_H

#include <vector>

using ByteArray = std::vector<unsigned char>;

#endif
