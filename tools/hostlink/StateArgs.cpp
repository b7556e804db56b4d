/*
 * Parses command-line text for states and their values into what a HostLinkValueMessage needs, and
 * builds the help and state listing from the vocabulary tables. parseStateValue is the entry
 * point: it recognises nil, str:/bin: bytes, a TYPE:N form, or a bare number or name. Names are
 * looked up per state in stateAndValueToString, and for bit-flag states several '|'-joined parts
 * are OR-ed together. A number travels as a sign flag plus a 64-bit magnitude until fits() checks
 * it against a type and stores its two's-complement bits. addStateValue then narrows those bits to
 * the type's add call.
 */
#include "StateArgs.h"

#include <strings.h>

#include <cstdio>
#include <limits>

#include "Hex.h"
#include "HostLinkVocabulary.h"

namespace hostlinktool {

namespace {

bool equalIgnoringCase(const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Returns -1 for any character that is not a digit of the base, so hex letters are refused in base
// 10.
int digitValue(char c, int base) {
    int d = -1;
    if (c >= '0' && c <= '9')
        d = c - '0';
    else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
    return d < base ? d : -1;
}

std::string hex(std::uint64_t v, int digits) {
    char text[32];
    // Zero-padded to at least the given number of hex digits after 0x, e.g. hex(0x2a, 4) is
    // "0x002a"; wider values are not cut.
    std::snprintf(text, sizeof text, "0x%0*llx", digits, static_cast<unsigned long long>(v));
    return text;
}

// Null both for a state with no entry and for one with an empty table, so callers treat the two
// cases alike.
const ValueNames* valueNames(std::uint16_t state) {
    const auto it = stateAndValueToString.find(state);
    return it == stateAndValueToString.end() || it->second.empty() ? nullptr : &it->second;
}

// A value name of the state: exact first, then ignoring case (names differ in more than
// case within one state, so that is never ambiguous).
bool findValueName(const ValueNames& names, const std::string& text, std::int32_t* value) {
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& row : names) {
            if (pass == 0 ? row.second == text : equalIgnoringCase(row.second, text)) {
                *value = row.first;
                return true;
            }
        }
    }
    return false;
}

// A number, a value name, or for bit-flag states names and numbers joined with '|'.
bool parseScalar(std::uint16_t state, const std::string& text, bool* negative,
                 std::uint64_t* magnitude, std::string* error) {
    // Numbers are tried first, so a value name that reads as a number is never reached by name.
    if (parseNumber(text, negative, magnitude)) return true;
    const ValueNames* names = valueNames(state);
    if (!names) {
        *error = "'" + text + "' is not a number (text takes str:, bytes bin:)";
        return false;
    }
    if (stateBitFlag.count(state)) {
        // Each '|'-separated part adds bits. A nonnegative number is OR-ed as it is, a name adds
        // its value, and None adds nothing. For example, "0x1|0x4" gives 5, and a negative number
        // part is an error.
        std::uint64_t mask = 0;
        std::size_t start = 0;
        while (true) {
            const std::size_t bar = text.find('|', start);
            const std::string part =
                text.substr(start, bar == std::string::npos ? bar : bar - start);
            bool neg = false;
            std::uint64_t bits = 0;
            std::int32_t named = 0;
            if (parseNumber(part, &neg, &bits) && !neg) {
                mask |= bits;
            } else if (findValueName(*names, part, &named)) {
                // Going through uint32 means a negative name value sets only the low 32 bits of
                // the mask, not all 64.
                mask |= static_cast<std::uint32_t>(named);
            } else if (!equalIgnoringCase(part, "None")) {
                *error = "'" + part + "' is not a flag of " + stateLabel(state) +
                         " (see 'hostlink states')";
                return false;
            }
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        *negative = false;
        *magnitude = mask;
        return true;
    }
    std::int32_t named = 0;
    if (!findValueName(*names, text, &named)) {
        *error = "'" + text + "' is neither a number nor a value name of " + stateLabel(state) +
                 " (see 'hostlink states')";
        return false;
    }
    *negative = named < 0;
    *magnitude = named < 0 ? 0 - static_cast<std::uint64_t>(static_cast<std::int64_t>(named))
                           : static_cast<std::uint64_t>(named);
    return true;
}

struct NumberType {
    const char* name;
    Encoding encoding;
    int width;
    bool isSigned;
};

const NumberType kNumberTypes[] = {
    {"u8", Uint8, 8, false},    {"u16", Uint16, 16, false}, {"u32", Uint32, 32, false},
    {"u64", Uint64, 64, false}, {"i8", Int8, 8, true},      {"i16", Int16, 16, true},
    {"i32", Int32, 32, true},   {"i64", Int64, 64, true},
};

// Unsigned types take magnitudes below 2^width. Signed types take -2^(width-1) to 2^(width-1)-1,
// and a negative value is stored as 0 - magnitude, its 64-bit two's complement. For example, i8
// -128 fits while 128 does not, and i8 -1 stores all 64 bits set.
bool fits(const NumberType& type, bool negative, std::uint64_t magnitude, std::uint64_t* bits) {
    if (!type.isSigned) {
        if (negative) return false;
        if (type.width < 64 && (magnitude >> type.width) != 0) return false;
        *bits = magnitude;
        return true;
    }
    const std::uint64_t limit = std::uint64_t{1} << (type.width - 1);
    if (negative ? magnitude > limit : magnitude >= limit) return false;
    *bits = negative ? 0 - magnitude : magnitude;
    return true;
}

std::string range(const NumberType& type) {
    if (!type.isSigned) {
        // Width 64 is handled apart because shifting a 64-bit value by 64 is undefined.
        return "0.." + std::to_string(type.width == 64 ? std::numeric_limits<std::uint64_t>::max()
                                                       : (std::uint64_t{1} << type.width) - 1);
    }
    const std::uint64_t limit = std::uint64_t{1} << (type.width - 1);
    // For example, i16 gives "-32768..32767".
    return "-" + std::to_string(limit) + ".." + std::to_string(limit - 1);
}

}  // namespace

// Takes an optional sign, then decimal digits or 0x/0X followed by hex digits. "0x" alone is too
// short for the hex branch and fails as decimal on the x. Empty text or a lone sign fails as well.
bool parseNumber(const std::string& text, bool* negative, std::uint64_t* magnitude) {
    std::size_t i = 0;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    int base = 10;
    if (text.size() - i > 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= text.size()) return false;
    std::uint64_t v = 0;
    for (; i < text.size(); ++i) {
        const int d = digitValue(text[i], base);
        if (d < 0) return false;
        // v*base+d would pass UINT64_MAX exactly when v > (max-d)/base, so the check comes before
        // the multiply.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / base) return false;
        v = v * base + d;
    }
    *negative = neg && v != 0;
    *magnitude = v;
    return true;
}

bool resolveState(const std::string& text, std::uint16_t* state, std::string* error) {
    bool negative = false;
    std::uint64_t n = 0;
    if (parseNumber(text, &negative, &n)) {
        // States are 16-bit, so a negative number or one above 0xffff is refused rather than
        // truncated.
        if (negative || n > 0xffff) {
            *error = "state number " + text + " is out of range (0..0xffff)";
            return false;
        }
        *state = static_cast<std::uint16_t>(n);
        return true;
    }
    // The exact-case pass runs first, then a case-insensitive one, as with value names.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& row : stateToString) {
            if (pass == 0 ? row.second == text : equalIgnoringCase(row.second, text)) {
                *state = row.first;
                return true;
            }
        }
    }
    *error = "unknown state '" + text + "' (see 'hostlink states')";
    return false;
}

