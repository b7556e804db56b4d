// State values as the simulator keeps them: the encoded typed value of one value-message
// item (the encoding byte, then the value bytes), moved in and out of messages through the
// message classes so that the codec alone decides the wire form.
#ifndef HOSTSIM_STATEVALUE_H
#define HOSTSIM_STATEVALUE_H

#include <cstdint>

#include "ByteArray.h"
#include "HostLinkMessage.h"

namespace hostsim {

// The encoded value of item `index`; false for an unreadable item or an encoding that the
// codec has no adder for.
bool readEncodedValue(const HostLinkValueMessage& message, int index, ByteArray* encoded);

// Appends an item `tag` holding the encoded value; false (nothing added) unless `encoded`
// is exactly one well-formed value.
bool appendEncodedValue(HostLinkValueMessage& message, std::uint16_t tag, const ByteArray& encoded);

}  // namespace hostsim

#endif
