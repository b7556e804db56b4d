// keepmount's readers of outside text: Base64 values and the const partition's load text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Base64.h"
#include "ConstFs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The const partition is small; 64 KiB of load text is already far beyond it.
    if (size > (size_t{1} << 16)) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    Base64::b64decode(text);
    for (const std::string& record : ConstFs::recordsFromLoadText(text)) {
        const std::size_t eq = record.find('=');
        ConstFs::isStorableName(record.substr(0, eq));
        if (eq != std::string::npos) Base64::b64decode(record.substr(eq + 1));
    }

    // What keepmount writes it must read back unchanged.
    const std::vector<unsigned char> bytes(data, data + size);
    if (Base64::b64decode(Base64::b64encode(bytes)) != bytes) __builtin_trap();
    return 0;
}