std::string stateLabel(std::uint16_t state) {
    const auto it = stateToString.find(state);
    // A state missing from the table is shown as four-digit hex, e.g. 0x01f0.
    return it != stateToString.end() ? it->second : hex(state, 4);
}

bool parseStateValue(std::uint16_t state, const std::string& text, StateValue* value,
                     std::string* error) {
    if (equalIgnoringCase(text, "nil")) {
        value->encoding = Nil;
        return true;
    }
    // The split is at the first colon, so str text, or bin hex written as 0a:1b:2c, keeps its own
    // colons.
    const std::size_t colon = text.find(':');
    if (colon != std::string::npos) {
        const std::string type = text.substr(0, colon);
        const std::string rest = text.substr(colon + 1);
        if (equalIgnoringCase(type, "str") || equalIgnoringCase(type, "bin")) {
            if (equalIgnoringCase(type, "str")) {
                value->bytes.assign(rest.begin(), rest.end());
            } else if (!toolcli::parseHex(rest, &value->bytes)) {
                *error = "'" + rest + "' is not an even number of hex digits";
                return false;
            }
            // Both byte forms are capped at 0xffff bytes before being tagged Bin16.
            if (value->bytes.size() > 0xffff) {
                *error = "a value holds at most 65535 bytes";
                return false;
            }
            value->encoding = Bin16;
            return true;
        }
        // Type names match in any case, e.g. U16:50. A value too large for the named type is an
        // error rather than moving to a wider type.
        for (const NumberType& t : kNumberTypes) {
            if (!equalIgnoringCase(type, t.name)) continue;
            bool negative = false;
            std::uint64_t magnitude = 0;
            if (!parseScalar(state, rest, &negative, &magnitude, error)) return false;
            if (!fits(t, negative, magnitude, &value->bits)) {
                *error = rest + " is out of range for " + t.name + " (" + range(t) + ")";
                return false;
            }
            value->encoding = t.encoding;
            return true;
        }
        *error = "unknown type '" + type + "' (known: u8 u16 u32 u64 i8 i16 i32 i64 str bin)";
        return false;
    }
    bool negative = false;
    std::uint64_t magnitude = 0;
    if (!parseScalar(state, text, &negative, &magnitude, error)) return false;
    // Without a type, the first fitting type of the matching signedness is chosen, and the table
    // lists each narrowest first: 300 skips u8 for u16, and -129 skips i8 for i16. Only a negative
    // magnitude above 2^63 reaches the error below.
    for (const NumberType& t : kNumberTypes) {
        if (t.isSigned != negative) continue;
        if (fits(t, negative, magnitude, &value->bits)) {
            value->encoding = t.encoding;
            return true;
        }
    }
    *error = text + " is out of range for any type";
    return false;
}

