// Readable text of host-link packets, messages and interrupt frames, for logs.  The output
// is fixed character for character because people grep logs for it.  Static members only:
// nothing is logged, kept or changed, and bad input gives a short fixed text.
#ifndef TETHRA_HOSTLINKPRINTER_H
#define TETHRA_HOSTLINKPRINTER_H

#include <string>

#include "ByteArray.h"
#include "TethraExport.h"

class TETHRA_EXPORT HostLinkPrinter {
public:
    HostLinkPrinter() = delete;

    // The packet dump followed by the message or interrupt value the packet carries.
    static std::string print(const ByteArray& packet);
    // Header fields, one per line.
    static std::string printHostLinkPacket(const ByteArray& packet);
    // One complete message on one line, every field followed by a space.
    static std::string printHostLinkMessage(const ByteArray& message);
    // The value of an interrupt frame (header included), one line.
    static std::string printHostLinkIrqFrame(const ByteArray& packet);
};

#endif
