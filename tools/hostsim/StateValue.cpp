#include "StateValue.h"

namespace hostsim {

namespace {

// Copies item `index` of `from` into `to` under `tag`, through the typed getter and adder
// of its encoding.
bool copyItem(const HostLinkValueMessage& from, int index, std::uint16_t tag,
              HostLinkValueMessage& to) {
    bool ok = false;
    const Encoding enc = from.getEnc(index, &ok);
    if (!ok) return false;
    switch (enc) {
        case Nil:
            from.getNil(index, &ok);
            if (ok) to.addValueNil(tag);
            return ok;
        case Bin16: {
            const ByteArray bytes = from.getBin16(index, &ok);
            if (ok) to.addValueBin16(tag, bytes);
            return ok;
        }
        case Uint8: {
            const auto v = from.getUint8(index, &ok);
            if (ok) to.addValueUint8(tag, v);
            return ok;
        }
        case Uint16: {
            const auto v = from.getUint16(index, &ok);
            if (ok) to.addValueUint16(tag, v);
            return ok;
        }
        case Uint32: {
            const auto v = from.getUint32(index, &ok);
            if (ok) to.addValueUint32(tag, v);
            return ok;
        }
        case Uint64: {
            const auto v = from.getUint64(index, &ok);
            if (ok) to.addValueUint64(tag, v);
            return ok;
        }
        case Int8: {
            const auto v = from.getInt8(index, &ok);
            if (ok) to.addValueInt8(tag, v);
            return ok;
        }
        case Int16: {
            const auto v = from.getInt16(index, &ok);
            if (ok) to.addValueInt16(tag, v);
            return ok;
        }
        case Int32: {
            const auto v = from.getInt32(index, &ok);
            if (ok) to.addValueInt32(tag, v);
            return ok;
        }
        case Int64: {
            const auto v = from.getInt64(index, &ok);
            if (ok) to.addValueInt64(tag, v);
            return ok;
        }
    }
    return false;  // an encoding byte outside the list
}

// Message header (id, count) and item tag that precede the value in a one-item message.
constexpr std::size_t kItemPrefix = 5;

}  // namespace

bool readEncodedValue(const HostLinkValueMessage& message, int index, ByteArray* encoded) {
    HostLinkValueMessage one(SetStateMessage);
    if (!copyItem(message, index, 0, one)) return false;
    const ByteArray bytes = one.serialize();
    encoded->assign(bytes.begin() + kItemPrefix, bytes.end());
    return true;
}

bool appendEncodedValue(HostLinkValueMessage& message, std::uint16_t tag,
                        const ByteArray& encoded) {
    ByteArray bytes = HostLinkValueMessage(SetStateMessage).addValueNil(0).serialize();
    bytes.resize(kItemPrefix);
    bytes.insert(bytes.end(), encoded.begin(), encoded.end());
    const HostLinkValueMessage one(bytes);
    // Reading it back must give the same bytes: no missing and no extra ones.
    ByteArray again;
    if (!readEncodedValue(one, 0, &again) || again != encoded) return false;
    return copyItem(one, 0, tag, message);
}

}  // namespace hostsim
