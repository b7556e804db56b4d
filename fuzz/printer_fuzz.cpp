// The printer's entry points on arbitrary bytes: bad input must give text, never a fault.
#include <cstddef>
#include <cstdint>

#include "HostLinkPrinter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (size_t{1} << 16)) return 0;
    const ByteArray bytes(data, data + size);
    HostLinkPrinter::print(bytes);
    HostLinkPrinter::printHostLinkPacket(bytes);
    HostLinkPrinter::printHostLinkMessage(bytes);
    HostLinkPrinter::printHostLinkIrqFrame(bytes);
    return 0;
}
