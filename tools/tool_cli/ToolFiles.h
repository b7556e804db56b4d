// Files as the TA tools read and write them: whole, with '-' for standard input or output,
// and every failure a Failure naming the file and the system's reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace toolcli {

using Bytes = std::vector<uint8_t>;

// The whole file, or standard input for "-". Fails with "cannot read NAME: REASON" (a
// folder, a missing or unreadable file, no memory, or more than `limit` bytes).
Bytes readInput(const std::string &path, std::size_t limit = std::numeric_limits<std::size_t>::max());

// Replaces the file with data, or writes to standard output for "-". Fails with
// "cannot write NAME: REASON".
void writeOutput(const std::string &path, const void *data, std::size_t size);

// "standard input" / "standard output" for "-", else the path: names for messages.
std::string inputName(const std::string &path);
std::string outputName(const std::string &path);

} // namespace toolcli
