// Decodes a byte capture of a host link with the UART reader's own packet cutter, so the
// packets are those the device would have seen.  Message packets are reassembled into
// messages by the transport's own frame assembler, so the grouping and the frames dropped
// are the library's own.
#ifndef HOSTLINK_TOOL_CAPTUREDECODER_H
#define HOSTLINK_TOOL_CAPTUREDECODER_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "ByteArray.h"
#include "Pcapng.h"

namespace hostlinktool {

// True when the text holds only hex digits and white space (and at least one digit).
bool looksLikeHex(const std::string& text);

struct DecodeSummary {
    std::size_t packets = 0;
    std::size_t messages = 0;
    std::size_t droppedBytes = 0;
    std::size_t incompleteFrames = 0;
};

// Writes the packets, messages and dropped runs of the capture to out, then a summary line.
DecodeSummary decodeCapture(const ByteArray& capture, std::FILE* out);

// The same for the packets of a pcapng capture, each with its direction and its time since
// the first; each side's messages are reassembled apart.
DecodeSummary decodePackets(const std::vector<hostlinkcapture::CapturedPacket>& packets,
                            std::FILE* out);

}  // namespace hostlinktool

#endif
