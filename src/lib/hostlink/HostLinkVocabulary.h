// Names of the host-link numbers: control-byte flags and frame formats, message ids,
// encodings, state ids and their values, the tags of the other value messages, and the
// keys of a physical layer's properties.
//
// The tables are built when the library is loaded and never change afterwards, so any
// thread may read them without locking.  They are const: look keys up with find() or
// count(); a missing key simply has no name and the reader supplies its own text.
//
// Keeps an older interface for its existing users (tables as unprefixed globals, the
// LED_ enumerators); new code follows the conventions of the newer C++ headers
// (HostLinkPacketCutter.h, HostLinkFrameAssembler.h).
#ifndef TETHRA_HOSTLINKVOCABULARY_H
#define TETHRA_HOSTLINKVOCABULARY_H

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "HostLinkPhysicalLayer.h"
#include "TethraExport.h"
#include "hostlink_message.h"
#include "hostlink_packet.h"

enum LedApiCmd { LED_SetPalette = 0, LED_SetPattern = 1 };

// Value names per state (or tag), keyed by the value taken as a 32-bit signed number.
using ValueNames = std::map<std::int32_t, std::string>;

// How to name the items of one kind of value message.
struct ValueMessageParsing {
    std::map<std::uint16_t, std::string> tagToString;
    std::map<std::uint16_t, ValueNames> tagAndValueToString;
};

// Flag bits 5-7 of the control byte ("last", "nack", "ack").
TETHRA_EXPORT extern const std::map<LinkPacketCtrlFlags, std::string> flagsToString;
// Frame formats in bits 0-2 ("reset", "irq", "message").
TETHRA_EXPORT extern const std::map<LinkPacketCtrlFlags, std::string> formatToString;
TETHRA_EXPORT extern const std::map<MessageId, std::string> messageIdToString;
TETHRA_EXPORT extern const std::map<Encoding, std::string> encodingToString;
TETHRA_EXPORT extern const std::map<std::uint16_t, std::string> stateToString;
TETHRA_EXPORT extern const std::map<std::uint16_t, ValueNames> stateAndValueToString;
// States whose value is a bit mask, named bit by bit from their value table.
TETHRA_EXPORT extern const std::set<std::uint16_t> stateBitFlag;
TETHRA_EXPORT extern const std::map<std::uint16_t, std::string> buttonStateToString;
TETHRA_EXPORT extern const std::map<std::uint16_t, std::string> tcpTunnelingStateToString;
TETHRA_EXPORT extern const std::map<std::uint16_t, ValueNames> tcpTunnelingStateAndValueToString;
TETHRA_EXPORT extern const std::map<std::uint16_t, std::string> dataTransferStateToString;
TETHRA_EXPORT extern const std::map<LedApiCmd, std::string> ledApiCmdToString;
// Tag and value names of each kind of value message that has them; copies of the tables
// above, independent of them.
TETHRA_EXPORT extern const std::map<MessageId, ValueMessageParsing> messageIdToTagMap;
// Keys of a physical layer's property set by their enumerator names ("DevicePath").
TETHRA_EXPORT extern const std::map<DeviceProperties, std::string> propertyToString;
// The property keys whose value the layers read as an integer.
TETHRA_EXPORT extern const std::set<DeviceProperties> integerProperties;

#endif
