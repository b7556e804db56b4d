/*
 * Host-link messages, flat C interface.
 *
 * Keeps an older interface (int ok flags, out-parameters, unprefixed enumerators) for the
 * C callers that use it; new C++ code uses the classes and follows the conventions of the
 * newer C++ headers (HostLinkPacketCutter.h, HostLinkFrameAssembler.h).
 *
 * Every message starts with  id:16 | count:8  (little-endian) followed by `count` items:
 *   16-bit lists:  value:16 ...
 *   values:        tag:16 | encoding:8 | value ...   (Bin16: length:16 then the bytes)
 *
 * Writers append to a caller-owned buffer described by hostLinkMessage_t and return 0 when
 * the item was appended, a positive number of bytes the buffer lacks (nothing is written;
 * enlarge the buffer, set `capacity` and call again), or -1 when the message cannot take
 * the item.  Both layouts hold at most 255 items, since the count is one byte, and a Bin16
 * value at most 65535 bytes; anything beyond is refused with -1 rather than written with a
 * wrapped count or length.
 *
 * Readers treat `capacity` as the end of the message, store 1 or 0 in *ok and return 0
 * (or NULL) on failure.  Nothing here logs, allocates or keeps state.
 */
#ifndef TETHRA_HOSTLINK_MESSAGE_H
#define TETHRA_HOSTLINK_MESSAGE_H

#include <stdint.h>

#include "TethraExport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bit 15 marks a response. */
enum MessageId {
    SetStateMessage = 0x0001,
    GetStateMessage = 0x0002,
    SubscribeStateMessage = 0x0003,
    StateChangedMessage = 0x0004,
    UnsubscribeStateMessage = 0x0005,
    InputEventMessage = 0x0006,
    DataTransfer = 0x0007,
    TcpTunnelingMessage = 0x0008,
    SetLedApi = 0x0009,
    UnsupportedMessageResponse = 0x8000,
    SetStateResponseMessage = 0x8001,
    GetStateResponseMessage = 0x8002,
    SubscribeStateResponseMessage = 0x8003,
    UnsubscribeStateResponseMessage = 0x8005,
    DataTransferResponseMessage = 0x8007,
    TcpTunnelingResponseMessage = 0x8009
};

/* Type byte of a value item: the MessagePack type numbers, but values are little-endian. */
enum Encoding {
    Nil = 0xC0,
    Bin16 = 0xC5,
    Uint8 = 0xCC,
    Uint16 = 0xCD,
    Uint32 = 0xCE,
    Uint64 = 0xCF,
    Int8 = 0xD0,
    Int16 = 0xD1,
    Int32 = 0xD2,
    Int64 = 0xD3
};

#define HOSTLINK_MESSAGE_HEADER_SIZE 3u
#define HOSTLINK_MESSAGE_MAX_ITEMS 255u
#define HOSTLINK_MESSAGE_MAX_BIN16 65535u

/* One message in a caller-owned buffer.  While building, size <= capacity; a message
 * being read is bound with capacity = size = its length. */
typedef struct hostLinkMessage_t {
    uint8_t* data;
    uint32_t capacity;
    uint32_t size;
} hostLinkMessage_t;

/* The message id; needs 2 bytes. */
TETHRA_EXPORT uint16_t hostLinkMessageId(const uint8_t* message, uint32_t length, int* ok);
/* 1 when bit 15 of the id is set. */
TETHRA_EXPORT int hostLinkResponseMessageId(uint16_t messageId);

/* How the body of a message with this id is laid out: value items, a 16-bit list of
 * states, or nothing readers look into (SetLedApi, UnsupportedMessageResponse, unknown
 * ids). */
enum HostLinkMessageLayout {
    HostLinkLayoutNone = 0,
    HostLinkLayoutValues = 1,
    HostLinkLayoutStateList = 2
};
TETHRA_EXPORT int hostLinkMessageLayout(uint16_t messageId);

/* 16-bit lists.  Init writes the header (id, count 0) when the buffer holds more than
 * 2 bytes; with a smaller buffer the record stays empty and every add is refused. */
TETHRA_EXPORT void hostLinkMessageUint16Init(hostLinkMessage_t* message, uint16_t messageId,
                                             uint8_t* buffer, uint32_t capacity);
