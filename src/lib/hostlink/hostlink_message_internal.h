// Library-internal message helpers (not exported): the flat item getters split into
// finding an item and reading it, so that a class can find every item of a message in one
// walk and then read each of them at once.
#ifndef TETHRA_HOSTLINK_MESSAGE_INTERNAL_H
#define TETHRA_HOSTLINK_MESSAGE_INTERNAL_H

#include <stdint.h>

#include <vector>

#include "hostlink_message.h"

namespace hostlink {

// Where the items of a message start, as the flat getters find them: entry i for item i,
// and no entry for an item they cannot find. One walk over the message.
std::vector<uint64_t> messageItemStarts(const hostLinkMessage_t* message);

// The flat getters for the item that starts at start; the same checks and results.
uint16_t messageTagAt(const hostLinkMessage_t* message, uint64_t start, int* ok);
uint8_t messageEncAt(const hostLinkMessage_t* message, uint64_t start, int* ok);
uint64_t messageValueAt(const hostLinkMessage_t* message, uint64_t start, unsigned width, int* ok);
const uint8_t* messageBin16At(const hostLinkMessage_t* message, uint64_t start, uint16_t* length,
                              int* ok);

}  // namespace hostlink

#endif
