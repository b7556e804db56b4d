/*
 * Renders host-link packets as text, one field after another, each as its hex value, a dash and a
 * label. print() adds the body after the header only for packets that pass verification: message
 * bodies are read as the layout of their id says, and interrupt frames as a 32-bit payload. Value
 * items are named through the per-message tag and value tables, state lists through the state
 * table. A getter that fails turns its field into an Invalid text instead of stopping the print.
 */
#include "HostLinkPrinter.h"

#include <cinttypes>
#include <cstdio>

#include "HostLinkFrame.h"
#include "HostLinkMessage.h"
#include "HostLinkPacket.h"
#include "HostLinkVocabulary.h"
#include "hostlink_message.h"
#include "hostlink_packet.h"

namespace {

// "0x" and lowercase hex, zero-padded to at least `digits` digits.
std::string hex(std::uint64_t value, int digits) {
    char text[24];
    // The width is a minimum, so a longer value still prints whole: hex(0x1234, 2) gives 0x1234.
    // 24 characters hold 0x, 16 digits and the terminator.
    std::snprintf(text, sizeof text, "0x%0*" PRIx64, digits, value);
    return text;
}

template <typename Map, typename Key>
const typename Map::mapped_type* lookup(const Map& map, const Key& key) {
    const auto it = map.find(key);
    // The pointer points into the map, or is null when the key is absent.
    return it == map.end() ? nullptr : &it->second;
}

const ValueMessageParsing* parsingOf(int id) {
    // Checked before the cast, so that an id such as 0x10001 is not folded onto 1.
    if (id < 0 || id > 0xFFFF) return nullptr;
    return lookup(messageIdToTagMap, static_cast<MessageId>(id));
}

// A bit mask named bit by bit from the state's value table; bits without a name, and
// every bit from 32 up, show as UNDEF_BIT<n>.
std::string bitMaskName(const ValueNames& names, std::uint64_t bits, int width) {
    std::string text;
    for (int p = 0; p < width; ++p) {
        if (!((bits >> p) & 1u)) continue;
        const std::string* name =
            p < 32 ? lookup(names, static_cast<std::int32_t>(std::uint32_t{1} << p)) : nullptr;
        text += name ? *name : "UNDEF_BIT" + std::to_string(p);
        text += "|";
    }
    // With no bit set the text is None; otherwise the trailing | is dropped.
    if (text.empty()) return "None";
    text.pop_back();
    return text;
}

// One number item as read by its getter: `bits` is its W-bit pattern, `decimal` its plain
// number and `key` its value as a 32-bit signed table key.
struct Number {
    // hexValue and hexDigits make the hex field, bits and width the bit-mask naming, decimal the
    // fallback text, and key the table lookup.
    bool ok;
    std::uint64_t hexValue;
    int hexDigits;
    std::uint64_t bits;
    int width;
    std::string decimal;
    std::int32_t key;
};

std::string valueName(const Number& n, const ValueMessageParsing* parsing, std::uint16_t tag) {
    // A failed read is Invalid before any table is consulted. A tag without names shows the
    // decimal, a tag in stateBitFlag is named bit by bit, and any other tag is looked up by exact
    // value, with the decimal as fallback.
    if (!n.ok) return "Invalid";
    const ValueNames* names = parsing ? lookup(parsing->tagAndValueToString, tag) : nullptr;
    if (!names || names->empty()) return n.decimal;
    if (stateBitFlag.count(tag)) return bitMaskName(*names, n.bits, n.width);
    const std::string* name = lookup(*names, n.key);
    return name ? *name : n.decimal;
}

template <typename T>
std::int32_t lowKey(T value) {
    // Keeps only the low 32 bits: a Uint64 of 0x100000001 looks up key 1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

Number unsignedNumber(bool ok, std::uint64_t value, int width) {
    // hexDigits is width / 4, so a Uint16 of 5 prints as 0x0005.
    return {ok, value, width / 4, value, width, std::to_string(value), lowKey(value)};
}

// Signed values show in hex as their two's complement; an Int8 is first widened to 32 bits.
Number signedNumber(bool ok, std::int64_t value, int width) {
    // A shift by 64 is undefined in C++, hence the separate all-ones mask.
    const std::uint64_t mask = width == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
    const std::uint64_t bits = static_cast<std::uint64_t>(value) & mask;
    // An Int8 of -1 gets hexValue 0xffffffff, which prints all 8 digits although 2 are asked for,
    // while bits stays 0xff for bit-mask naming.
    const std::uint64_t hexValue =
        width == 8 ? static_cast<std::uint32_t>(static_cast<std::int32_t>(value)) : bits;
    return {ok,
            hexValue,
            width / 4,
            bits,
            width,
            std::to_string(value),
            static_cast<std::int32_t>(value)};
}

std::string printHostLinkValueItem(const HostLinkValueMessage& message, int id, int index) {
    bool ok = false;
    const std::uint16_t tag = message.getTag(index, &ok);
    // Without a tag there is nothing to name the rest by, so the item's text stops here.
    if (!ok) return "Invalid tag ";

    // Null for ids without a table; their tags then show as Unknown (n) and their values as
    // decimals.
    const ValueMessageParsing* parsing = parsingOf(id);
    const std::string* tagName = parsing ? lookup(parsing->tagToString, tag) : nullptr;
    std::string text = hex(tag, 4) +
                       " - tag: " + (tagName ? *tagName : "Unknown (" + std::to_string(tag) + ")") +
                       " ";

    const Encoding enc = message.getEnc(index, &ok);
    if (!ok) return text + "Invalid encoding ";
    const std::string* encName = lookup(encodingToString, enc);
    text += hex(enc, 2) + " - encoding: " + (encName ? *encName : "Unknown") + " ";

    Number n{};
    switch (enc) {
        case Bin16: {
            // Only the byte count is shown; a failed read returns an empty copy, so the size
            // prints as 0.
            const std::size_t size = message.getBin16(index, &ok).size();
            return text + hex(size, 4) + " - size: " + std::to_string(size) + " ";
        }
        // Each getter sets `ok` before the number is built from it.
#define TETHRA_NUMBER(Enc, Getter, Make, Width)        \
    case Enc: {                                        \
        const auto value = message.Getter(index, &ok); \
        n = Make(ok, value, Width);                    \
        break;                                         \
    }
            // Each case reads the value at its own width and builds the Number from it.
            TETHRA_NUMBER(Uint8, getUint8, unsignedNumber, 8)
            TETHRA_NUMBER(Uint16, getUint16, unsignedNumber, 16)
            TETHRA_NUMBER(Uint32, getUint32, unsignedNumber, 32)
            TETHRA_NUMBER(Uint64, getUint64, unsignedNumber, 64)
            TETHRA_NUMBER(Int8, getInt8, signedNumber, 8)
            TETHRA_NUMBER(Int16, getInt16, signedNumber, 16)
            TETHRA_NUMBER(Int32, getInt32, signedNumber, 32)
            TETHRA_NUMBER(Int64, getInt64, signedNumber, 64)
#undef TETHRA_NUMBER
        default:
            return text;  // Nil and unlisted encodings carry no value
    }
    return text + hex(n.hexValue, n.hexDigits) + " - value: " + valueName(n, parsing, tag) + " ";
}

std::string countField(int count) {
    return hex(static_cast<std::uint64_t>(count), 2) + " - count: " + std::to_string(count) + " ";
}

}  // namespace

std::string HostLinkPrinter::print(const ByteArray& packet) {
    std::string text = printHostLinkPacket(packet);
    // An unverified packet yields only the Invalid packet line, with no body.
    if (!HostLinkPacket::verify(packet)) return text;
    int ok = 0;
    const std::uint8_t flags =
        hostLinkPacketGetFlags(packet.data(), static_cast<std::uint16_t>(packet.size()), &ok);
    // The low 3 bits of the flags carry the packet format.
    switch (flags & 7) {
        // The data and the two checksum bytes; the items stop the reader before the latter.
        case FormatMessage:
            // The message starts right after the 8-byte header.
            return text + printHostLinkMessage(ByteArray(packet.begin() + 8, packet.end()));
        case FormatIrq:
            return text + printHostLinkIrqFrame(packet);
        default:
            return text;
    }
}

std::string HostLinkPrinter::printHostLinkPacket(const ByteArray& packet) {
    // Only verified packets get this far, so the header fields below are printed without testing
    // each accessor's flag.
    if (!HostLinkPacket::verify(packet)) return "Invalid packet\n";
    const std::uint8_t* p = packet.data();
    const auto n = static_cast<std::uint16_t>(packet.size());
    int ok = 0;
    const std::uint16_t sop = hostLinkPacketGetSop(p, n, &ok);
    const std::uint16_t length = hostLinkPacketGetLength(p, n, &ok);
    const std::uint8_t flags = hostLinkPacketGetFlags(p, n, &ok);
    const std::uint8_t frameId = hostLinkPacketGetFrameId(p, n, &ok);
    const std::uint8_t packetId = hostLinkPacketGetPacketId(p, n, &ok);

    std::string text = hex(sop, 4) + " - sop\n";
    text += hex(length, 4) + " - length: " + std::to_string(length) + "\n";
    text += hex(flags, 2) + " - flags: ";
    for (const auto& [flag, name] : flagsToString)
        if ((flags & flag) == flag) text += name + " ";
    if (const std::string* format =
            lookup(formatToString, static_cast<LinkPacketCtrlFlags>(flags & 7)))
        text += *format;
    text += "\n";
    text += hex(frameId, 2) + " - frame id: " + std::to_string(frameId) + "\n";
    text += hex(packetId, 2) + " - packet id: " + std::to_string(packetId) + "\n";
    // The padding byte is printed as zero, not read from the packet.
    text += "0x00 - padding\n";
    return text;
}

std::string HostLinkPrinter::printHostLinkMessage(const ByteArray& message) {
    bool ok = false;
    const MessageId id = HostLinkMessage::messageId(message, &ok);
    if (!ok) return "Invalid message id ";
    const std::string* name = lookup(messageIdToString, id);
    std::string text = hex(id, 4) + " - message id: " + (name ? *name : "Unknown") + " ";

    // The layout table, not the message's name, decides how the body is read.
    switch (hostLinkMessageLayout(id)) {
        case HostLinkLayoutValues: {
            const HostLinkValueMessage values(message);
            const int count = values.size();
            text += countField(count);
            // A failed item adds its Invalid text and the loop goes on to the next index.
            for (int i = 0; i < count; ++i) text += printHostLinkValueItem(values, id, i);
            break;
        }
        case HostLinkLayoutStateList: {
            const HostLinkUInt16Message list(message);
            const int count = list.size();
            text += countField(count);
            for (int i = 0; i < count; ++i) {
                const std::uint16_t state = list.get(i, &ok);
                // The state table is consulted only for a good read; a failed read still prints
                // the hex of what get() returned.
                const std::string* stateName = ok ? lookup(stateToString, state) : nullptr;
                text += hex(state, 4) + " - state: " +
                        (!ok         ? "Invalid"
                         : stateName ? *stateName
                                     : "Unknown") +
                        " ";
            }
            break;
        }
        default:  // SetLedApi, UnsupportedMessageResponse and unknown ids have no body here
            break;
    }
    return text;
}

std::string HostLinkPrinter::printHostLinkIrqFrame(const ByteArray& packet) {
    bool ok = false;
    const std::uint32_t value = HostLinkIrqFrame::parse(packet, &ok);
    if (!ok) return "Invalid irq payload\n";
    // The payload shows in hex and as a signed 32-bit number: 0xffffffff prints as -1.
    return hex(value, 8) + " - payload: " + std::to_string(static_cast<std::int32_t>(value)) + "\n";
}
