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

// Secrets (key material, plain data) are wiped from memory once they are let go:
// readInput leaves no copy behind as its buffer grows, wipe() clears every byte a buffer
// holds, and a Wiped clears its buffer when it goes out of scope, on every path.
void wipe(Bytes &secret);
class Wiped {
public:
    explicit Wiped(Bytes &secret) : m_secret(secret) {}
    ~Wiped() { wipe(m_secret); }
    Wiped(const Wiped &) = delete;
    Wiped &operator=(const Wiped &) = delete;

private:
    Bytes &m_secret;
};

// "standard input" / "standard output" for "-", else the path: names for messages.
std::string inputName(const std::string &path);
std::string outputName(const std::string &path);

} // namespace toolcli
