// Host-link messages over ByteArray: value messages (tagged, typed items) and 16-bit lists
// (state ids), each owning a growing buffer and built with the flat codec.
#ifndef TETHRA_HOSTLINKMESSAGE_H
#define TETHRA_HOSTLINKMESSAGE_H

#include <cstdint>
#include <string>

#include "ByteArray.h"
#include "HostLinkBoundBuffer.h"
#include "TethraExport.h"
#include "hostlink_message.h"

class TETHRA_EXPORT HostLinkMessage {
public:
    HostLinkMessage() = delete;

    // The id of a message; `ok` is false for fewer than 2 bytes.
    static MessageId messageId(const ByteArray& message, bool* ok);
    // True for a response id (bit 15 set).
    static bool responseMessageId(MessageId id);
};

class TETHRA_EXPORT HostLinkMessageSerializable {
public:
    virtual ~HostLinkMessageSerializable() = default;
    virtual ByteArray serialize() const = 0;
};

// Readers take an item index as 8 bits (index 256 reads item 0) and an `ok` flag that is
// true exactly when the item and its value lie within the message (pass it; a null
// pointer is tolerated but leaves the caller blind to bad input).  Adders grow the
// storage as needed and drop an item the message cannot take (a 256th item, a Bin16 of
// more than 65535 bytes); they return the message so that calls chain.
class TETHRA_EXPORT HostLinkValueMessage : public HostLinkMessageSerializable {
public:
    // An empty message (id, count 0) in 50 bytes of storage.
    explicit HostLinkValueMessage(MessageId id);
    // Reads received bytes as they are; malformed content shows as ok false in readers.
    explicit HostLinkValueMessage(const ByteArray& bytes);

    ByteArray serialize() const override;
    // Number of items, from the count byte.
    int size() const;

    std::uint16_t getTag(int index, bool* ok) const;
    Encoding getEnc(int index, bool* ok) const;
    // The typed getters read the item's value at their own width whatever its encoding.
    std::uint8_t getUint8(int index, bool* ok) const;
    std::uint16_t getUint16(int index, bool* ok) const;
    std::uint32_t getUint32(int index, bool* ok) const;
    std::uint64_t getUint64(int index, bool* ok) const;
    std::int8_t getInt8(int index, bool* ok) const;
    std::int16_t getInt16(int index, bool* ok) const;
    std::int32_t getInt32(int index, bool* ok) const;
    std::int64_t getInt64(int index, bool* ok) const;
    bool getNil(int index, bool* ok) const;
    // Copy of a Bin16 item's bytes; empty when ok is false.
    ByteArray getBin16(int index, bool* ok) const;
    std::string getString(int index, bool* ok) const;

    HostLinkValueMessage& addValueUint8(unsigned short tag, unsigned char value);
    HostLinkValueMessage& addValueUint16(unsigned short tag, unsigned short value);
    HostLinkValueMessage& addValueUint32(unsigned short tag, unsigned int value);
    HostLinkValueMessage& addValueUint64(unsigned short tag, std::uint64_t value);
    HostLinkValueMessage& addValueInt8(unsigned short tag, signed char value);
    HostLinkValueMessage& addValueInt16(unsigned short tag, short value);
    HostLinkValueMessage& addValueInt32(unsigned short tag, int value);
    HostLinkValueMessage& addValueInt64(unsigned short tag, std::int64_t value);
    HostLinkValueMessage& addValueNil(unsigned short tag);
    HostLinkValueMessage& addValueBin16(unsigned short tag, const ByteArray& bytes);
    // Text travels as Bin16 without a terminator.
    HostLinkValueMessage& addValueString(unsigned short tag, const std::string& text);

    // Adds 2 * missing zeroed bytes of storage.
    void resize(int missing);

private:
    template <typename Add>
    HostLinkValueMessage& add(Add addItem);
    template <typename ReadAt, typename Flat>
    auto readItem(int index, bool* ok, ReadAt readAt, Flat flat) const;

    HostLinkBoundBuffer<hostLinkMessage_t> m_buffer;
    // Where each item of a received message starts, found in one walk when it arrives:
    // reading all its items then costs time linear in its size, not quadratic.
    std::vector<std::uint64_t> m_itemStarts;
    bool m_indexed = false;
};

class TETHRA_EXPORT HostLinkUInt16Message : public HostLinkMessageSerializable {
public:
    // An empty list (id, count 0) in 50 bytes of storage.
    explicit HostLinkUInt16Message(MessageId id);
    // Reads received bytes as they are; malformed content shows as ok false in get().
    explicit HostLinkUInt16Message(const ByteArray& bytes);

    ByteArray serialize() const override;
    int size() const;

    // Appends one value; a 256th is dropped.
    HostLinkUInt16Message& addValue(unsigned short value);
    std::uint16_t get(int index, bool* ok) const;
    // 0 for an index that does not exist.
    std::uint16_t operator[](int index) const;

    // Adds 10 * missing zeroed bytes of storage, room for about five more values.
    void resize(int missing);

private:
    HostLinkBoundBuffer<hostLinkMessage_t> m_buffer;
};

#endif
