/*
 * Builds and reads host-link messages over the flat message functions. Each class holds a
 * HostLinkBoundBuffer whose record the flat code writes and reads. A message built here starts as
 * 50 zeroed bytes initialised with its id. Each add calls the flat writer, and a positive return,
 * taken as a shortfall, grows the storage and repeats the add once. A received message copies the
 * bytes and binds the record to them; a value message also lists where each item starts, and its
 * getters use that list until an add switches them back to the flat getters.
 */
#include "HostLinkMessage.h"

#include <limits>

#include "hostlink_message_internal.h"

namespace {

constexpr std::size_t kInitialStorage = 50;

// The flat getters take the item index as one byte, so only the low eight bits of the int reach
// them.
inline uint8_t itemIndex(int index) { return static_cast<uint8_t>(index); }

// Calls a flat reader with an int flag and hands it back as a bool.  A null `ok` is
// tolerated: a forgotten flag should cost the caller its check, not the process.
template <typename Reader>
auto withOk(bool* ok, Reader reader) {
    // The flag starts at 0, so a reader that never sets it reports failure.
    int flag = 0;
    auto result = reader(&flag);
    if (ok) *ok = flag == 1;
    return result;
}

// A received message is read in place: capacity = size = its length.
void bindReceived(HostLinkBoundBuffer<hostLinkMessage_t>& buffer, const ByteArray& bytes) {
    buffer.storage = bytes;
    // The size is set before rebind(), which then makes the capacity equal to it. The record
    // therefore sees exactly the received bytes, with no room left over.
    buffer.record.size = static_cast<uint32_t>(bytes.size());
    buffer.rebind();
}

}  // namespace

// The id is read from the message bytes, and ok is true only when the flat flag is 1.
MessageId HostLinkMessage::messageId(const ByteArray& message, bool* ok) {
    return static_cast<MessageId>(withOk(ok, [&](int* flag) {
        return hostLinkMessageId(message.data(), static_cast<uint32_t>(message.size()), flag);
    }));
}

bool HostLinkMessage::responseMessageId(MessageId id) {
    // Only a flat result of exactly 1 counts as true.
    return hostLinkResponseMessageId(static_cast<uint16_t>(id)) == 1;
}

// ---- HostLinkValueMessage

HostLinkValueMessage::HostLinkValueMessage(MessageId id) {
    // Storage starts at 50 zeroed bytes; anything beyond that comes through the shortfall path in
    // add().
    m_buffer.storage.assign(kInitialStorage, 0);
    hostLinkMessageVariantInit(&m_buffer.record, static_cast<uint16_t>(id), m_buffer.storage.data(),
                               static_cast<uint32_t>(m_buffer.storage.size()));
}

HostLinkValueMessage::HostLinkValueMessage(const ByteArray& bytes) {
    bindReceived(m_buffer, bytes);
    // The item starts are computed once here, and getters then look an item up by its position in
    // this list.
    m_itemStarts = hostlink::messageItemStarts(&m_buffer.record);
    m_indexed = true;
}

// Returns only the first size bytes, which is the written message without the spare storage.
ByteArray HostLinkValueMessage::serialize() const { return m_buffer.head(); }

int HostLinkValueMessage::size() const {
    return hostLinkMessageVariantItemsCount(&m_buffer.record);
}

// A received message's getters find the item through the index of starts, then read it as
// the flat getter would; a message built here (rarely read back) asks the flat getter.
template <typename ReadAt, typename Flat>
auto HostLinkValueMessage::readItem(int index, bool* ok, ReadAt readAt, Flat flat) const {
    return withOk(ok, [&](int* f) {
        const uint8_t i = itemIndex(index);  // as the flat getters take it
        // A built message, or a received one after an add, uses the flat getter, which sets the
        // flag itself.
        if (!m_indexed) return flat(i, f);
        *f = 0;
        // An index past the received items gives a default-constructed value with the flag left at
        // 0, so ok reads false.
        return i < m_itemStarts.size() ? readAt(m_itemStarts[i], f) : decltype(flat(i, f))();
    });
}

std::uint16_t HostLinkValueMessage::getTag(int index, bool* ok) const {
    return readItem(
        index, ok,
        [&](std::uint64_t start, int* f) {
            return hostlink::messageTagAt(&m_buffer.record, start, f);
        },
        [&](uint8_t i, int* f) { return hostLinkMessageVariantGetTag(&m_buffer.record, i, f); });
}

Encoding HostLinkValueMessage::getEnc(int index, bool* ok) const {
    return static_cast<Encoding>(readItem(
        index, ok,
        [&](std::uint64_t start, int* f) {
            return hostlink::messageEncAt(&m_buffer.record, start, f);
        },
        [&](uint8_t i, int* f) { return hostLinkMessageVariantGetEnc(&m_buffer.record, i, f); }));
}

