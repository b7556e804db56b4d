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
Bytes readInput(const std::string& path,
                std::size_t limit = std::numeric_limits<std::size_t>::max());

// Who may read what a tool writes: a secret (key material, plain data) only its owner,
// whatever the umask; a public file whoever the umask lets.
enum class Secrecy { Secret, Public };

// Replaces the file with data, or writes to standard output for "-". The data goes to a new
// file beside it (mode 0600 for a secret, 0644 less the umask for a public file), is synced,
// and is then renamed over it: a symbolic link there is replaced, not followed, and on any
// failure the old file stays as it was. A character device (/dev/null) is written to as it
// is; a folder, socket or pipe is refused. Fails with "cannot write NAME: REASON".
void writeOutput(const std::string& path, const void* data, std::size_t size, Secrecy secrecy);

// Secrets (key material, plain data) are wiped from memory once they are let go:
// readInput leaves no copy behind as its buffer grows, wipe() clears every byte a buffer
// holds, and a Wiped clears its buffer when it goes out of scope, on every path.
void wipe(Bytes& secret);
class Wiped {
public:
    explicit Wiped(Bytes& secret) : m_secret(secret) {}
    ~Wiped() { wipe(m_secret); }
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;

private:
    Bytes& m_secret;
};

// "standard input" / "standard output" for "-", else the path: names for messages.
std::string inputName(const std::string& path);
std::string outputName(const std::string& path);

}  // namespace toolcli
