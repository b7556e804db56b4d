/*
 * Builds and reads host-link messages held in caller-owned buffers: a 3-byte header of id and item
 * count, followed either by bare 16-bit values or by tagged items whose encoding byte fixes their
 * width. Every add goes through reserve, which checks the header, the 255-item cap and the free
 * space before anything is written; only then is the count byte raised and the item appended.
 * Readers find item i by walking from the header with itemEnd, bounded by capacity, and read each
 * field through the bounds check in fieldAt. The hostlink:: helpers expose that walk and those
 * field reads to C++ code, and the C getters are thin wrappers over them.
 */
#include "hostlink_message.h"

#include <limits.h>
#include <string.h>

#include "hostlink_message_internal.h"

namespace {

// The one-byte item count sits right after the 2-byte id, at offset 2.
constexpr uint32_t kCountOffset = 2;
constexpr uint32_t kItemHeader = 3;   // tag:16, encoding:8
constexpr uint32_t kBin16Header = 5;  // tag:16, encoding:8, length:16

inline uint16_t readLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline uint64_t readLe(const uint8_t* p, unsigned width) {
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

inline void writeLe(uint8_t* p, uint64_t v, unsigned width) {
    for (unsigned i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Value width of each encoding from 0xC0 to 0xD3; -1 where the encoding is not listed.
// Bin16 (0xC5) is -1 here too: its width is carried in the item.
constexpr int kWidths[] = {0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 2, 4, 8, 1, 2, 4, 8};

// Indexes the table from Nil: Uint32 (0xCE) is entry 14, with width 4; encodings below Nil or
// above Int64 give -1.
inline int valueWidth(uint8_t encoding) {
    if (encoding < Nil || encoding > Int64) return -1;
    return kWidths[encoding - Nil];
}

// With a capacity under 3 the record keeps size 0, which reserve refuses, so every later add on a
// small buffer fails with -1.
void init(hostLinkMessage_t* message, uint16_t messageId, uint8_t* buffer, uint32_t capacity) {
    message->data = buffer;
    message->capacity = capacity;
    message->size = 0;
    if (capacity < HOSTLINK_MESSAGE_HEADER_SIZE) return;
    writeLe(buffer, messageId, 2);
    buffer[kCountOffset] = 0;
    message->size = HOSTLINK_MESSAGE_HEADER_SIZE;
}

// The common part of every append: -1 when the record has no header, is inconsistent or
// already holds 255 items; otherwise the shortfall in bytes, 0 when `bytes` more fit.
int reserve(const hostLinkMessage_t* message, uint64_t bytes) {
    // Catches a record that was never initialized or whose size was set beyond its capacity.
    if (message->size < HOSTLINK_MESSAGE_HEADER_SIZE || message->size > message->capacity)
        return -1;
    // The count is one byte; a 256th item would wrap it to 0 and hide every item.
    if (message->data[kCountOffset] >= HOSTLINK_MESSAGE_MAX_ITEMS) return -1;
    const uint64_t need = message->size + bytes;
    // size is 32-bit, so a message growing past UINT32_MAX cannot be represented and is refused.
    if (need > UINT32_MAX) return -1;
    if (need > message->capacity) {
        // For example, size 10, capacity 12 and 6 more bytes give a need of 16 and a shortfall of
        // 4; a shortfall too big for an int is refused instead.
        const uint64_t missing = need - message->capacity;
        return missing > INT_MAX ? -1 : static_cast<int>(missing);
    }
    return 0;
}

// Appends one item: tag, encoding, `width` bytes of `value`, then `extra` bytes copied from
// `bytes` (the data of a Bin16, whose `value` is its length).
int addItem(hostLinkMessage_t* message, uint16_t tag, uint8_t encoding, uint64_t value,
            unsigned width, const uint8_t* bytes = nullptr, uint32_t extra = 0) {
    // An item takes 3 header bytes plus its width plus extra: a Uint16 takes 5 bytes, and a Bin16
    // of 4 bytes takes 3 + 2 + 4 = 9.
    const int r = reserve(message, uint64_t{kItemHeader} + width + extra);
    if (r != 0) return r;
    uint8_t* p = message->data + message->size;
    // The count is raised only after reserve succeeded, so a refused item leaves the record
    // untouched.
    ++message->data[kCountOffset];
    writeLe(p, tag, 2);
    p[2] = encoding;
    // Width 0, as for Nil, writes nothing here.
    writeLe(p + kItemHeader, value, width);
    if (extra > 0) memcpy(p + kItemHeader + width, bytes, extra);
    message->size += kItemHeader + width + extra;
    return 0;
}

inline uint32_t itemsCount(const hostLinkMessage_t* message) {
    // A record without a full header reports no items, so readers never touch the count byte of a
    // buffer that is too small.
    if (message->size < HOSTLINK_MESSAGE_HEADER_SIZE ||
        message->capacity < HOSTLINK_MESSAGE_HEADER_SIZE)
        return 0;
    return message->data[kCountOffset];
}

// The offset just past the item at pos, whose header must lie within end; false when it
// does not. An unlisted encoding (width -1) makes a 2-byte item.
bool itemEnd(const hostLinkMessage_t* message, uint64_t pos, uint64_t end, uint64_t* next) {
    // The header, and for Bin16 its length field as well, must lie within end before either is
    // read.
    if (pos + kItemHeader > end) return false;
    const uint8_t encoding = message->data[pos + 2];
    // A Bin16 item spans 5 bytes plus its stored length: at pos 3 with length 4, the next item
    // starts at 12.
    if (encoding == Bin16) {
        if (pos + kBin16Header > end) return false;
        *next = pos + kBin16Header + readLe16(message->data + pos + kItemHeader);
    } else {
        *next = pos + static_cast<uint64_t>(valueWidth(encoding) + static_cast<int>(kItemHeader));
    }
    return true;
}

// Offset of item `index`, found by stepping over the items before it; false when the item
// does not exist.  Positions are 64-bit so that no length read from the message can wrap.
bool findItem(const hostLinkMessage_t* message, uint8_t index, uint64_t* start) {
    // An index at or beyond the count byte is absent even when more bytes follow.
    if (index >= itemsCount(message)) return false;
    uint64_t pos = HOSTLINK_MESSAGE_HEADER_SIZE;
    // Walks from the first item on every call, bounding each step by capacity, so reading n items
    // by index steps over about n*n/2 items; messageItemStarts walks once.
    for (unsigned i = 0; i < index; ++i)
        if (!itemEnd(message, pos, message->capacity, &pos)) return false;
    *start = pos;
    return true;
}

// Pointer to `bytes` bytes at `offset` into the item at start, or null when they lie outside.
const uint8_t* fieldAt(const hostLinkMessage_t* message, uint64_t start, uint32_t offset,
                       uint32_t bytes) {
    // The sum is taken in 64 bits, so a large start or offset cannot wrap past the check.
    if (start + offset + bytes > message->capacity) return nullptr;
    return message->data + start + offset;
}

}  // namespace

namespace hostlink {

// Collects every item's offset in one pass; the walk stops at the first item whose header runs
// past capacity, so the vector can hold fewer entries than the count byte.
std::vector<uint64_t> messageItemStarts(const hostLinkMessage_t* message) {
    std::vector<uint64_t> starts;
    const uint32_t count = itemsCount(message);
    starts.reserve(count);
    uint64_t pos = HOSTLINK_MESSAGE_HEADER_SIZE;
    for (uint32_t i = 0; i < count; ++i) {
        starts.push_back(pos);
        // The end of the last item is not computed, since no start follows it; its fields are
        // still bounds-checked when read through the At helpers.
        if (i + 1 < count && !itemEnd(message, pos, message->capacity, &pos)) break;
    }
    return starts;
}

uint16_t messageTagAt(const hostLinkMessage_t* message, uint64_t start, int* ok) {
    // Offsets inside an item: the tag at 0, the encoding at 2 and the value from 3, each checked
    // against capacity through fieldAt.
    const uint8_t* p = fieldAt(message, start, 0, 2);
    *ok = p != nullptr;
    return p ? readLe16(p) : 0;
}

uint8_t messageEncAt(const hostLinkMessage_t* message, uint64_t start, int* ok) {
    const uint8_t* p = fieldAt(message, start, 2, 1);
    *ok = p != nullptr;
    return p ? *p : 0;
}

uint64_t messageValueAt(const hostLinkMessage_t* message, uint64_t start, unsigned width, int* ok) {
    const uint8_t* p = fieldAt(message, start, kItemHeader, width);
    *ok = p != nullptr;
    return p ? readLe(p, width) : 0;
}

const uint8_t* messageBin16At(const hostLinkMessage_t* message, uint64_t start, uint16_t* length,
                              int* ok) {
    *ok = 0;
    *length = 0;
    // There are two checks: the 5-byte header with its length field must fit before the length is
    // read, then the data that length announces must fit too.
    if (start + kBin16Header > message->capacity) return nullptr;
    const uint16_t n = readLe16(message->data + start + kItemHeader);
    if (start + kBin16Header + n > message->capacity) return nullptr;
    *ok = 1;
    *length = n;
    return message->data + start + kBin16Header;
}

}  // namespace hostlink

namespace {

// The flat getters: find the item, then read it.
uint64_t getValue(const hostLinkMessage_t* message, uint8_t index, unsigned width, int* ok) {
    uint64_t start = 0;
    *ok = 0;
    // *ok is cleared first so that a missing item reports failure; messageValueAt overwrites it
    // only when the item was found.
    return findItem(message, index, &start) ? hostlink::messageValueAt(message, start, width, ok)
                                            : 0;
}

}  // namespace

extern "C" {

// Reads the first two bytes little-endian; shorter input sets *ok to 0 and returns 0.
uint16_t hostLinkMessageId(const uint8_t* message, uint32_t length, int* ok) {
    *ok = length >= 2 ? 1 : 0;
    return *ok ? readLe16(message) : 0;
}

// For example, 0x8001 gives 1 and 0x0001 gives 0; UnsupportedMessageResponse (0x8000) also counts
// as a response.
int hostLinkResponseMessageId(uint16_t messageId) { return (messageId & 0x8000) ? 1 : 0; }

int hostLinkMessageLayout(uint16_t messageId) {
    switch (messageId) {
        case SetStateMessage:
        case StateChangedMessage:
        case InputEventMessage:
        case DataTransfer:
        case TcpTunnelingMessage:
        case SetStateResponseMessage:
        case GetStateResponseMessage:
        case DataTransferResponseMessage:
        case TcpTunnelingResponseMessage:
            return HostLinkLayoutValues;
        case GetStateMessage:
        case SubscribeStateMessage:
        case UnsubscribeStateMessage:
        case SubscribeStateResponseMessage:
        case UnsubscribeStateResponseMessage:
            return HostLinkLayoutStateList;
        default:
            return HostLinkLayoutNone;
    }
}

void hostLinkMessageUint16Init(hostLinkMessage_t* message, uint16_t messageId, uint8_t* buffer,
                               uint32_t capacity) {
    init(message, messageId, buffer, capacity);
}

int hostLinkMessageUint16AddItem(hostLinkMessage_t* message, uint16_t value) {
    // List items carry no tag or encoding, just 2 bytes, but they pass through the same reserve,
    // so the 255-item cap and the shortfall rule apply.
    const int r = reserve(message, 2);
    if (r != 0) return r;
    ++message->data[kCountOffset];
    writeLe(message->data + message->size, value, 2);
    message->size += 2;
    return 0;
}

uint8_t hostLinkMessageUint16ItemsCount(const hostLinkMessage_t* message) {
    // Checks only capacity, unlike itemsCount, so the count is read whenever the buffer holds a
    // header.
    return message->capacity < HOSTLINK_MESSAGE_HEADER_SIZE ? 0 : message->data[kCountOffset];
}

uint16_t hostLinkMessageUint16GetItem(const hostLinkMessage_t* message, uint8_t index, int* ok) {
    // Items have a fixed size, so the offset is direct: index 4 sits at 3 + 8 = 11 and needs a
    // capacity of at least 13.
    const uint64_t offset = HOSTLINK_MESSAGE_HEADER_SIZE + 2u * index;
    *ok = index < hostLinkMessageUint16ItemsCount(message) && offset + 2 <= message->capacity;
    return *ok ? readLe16(message->data + offset) : 0;
}

void hostLinkMessageVariantInit(hostLinkMessage_t* message, uint16_t messageId, uint8_t* buffer,
                                uint32_t capacity) {
    init(message, messageId, buffer, capacity);
}

int hostLinkMessageVariantAddUint8(hostLinkMessage_t* message, uint16_t tag, uint8_t value) {
    return addItem(message, tag, Uint8, value, 1);
}

int hostLinkMessageVariantAddUint16(hostLinkMessage_t* message, uint16_t tag, uint16_t value) {
    return addItem(message, tag, Uint16, value, 2);
}

int hostLinkMessageVariantAddUint32(hostLinkMessage_t* message, uint16_t tag, uint32_t value) {
    return addItem(message, tag, Uint32, value, 4);
}

int hostLinkMessageVariantAddUint64(hostLinkMessage_t* message, uint16_t tag, uint64_t value) {
    return addItem(message, tag, Uint64, value, 8);
}

int hostLinkMessageVariantAddInt8(hostLinkMessage_t* message, uint16_t tag, int8_t value) {
    // Signed values are stored as their two's-complement bits at the same width, so -1 as an Int8
    // is written as 0xFF.
    return addItem(message, tag, Int8, static_cast<uint8_t>(value), 1);
}

int hostLinkMessageVariantAddInt16(hostLinkMessage_t* message, uint16_t tag, int16_t value) {
    return addItem(message, tag, Int16, static_cast<uint16_t>(value), 2);
}

int hostLinkMessageVariantAddInt32(hostLinkMessage_t* message, uint16_t tag, int32_t value) {
    return addItem(message, tag, Int32, static_cast<uint32_t>(value), 4);
}

int hostLinkMessageVariantAddInt64(hostLinkMessage_t* message, uint16_t tag, int64_t value) {
    return addItem(message, tag, Int64, static_cast<uint64_t>(value), 8);
}

int hostLinkMessageVariantAddNil(hostLinkMessage_t* message, uint16_t tag) {
    return addItem(message, tag, Nil, 0, 0);
}

int hostLinkMessageVariantAddBin16(hostLinkMessage_t* message, uint16_t tag, const uint8_t* bytes,
                                   uint16_t length) {
    // A null pointer is accepted only for an empty Bin16, where addItem skips the memcpy.
    if (length > 0 && bytes == nullptr) return -1;
    // The length goes in as the 2-byte value field, followed by the bytes themselves as the extra
    // part.
    return addItem(message, tag, Bin16, length, 2, bytes, length);
}

uint8_t hostLinkMessageVariantItemsCount(const hostLinkMessage_t* message) {
    return static_cast<uint8_t>(itemsCount(message));
}

uint16_t hostLinkMessageVariantGetTag(const hostLinkMessage_t* message, uint8_t index, int* ok) {
    uint64_t start = 0;
    *ok = 0;
    return findItem(message, index, &start) ? hostlink::messageTagAt(message, start, ok) : 0;
}

uint8_t hostLinkMessageVariantGetEnc(const hostLinkMessage_t* message, uint8_t index, int* ok) {
    uint64_t start = 0;
    *ok = 0;
    return findItem(message, index, &start) ? hostlink::messageEncAt(message, start, ok) : 0;
}

uint8_t hostLinkMessageVariantGetUint8(const hostLinkMessage_t* message, uint8_t index, int* ok) {
    return static_cast<uint8_t>(getValue(message, index, 1, ok));
}

uint16_t hostLinkMessageVariantGetUint16(const hostLinkMessage_t* message, uint8_t index, int* ok) {
    return static_cast<uint16_t>(getValue(message, index, 2, ok));
}

uint32_t hostLinkMessageVariantGetUint32(const hostLinkMessage_t* message, uint8_t index, int* ok) {
    return static_cast<uint32_t>(getValue(message, index, 4, ok));
}

uint64_t hostLinkMessageVariantGetUint64(const hostLinkMessage_t* message, uint8_t index, int* ok) {
    return getValue(message, index, 8, ok);
}

int8_t hostLinkMessageVariantGetInt8(const hostLinkMessage_t* message, uint8_t index, int* ok) {
    // Reinterprets the stored bits, so a stored 0xFF reads back as -1.
    return static_cast<int8_t>(hostLinkMessageVariantGetUint8(message, index, ok));
}

int16_t hostLinkMessageVariantGetInt16(const hostLinkMessage_t* message, uint8_t index, int* ok) {
    return static_cast<int16_t>(hostLinkMessageVariantGetUint16(message, index, ok));
}

int32_t hostLinkMessageVariantGetInt32(const hostLinkMessage_t* message, uint8_t index, int* ok) {
    return static_cast<int32_t>(hostLinkMessageVariantGetUint32(message, index, ok));
}

int64_t hostLinkMessageVariantGetInt64(const hostLinkMessage_t* message, uint8_t index, int* ok) {
    return static_cast<int64_t>(hostLinkMessageVariantGetUint64(message, index, ok));
}

int hostLinkMessageVariantGetNil(const hostLinkMessage_t* message, uint8_t index, int* ok) {
    // The left side runs first and sets *ok, so the Nil test counts only when the encoding could
    // actually be read.
    return hostLinkMessageVariantGetEnc(message, index, ok) == Nil && *ok ? 1 : 0;
}

const uint8_t* hostLinkMessageVariantGetBin16(const hostLinkMessage_t* message, uint8_t index,
                                              uint16_t* length, int* ok) {
    *ok = 0;
    *length = 0;
    uint64_t start = 0;
    // A missing item returns null, with *length and *ok left at the 0 set above.
    if (!findItem(message, index, &start)) return nullptr;
    return hostlink::messageBin16At(message, start, length, ok);
}

}  // extern "C"