void addStateValue(HostLinkValueMessage& message, std::uint16_t state, const StateValue& value) {
    // Each case narrows the stored bits to its type. For signed types the two's-complement bits
    // from fits() come back as the negative value, e.g. Int8 from all bits set gives -1.
    const std::uint64_t b = value.bits;
    switch (value.encoding) {
        case Uint8:
            message.addValueUint8(state, static_cast<unsigned char>(b));
            break;
        case Uint16:
            message.addValueUint16(state, static_cast<unsigned short>(b));
            break;
        case Uint32:
            message.addValueUint32(state, static_cast<unsigned int>(b));
            break;
        case Uint64:
            message.addValueUint64(state, static_cast<std::uint64_t>(b));
            break;
        case Int8:
            message.addValueInt8(state, static_cast<signed char>(b));
            break;
        case Int16:
            message.addValueInt16(state, static_cast<short>(b));
            break;
        case Int32:
            message.addValueInt32(state, static_cast<int>(b));
            break;
        case Int64:
            message.addValueInt64(state, static_cast<std::int64_t>(b));
            break;
        case Bin16:
            message.addValueBin16(state, value.bytes);
            break;
        case Nil:
            message.addValueNil(state);
            break;
    }
}

// The examples follow parseStateValue's rules, e.g. PlayerVolume=50 becomes u8 because 50 needs
// only 8 bits and is not negative.
const char* valueFormsHelp() {
    return "VALUE is one of:\n"
           "  NUMBER        decimal or 0x hex, optionally negative; sent in the smallest\n"
           "                type that holds it: u8, u16, u32, u64 when 0 or more,\n"
           "                i8, i16, i32, i64 when negative (PlayerVolume=50 is u8 50)\n"
           "  NAME          a value name of the state, same rule (PowerState=Online is u8 10);\n"
           "                bit-flag states take names and numbers joined with '|'\n"
           "                (PlayerControlFlags=Pause|Stop is u8 3)\n"
           "  TYPE:N        that type, N a number or value name: u8 u16 u32 u64 i8 i16 i32 i64\n"
           "                (u16:50, i8:-1, u32:Online)\n"
           "  str:TEXT      text, sent as Bin16 without terminator (MetaTitle=str:Hello)\n"
           "  bin:HEX       bytes, sent as Bin16 (bin:0a1b2c, bin:0a:1b:2c)\n"
           "  nil           no value (Nil)\n"
           "'hostlink states' lists the states and their value names.\n";
}

// Produces one line per state, in stateToString order: the number as four-digit hex and the name,
// then any value names. Bit-flag values are shown in unpadded hex (hex(4, 1) is "0x4") and other
// values in decimal.
std::string listStates() {
    std::string out;
    for (const auto& row : stateToString) {
        out += hex(row.first, 4) + "  " + row.second;
        if (const ValueNames* names = valueNames(row.first)) {
            const bool flags = stateBitFlag.count(row.first) != 0;
            out += flags ? " (bit flags):" : ":";
            for (const auto& v : *names) {
                out += " ";
                out +=
                    flags ? hex(static_cast<std::uint32_t>(v.first), 1) : std::to_string(v.first);
                out += "=" + v.second;
            }
        }
        out += "\n";
    }
    return out;
}

}  // namespace hostlinktool