// On the indexed path each getter passes sizeof(Type) as the width, for example 4 for getUint32;
// on the flat path it casts the flat getter's result to Type.
#define TETHRA_VALUE_GETTER(Name, Type, Flat)                                            \
    Type HostLinkValueMessage::Name(int index, bool* ok) const {                         \
        return static_cast<Type>(readItem(                                               \
            index, ok,                                                                   \
            [&](std::uint64_t start, int* f) {                                           \
                return static_cast<Type>(                                                \
                    hostlink::messageValueAt(&m_buffer.record, start, sizeof(Type), f)); \
            },                                                                           \
            [&](uint8_t i, int* f) { return Flat(&m_buffer.record, i, f); }));           \
    }

// Eight getters, one for each width and signedness, all going through readItem.
TETHRA_VALUE_GETTER(getUint8, std::uint8_t, hostLinkMessageVariantGetUint8)
TETHRA_VALUE_GETTER(getUint16, std::uint16_t, hostLinkMessageVariantGetUint16)
TETHRA_VALUE_GETTER(getUint32, std::uint32_t, hostLinkMessageVariantGetUint32)
TETHRA_VALUE_GETTER(getUint64, std::uint64_t, hostLinkMessageVariantGetUint64)
TETHRA_VALUE_GETTER(getInt8, std::int8_t, hostLinkMessageVariantGetInt8)
TETHRA_VALUE_GETTER(getInt16, std::int16_t, hostLinkMessageVariantGetInt16)
TETHRA_VALUE_GETTER(getInt32, std::int32_t, hostLinkMessageVariantGetInt32)
TETHRA_VALUE_GETTER(getInt64, std::int64_t, hostLinkMessageVariantGetInt64)

#undef TETHRA_VALUE_GETTER

bool HostLinkValueMessage::getNil(int index, bool* ok) const {
    bool found = false;
    // The result is true only when the item exists and its encoding is Nil. ok reports whether the
    // item was found, not whether it was Nil.
    const bool nil = getEnc(index, &found) == Nil && found;
    if (ok) *ok = found;
    return nil;
}

ByteArray HostLinkValueMessage::getBin16(int index, bool* ok) const {
    uint16_t length = 0;
    // Both readers return a pointer into the message storage and write the length through the
    // captured reference. The bytes are copied out here, before any add can grow the storage.
    const uint8_t* bytes = readItem(
        index, ok,
        [&](std::uint64_t start, int* f) {
            return hostlink::messageBin16At(&m_buffer.record, start, &length, f);
        },
        [&](uint8_t i, int* f) {
            return hostLinkMessageVariantGetBin16(&m_buffer.record, i, &length, f);
        });
    // A null pointer gives an empty array, and ok says whether the read succeeded.
    if (!bytes) return {};
    return ByteArray(bytes, bytes + length);
}

std::string HostLinkValueMessage::getString(int index, bool* ok) const {
    // The bytes are taken as they are, with no check of their encoding; ok comes from getBin16.
    const ByteArray bytes = getBin16(index, ok);
    return std::string(bytes.begin(), bytes.end());
}

// Runs a flat writer; on a shortfall grows the storage and runs it once more.  A refusal
// (-1) leaves the message as it was.
template <typename Add>
HostLinkValueMessage& HostLinkValueMessage::add(Add addItem) {
    if (m_indexed) {  // a received message that grows: its getters go back to the flat ones
        m_indexed = false;
        m_itemStarts.clear();
    }
    // A positive result is the shortfall: the storage grows by twice that amount and the add runs
    // once more. The second result is ignored, so an item refused again leaves the message as it
    // was.
    const int result = addItem(&m_buffer.record);
    if (result > 0) {
        resize(result);
        addItem(&m_buffer.record);
    }
    return *this;
}

HostLinkValueMessage& HostLinkValueMessage::addValueUint8(unsigned short tag, unsigned char value) {
    return add([&](hostLinkMessage_t* m) { return hostLinkMessageVariantAddUint8(m, tag, value); });
}

HostLinkValueMessage& HostLinkValueMessage::addValueUint16(unsigned short tag,
                                                           unsigned short value) {
    return add(
        [&](hostLinkMessage_t* m) { return hostLinkMessageVariantAddUint16(m, tag, value); });
}

HostLinkValueMessage& HostLinkValueMessage::addValueUint32(unsigned short tag, unsigned int value) {
    return add(
        [&](hostLinkMessage_t* m) { return hostLinkMessageVariantAddUint32(m, tag, value); });
}

