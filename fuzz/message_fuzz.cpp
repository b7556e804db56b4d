// Message readers on arbitrary bytes: the flat codec (both layouts) and the classes built
// from received bytes.  Every item index a count byte can name is read.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "HostLinkMessage.h"
#include "hostlink_message.h"

namespace {

// The first and last bytes are read through a volatile, so the read is not optimized away and the
// sanitizer checks both ends of the range.
void touch(const uint8_t* p, size_t n) {
    if (p && n) {
        volatile uint8_t sink = p[0];
        sink = p[n - 1];
        (void)sink;
    }
}

void flatReaders(const uint8_t* data, size_t size) {
    // Readers take a caller buffer; copy so the input's exact end is what ASan guards.
    std::vector<uint8_t> copy(data, data + size);
    // The message covers the copy exactly, so a read past the input lands just beyond the vector's
    // end.
    hostLinkMessage_t m{copy.data(), static_cast<uint32_t>(size), static_cast<uint32_t>(size)};
    int ok = 0;
    hostLinkResponseMessageId(hostLinkMessageId(m.data, m.size, &ok));

    const unsigned listCount = hostLinkMessageUint16ItemsCount(&m);
    // The loop runs to one past the count to reach the out-of-range path. The 256 bound keeps the
    // index inside uint8_t, so a count of 255 gives indices 0 through 255.
    for (unsigned i = 0; i <= listCount && i < 256; ++i)
        hostLinkMessageUint16GetItem(&m, static_cast<uint8_t>(i), &ok);

    const unsigned count = hostLinkMessageVariantItemsCount(&m);
    for (unsigned i = 0; i <= count && i < 256; ++i) {
        const auto idx = static_cast<uint8_t>(i);
        hostLinkMessageVariantGetTag(&m, idx, &ok);
        hostLinkMessageVariantGetEnc(&m, idx, &ok);
        hostLinkMessageVariantGetUint8(&m, idx, &ok);
        hostLinkMessageVariantGetUint16(&m, idx, &ok);
        hostLinkMessageVariantGetUint32(&m, idx, &ok);
        hostLinkMessageVariantGetUint64(&m, idx, &ok);
        hostLinkMessageVariantGetInt8(&m, idx, &ok);
        hostLinkMessageVariantGetInt16(&m, idx, &ok);
        hostLinkMessageVariantGetInt32(&m, idx, &ok);
        hostLinkMessageVariantGetInt64(&m, idx, &ok);
        hostLinkMessageVariantGetNil(&m, idx, &ok);
        uint16_t length = 0;
        const uint8_t* bin = hostLinkMessageVariantGetBin16(&m, idx, &length, &ok);
        // The returned pointer is touched only when the reader reports success.
        if (ok) touch(bin, length);
    }
}

void classReaders(const ByteArray& bytes) {
    bool ok = false;
    HostLinkMessage::responseMessageId(HostLinkMessage::messageId(bytes, &ok));

    const HostLinkValueMessage values(bytes);
    const int count = values.size();
    // The loop starts at -1 and runs to count+1, so both a negative index and indices past the end
    // reach every getter. The 258 bound keeps the run short.
    for (int i = -1; i <= count + 1 && i < 258; ++i) {
        values.getTag(i, &ok);
        values.getEnc(i, &ok);
        values.getUint8(i, &ok);
        values.getUint16(i, &ok);
        values.getUint32(i, &ok);
        values.getUint64(i, &ok);
        values.getInt8(i, &ok);
        values.getInt16(i, &ok);
        values.getInt32(i, &ok);
        values.getInt64(i, &ok);
        values.getNil(i, &ok);
        values.getBin16(i, &ok);
        values.getString(i, &ok);
    }
    // Re-encoding whatever was parsed exercises the writer on objects built from arbitrary bytes.
    values.serialize();

    const HostLinkUInt16Message list(bytes);
    const int listCount = list.size();
    for (int i = -1; i <= listCount + 1 && i < 258; ++i) {
        list.get(i, &ok);
        (void)list[i];
    }
    list.serialize();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A message travels in at most 256 packets of 64 KiB; fuzzing needs far less.
    if (size > (size_t{1} << 16)) return 0;
    flatReaders(data, size);
    // The class readers get their own ByteArray copy of the input.
    classReaders(ByteArray(data, data + size));
    return 0;
}
