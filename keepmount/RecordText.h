// The two texts exchanged with the const partition's tools. Each variable of the tree is
// named "TEE_" + path; a folder's value is ".", a file's the Base64 of its content.
//
// - The load text, printed by the reader: "name=value" lines. LoadTextReader takes it in
//   pieces as they arrive and hands on the lines of the tree without their prefix.
// - The store text, read by the writer: "name value" lines set a variable, a "name" line
//   alone removes one. StoreTextWriter writes it into an anonymous file in blocks, never
//   holding the whole text, and keeps a digest of it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "TextDigest.h"

namespace recordtext {

constexpr char kVariablePrefix[] = "TEE_";
constexpr std::size_t kVariablePrefixLength = sizeof kVariablePrefix - 1;

// Cuts a load text at every "\n" (the text after the last one counts too) and hands each
// line that begins with "TEE_" to the sink, without that prefix: a record "key=value".
// Nothing is trimmed. A line is held only until its end arrives.
class LoadTextReader {
public:
    using RecordSink = std::function<void(const std::string& record)>;

    explicit LoadTextReader(RecordSink sink) : m_sink(std::move(sink)) {}

    void feed(const char* bytes, std::size_t n);
    // The end of the text: hands on its last line, which has no "\n".
    void finish();

private:
    void line(std::size_t start, std::size_t end);

    RecordSink m_sink;
    std::string m_pending;  // the part of a line that has arrived so far
};

class StoreTextWriter {
public:
    enum class Mode { File, DigestOnly };

    explicit StoreTextWriter(Mode mode = Mode::File);
    ~StoreTextWriter();
    StoreTextWriter(const StoreTextWriter&) = delete;
    StoreTextWriter& operator=(const StoreTextWriter&) = delete;

    // A store line; valueDigest is that of value.
    void store(const std::string& key, const char* value, std::size_t valueLength,
               const TextDigest& valueDigest);
    // A removal line.
    void remove(const std::string& key);

    // Writes what is left and rewinds: the descriptor to give the writer, which stays
    // ours, or -1 when the text could not be written.
    int finish();
    const TextDigest& digest() const { return m_digest; }
    // The bytes the store lines hold: what the partition keeps of the text.
    std::size_t storedBytes() const { return m_storedBytes; }

    // The bytes of a store line, as storedBytes() counts it.
    static std::size_t storeLineBytes(std::size_t keyLength, std::size_t valueLength) {
        return kVariablePrefixLength + keyLength + 1 + valueLength + 1;
    }

private:
    void put(const char* bytes, std::size_t n);
    bool drain();
    void append(const char* bytes, std::size_t n);

    Mode m_mode;
    int m_fd = -1;
    bool m_ok = true;
    std::string m_block;
    TextDigest m_digest;
    std::size_t m_storedBytes = 0;
};

}  // namespace recordtext