HostLinkValueMessage& HostLinkValueMessage::addValueUint64(unsigned short tag,
                                                           std::uint64_t value) {
    return add(
        [&](hostLinkMessage_t* m) { return hostLinkMessageVariantAddUint64(m, tag, value); });
}

HostLinkValueMessage& HostLinkValueMessage::addValueInt8(unsigned short tag, signed char value) {
    return add([&](hostLinkMessage_t* m) { return hostLinkMessageVariantAddInt8(m, tag, value); });
}

HostLinkValueMessage& HostLinkValueMessage::addValueInt16(unsigned short tag, short value) {
    return add([&](hostLinkMessage_t* m) { return hostLinkMessageVariantAddInt16(m, tag, value); });
}

HostLinkValueMessage& HostLinkValueMessage::addValueInt32(unsigned short tag, int value) {
    return add([&](hostLinkMessage_t* m) { return hostLinkMessageVariantAddInt32(m, tag, value); });
}

HostLinkValueMessage& HostLinkValueMessage::addValueInt64(unsigned short tag, std::int64_t value) {
    return add([&](hostLinkMessage_t* m) { return hostLinkMessageVariantAddInt64(m, tag, value); });
}

HostLinkValueMessage& HostLinkValueMessage::addValueNil(unsigned short tag) {
    return add([&](hostLinkMessage_t* m) { return hostLinkMessageVariantAddNil(m, tag); });
}

HostLinkValueMessage& HostLinkValueMessage::addValueBin16(unsigned short tag,
                                                          const ByteArray& bytes) {
    // Longer data would go out with a truncated length and desynchronise every later
    // item, so it is refused like any other item the message cannot take.
    if (bytes.size() > HOSTLINK_MESSAGE_MAX_BIN16) return *this;
    return add([&](hostLinkMessage_t* m) {
        return hostLinkMessageVariantAddBin16(m, tag, bytes.data(),
                                              static_cast<uint16_t>(bytes.size()));
    });
}

HostLinkValueMessage& HostLinkValueMessage::addValueString(unsigned short tag,
                                                           const std::string& text) {
    // Strings go out as raw bytes, under the same Bin16 length limit and the same refusal rule.
    return addValueBin16(tag, ByteArray(text.begin(), text.end()));
}

void HostLinkValueMessage::resize(int missing) {
    if (missing <= 0) return;
    // For example, a shortfall of 5 adds 10 zeroed bytes to what the record sees, while the
    // vector's reserve may grow further.
    m_buffer.grow(2 * static_cast<std::size_t>(missing));
}

// ---- HostLinkUInt16Message

HostLinkUInt16Message::HostLinkUInt16Message(MessageId id) {
    m_buffer.storage.assign(kInitialStorage, 0);
    // Built the same way as a value message: 50 zeroed bytes, initialised with the id.
    hostLinkMessageUint16Init(&m_buffer.record, static_cast<uint16_t>(id), m_buffer.storage.data(),
                              static_cast<uint32_t>(m_buffer.storage.size()));
}

HostLinkUInt16Message::HostLinkUInt16Message(const ByteArray& bytes) {
    // Builds no index, so get() always goes through the flat getter.
    bindReceived(m_buffer, bytes);
}

ByteArray HostLinkUInt16Message::serialize() const { return m_buffer.head(); }

int HostLinkUInt16Message::size() const {
    return hostLinkMessageUint16ItemsCount(&m_buffer.record);
}

HostLinkUInt16Message& HostLinkUInt16Message::addValue(unsigned short value) {
    // The same shortfall-and-retry as add() on value messages; the retry's result is not checked.
    const int result = hostLinkMessageUint16AddItem(&m_buffer.record, value);
    if (result > 0) {
        resize(result);
        hostLinkMessageUint16AddItem(&m_buffer.record, value);
    }
    return *this;
}

std::uint16_t HostLinkUInt16Message::get(int index, bool* ok) const {
    return withOk(ok, [&](int* f) {
        // The index reaches the flat getter as one byte, and ok mirrors the flat flag.
        return hostLinkMessageUint16GetItem(&m_buffer.record, itemIndex(index), f);
    });
}

std::uint16_t HostLinkUInt16Message::operator[](int index) const {
    bool ok = false;
    // The success flag is discarded, so a missing item cannot be told apart from whatever value
    // the flat getter returned.
    return get(index, &ok);
}

void HostLinkUInt16Message::resize(int missing) {
    if (missing <= 0) return;
    // Grows by ten times the shortfall, so 2 missing bytes add 20, and a run of adds grows the
    // storage less often.
    m_buffer.grow(10 * static_cast<std::size_t>(missing));
}