TETHRA_EXPORT int hostLinkMessageUint16AddItem(hostLinkMessage_t* message, uint16_t value);
TETHRA_EXPORT uint8_t hostLinkMessageUint16ItemsCount(const hostLinkMessage_t* message);
TETHRA_EXPORT uint16_t hostLinkMessageUint16GetItem(const hostLinkMessage_t* message, uint8_t index,
                                                    int* ok);

/* Values. */
TETHRA_EXPORT void hostLinkMessageVariantInit(hostLinkMessage_t* message, uint16_t messageId,
                                              uint8_t* buffer, uint32_t capacity);
TETHRA_EXPORT int hostLinkMessageVariantAddUint8(hostLinkMessage_t* message, uint16_t tag,
                                                 uint8_t value);
TETHRA_EXPORT int hostLinkMessageVariantAddUint16(hostLinkMessage_t* message, uint16_t tag,
                                                  uint16_t value);
TETHRA_EXPORT int hostLinkMessageVariantAddUint32(hostLinkMessage_t* message, uint16_t tag,
                                                  uint32_t value);
TETHRA_EXPORT int hostLinkMessageVariantAddUint64(hostLinkMessage_t* message, uint16_t tag,
                                                  uint64_t value);
TETHRA_EXPORT int hostLinkMessageVariantAddInt8(hostLinkMessage_t* message, uint16_t tag,
                                                int8_t value);
TETHRA_EXPORT int hostLinkMessageVariantAddInt16(hostLinkMessage_t* message, uint16_t tag,
                                                 int16_t value);
TETHRA_EXPORT int hostLinkMessageVariantAddInt32(hostLinkMessage_t* message, uint16_t tag,
                                                 int32_t value);
TETHRA_EXPORT int hostLinkMessageVariantAddInt64(hostLinkMessage_t* message, uint16_t tag,
                                                 int64_t value);
TETHRA_EXPORT int hostLinkMessageVariantAddNil(hostLinkMessage_t* message, uint16_t tag);
TETHRA_EXPORT int hostLinkMessageVariantAddBin16(hostLinkMessage_t* message, uint16_t tag,
                                                 const uint8_t* bytes, uint16_t length);

TETHRA_EXPORT uint8_t hostLinkMessageVariantItemsCount(const hostLinkMessage_t* message);
TETHRA_EXPORT uint16_t hostLinkMessageVariantGetTag(const hostLinkMessage_t* message, uint8_t index,
                                                    int* ok);
TETHRA_EXPORT uint8_t hostLinkMessageVariantGetEnc(const hostLinkMessage_t* message, uint8_t index,
                                                   int* ok);
/* The typed readers do not check the item's encoding: they read the bytes after the
 * encoding byte at their own width.  Read the encoding first and pick the reader. */
TETHRA_EXPORT uint8_t hostLinkMessageVariantGetUint8(const hostLinkMessage_t* message,
                                                     uint8_t index, int* ok);
TETHRA_EXPORT uint16_t hostLinkMessageVariantGetUint16(const hostLinkMessage_t* message,
                                                       uint8_t index, int* ok);
TETHRA_EXPORT uint32_t hostLinkMessageVariantGetUint32(const hostLinkMessage_t* message,
                                                       uint8_t index, int* ok);
TETHRA_EXPORT uint64_t hostLinkMessageVariantGetUint64(const hostLinkMessage_t* message,
                                                       uint8_t index, int* ok);
TETHRA_EXPORT int8_t hostLinkMessageVariantGetInt8(const hostLinkMessage_t* message, uint8_t index,
                                                   int* ok);
TETHRA_EXPORT int16_t hostLinkMessageVariantGetInt16(const hostLinkMessage_t* message,
                                                     uint8_t index, int* ok);
TETHRA_EXPORT int32_t hostLinkMessageVariantGetInt32(const hostLinkMessage_t* message,
                                                     uint8_t index, int* ok);
TETHRA_EXPORT int64_t hostLinkMessageVariantGetInt64(const hostLinkMessage_t* message,
                                                     uint8_t index, int* ok);
/* 1 when the item's encoding is Nil. */
TETHRA_EXPORT int hostLinkMessageVariantGetNil(const hostLinkMessage_t* message, uint8_t index,
                                               int* ok);
/* Points into the message (valid while its buffer lives); the byte count goes to *length. */
TETHRA_EXPORT const uint8_t* hostLinkMessageVariantGetBin16(const hostLinkMessage_t* message,
                                                            uint8_t index, uint16_t* length,
                                                            int* ok);

#ifdef __cplusplus
}
#endif

#endif
