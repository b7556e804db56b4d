// keepmount's readers of outside text: the const partition's load text, read the way the
// daemon reads it (LoadTextReader into a tree), and Base64 values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Base64.h"
#include "ConstFs.h"
#include "RecordText.h"

namespace {

std::vector<std::string> recordsOf(const uint8_t* data, size_t size, size_t piece) {
    std::vector<std::string> records;
    recordtext::LoadTextReader reader(
        [&](const std::string& record) { records.push_back(record); });
    for (size_t at = 0; at < size; at += piece)
        reader.feed(reinterpret_cast<const char*>(data) + at,
                    piece < size - at ? piece : size - at);
    reader.finish();
    return records;
}

std::string encode(const unsigned char* bytes, size_t n) {
    std::string text(Base64::encodedSize(n), '=');
    if (n > 0) Base64::encode(bytes, n, &text[0]);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The const partition is small; 64 KiB of load text is already far beyond it.
    if (size > (size_t{1} << 16)) return 0;

    // The text arrives from the reader in pieces of any size: cutting it must not matter.
    const std::vector<std::string> records = recordsOf(data, size, size + 1);
    const size_t piece = size == 0 ? 1 : 1 + data[0] % 7;
    if (recordsOf(data, size, piece) != records) __builtin_trap();

    // Entered into a tree, and looked at as FUSE would; no tool ever runs here.
    PartitionTools tools(
        PartitionToolPaths{"/nonexistent/fw_printconst", "/nonexistent/fw_setconst"});
    ConstFs fs(tools);
    for (const std::string& record : records) fs.addFromRecordLine(record);
    for (const std::string& record : records) {
        const std::string key = record.substr(0, record.find('='));
        fs.listdir(key);
        FileOffset fileSize = 0;
        // (A key may name a folder and a file at once; open finds the folder.)
        if (fs.fileStat(key, &fileSize) && !fs.isFolder(key)) {
            const int fd = fs.open(key, 0);
            std::vector<char> content(static_cast<size_t>(fileSize));
            if (fd < 0 || fs.read(fd, content.data(), content.size(), 0) != fileSize)
                __builtin_trap();
            fs.close(fd);
        }
    }

    // What keepmount writes it must read back unchanged.
    const std::string encoded = encode(data, size);
    const std::vector<unsigned char> decoded = Base64::decode(encoded.data(), encoded.size());
    if (decoded != std::vector<unsigned char>(data, data + size)) __builtin_trap();
    // A value counts as the tree's exactly when reading and writing it gives it back.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<unsigned char> read = Base64::decode(text.data(), text.size());
    const bool roundTrips = encode(read.data(), read.size()) == text;
    if (Base64::isCanonical(text.data(), text.size()) != roundTrips) __builtin_trap();
    return 0;
}
