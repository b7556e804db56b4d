// State names and values as people type them on the hostlink command line, turned into
// the items of host-link messages with the library's name tables.
#ifndef HOSTLINK_TOOL_STATEARGS_H
#define HOSTLINK_TOOL_STATEARGS_H

#include <cstdint>
#include <string>

#include "ByteArray.h"
#include "HostLinkMessage.h"

namespace hostlinktool {

// A number as typed: decimal or 0x hex, with an optional sign.  False for anything else
// or beyond 64 bits.
bool parseNumber(const std::string& text, bool* negative, std::uint64_t* magnitude);

// A state by its name in stateToString (exact, else the one name equal ignoring case) or
// by number (0..0xffff).  On failure *error says why.
bool resolveState(const std::string& text, std::uint16_t* state, std::string* error);

// Name of a state for messages: its table name, else its number in hex.
std::string stateLabel(std::uint16_t state);

// One value of a set-state item.
struct StateValue {
    Encoding encoding = Nil;
    std::uint64_t bits = 0;  // the number, two's complement at the encoding's width
    ByteArray bytes;         // for Bin16
};

// Parses a value for the given state (forms in setHelp()).  On failure *error says why.
bool parseStateValue(std::uint16_t state, const std::string& text, StateValue* value,
                     std::string* error);

void addStateValue(HostLinkValueMessage& message, std::uint16_t state, const StateValue& value);

// The value forms, for the help text.
const char* valueFormsHelp();

// Every state with its number and value names, one per line.
std::string listStates();

}  // namespace hostlinktool

#endif
