/*
 * Decodes a HostLink capture to text: either a raw byte stream, which HostLinkPacketCutter cuts
 * into packets, or packets already separated by a pcapng file. Decoder prints each packet with its
 * hex and printed form and hands verified message packets to the HostLinkFrameAssembler of their
 * side. It prints each message the assembler completes and merges adjacent dropped bytes into
 * runs. It ends with the frames left unfinished and a summary line whose counts are also returned.
 * m_capture is read only on the raw path, for length fields and dropped runs.
 */
#include "CaptureDecoder.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "Hex.h"
#include "HostLinkFrameAssembler.h"
#include "HostLinkPacket.h"
#include "HostLinkPacketCutter.h"
#include "HostLinkPrinter.h"
#include "Pcapng.h"
#include "hostlink_frame.h"

namespace hostlinktool {

namespace {

// Bytes shown for one packet or dropped run; the printer shows the rest.
constexpr std::size_t kShownBytes = 32;

// Example: a 40-byte packet shows its first 32 bytes in hex, followed by " ...".
std::string hexBytes(const unsigned char* p, std::size_t n) {
    return toolcli::toHex(p, std::min(n, kShownBytes), " ") + (n > kShownBytes ? " ..." : "");
}

// Example: "a\nb" becomes "  a\n  b\n"; a final newline adds no empty line, and empty input gives
// empty output.
std::string indent(const std::string& lines) {
    std::string out;
    std::size_t start = 0;
    while (start < lines.size()) {
        std::size_t end = lines.find('\n', start);
        if (end == std::string::npos) end = lines.size();
        out += "  " + lines.substr(start, end - start) + "\n";
        start = end + 1;
    }
    return out;
}

// Dropping trailing spaces and newlines keeps a printed message on its header line.
std::string trimRight(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
    return text;
}

// Messages are reassembled per side of the link: each side numbers its own frames.
constexpr int kSides = 2;

class Decoder {
public:
    Decoder(const ByteArray& capture, std::FILE* out) : m_capture(capture), m_out(out) {}

    // The packets of a pcapng capture, each whole as the layer moved it.
    DecodeSummary runPackets(const std::vector<hostlinkcapture::CapturedPacket>& packets) {
        // Times are relative to the first packet; an earlier stamp prints as 0 rather than
        // wrapping the unsigned difference.
        const std::uint64_t start = packets.empty() ? 0 : packets.front().microseconds;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            const hostlinkcapture::CapturedPacket& p = packets[i];
            // Outbound packets go to side 1; received packets and those of unknown direction share
            // side 0.
            const bool sent =
                p.directionKnown && p.direction == hostlinkcapture::Direction::Outbound;
            const char* way = !p.directionKnown ? "" : sent ? ", sent" : ", received";
            const double seconds =
                p.microseconds >= start ? double(p.microseconds - start) / 1e6 : 0.0;
            char header[160];
            // A record that does not start with FF FE is counted as dropped and never reaches an
            // assembler.
            if (p.bytes.size() < 2 || p.bytes[0] != 0xFF || p.bytes[1] != 0xFE) {
                // A side's garbage or dropped bytes, recorded as they went.
                m_summary.droppedBytes += p.bytes.size();
                std::fprintf(m_out, "record %zu%s, +%.6f s, %zu bytes without a start marker: %s\n",
                             i + 1, way, seconds, p.bytes.size(),
                             hexBytes(p.bytes.data(), p.bytes.size()).c_str());
                continue;
            }
            // snprintf truncates a header longer than the buffer instead of writing past it.
            std::snprintf(header, sizeof header, "packet %zu%s, +%.6f s, %zu bytes: ", i + 1, way,
                          seconds, p.bytes.size());
            packet(header, p.bytes, sent ? 1 : 0);
        }
        return finish();
    }

    DecodeSummary run() {
        HostLinkPacketCutter cutter;
        cutter.append(m_capture);
        HostLinkPacketCutter::Piece piece;
        while (cutter.next(&piece)) {
            switch (piece.kind) {
                case HostLinkPacketCutter::Packet:
                    // Flushing first prints any pending dropped run ahead of the packet that
                    // follows it, so output stays in capture order.
                    flushDrop();
                    packet("packet at offset " + std::to_string(piece.offset) + ", " +
                               std::to_string(piece.bytes.size()) + " bytes: ",
                           piece.bytes, 0);
                    break;
                case HostLinkPacketCutter::BadLength:
                    // The device answers these bytes with a negative acknowledgement. The
                    // piece may hold only the marker: the field is read from the capture.
                    drop(piece.offset, piece.bytes.size(),
                         "start marker with bad length field " +
                             std::to_string(lengthFieldAt(piece.offset)));
                    break;
                default:
                    drop(piece.offset, piece.bytes.size(), "no start marker");
                    break;
            }
        }
        // missing is taken before finish() is called; when it is nonzero the last piece is
        // reported as a packet cut short, its full size being the bytes held plus those missing:
        // 10 held and 6 missing give "packet of 16 bytes".
        const std::size_t missing = cutter.missing();
        if (cutter.finish(&piece)) {
            drop(piece.offset, piece.bytes.size(),
                 missing ? "packet of " + std::to_string(piece.bytes.size() + missing) +
                               " bytes cut short by the end"
                         : std::string("too short for a packet at the end"));
        }
        flushDrop();
        return finish();
    }

private:
    // Frames still open in either assembler are reported by frame id and packet count and added to
    // incompleteFrames.
    DecodeSummary finish() {
        for (const HostLinkFrameAssembler& side : m_assemblers) {
            for (const auto& frame : side.unfinishedFrames()) {
                std::fprintf(m_out,
                             "frame %d incomplete at the end: %u packets, none marked last\n",
                             frame.first, frame.second);
                ++m_summary.incompleteFrames;
            }
        }
        std::fprintf(m_out, "%zu packets, %zu messages, %zu bytes dropped", m_summary.packets,
                     m_summary.messages, m_summary.droppedBytes);
        if (m_summary.incompleteFrames)
            std::fprintf(m_out, ", %zu frames incomplete", m_summary.incompleteFrames);
        std::fprintf(m_out, "\n");
        return m_summary;
    }

    int lengthFieldAt(std::size_t offset) const {
        // Little-endian 16 bits after the marker: bytes FF FE 05 00 give 5. The offset must leave
        // four bytes in the capture.
        return m_capture[offset + 2] | m_capture[offset + 3] << 8;
    }

    void packet(const std::string& header, const ByteArray& bytes, int side) {
        ++m_summary.packets;
        std::fprintf(m_out, "%s%s\n%s", header.c_str(),
                     hexBytes(bytes.data(), bytes.size()).c_str(),
                     indent(HostLinkPrinter::printHostLinkPacket(bytes)).c_str());
        // A packet that fails verification is printed but not interpreted further; only IRQ and
        // message frames get more output.
        if (!HostLinkPacket::verify(bytes)) return;
        switch (HostLinkPacket::frameType(bytes)) {
            case FrameTypeIrq:
                std::fprintf(m_out, "%s",
                             indent(HostLinkPrinter::printHostLinkIrqFrame(bytes)).c_str());
                break;
            case FrameTypeMessage:
                messagePacket(bytes, side);
                break;
            default:
                break;
        }
    }

    void messagePacket(const ByteArray& bytes, int side) {
        ByteArray message;
        std::vector<HostLinkFrameAssembler::Drop> drops;
        // drops lists the frames the assembler discarded while taking this packet; they are
        // printed before any message the packet completes.
        const bool complete = m_assemblers[side].addPacket(bytes, &message, &drops);
        for (const HostLinkFrameAssembler::Drop& drop : drops) {
            if (drop.reason == HostLinkFrameAssembler::TooManyPackets)
                std::fprintf(m_out, "frame %d dropped: more than %u packets, none marked last\n",
                             drop.frameId, HOSTLINK_FRAME_MAX_PACKETS);
            else
                std::fprintf(m_out, "frame %d dropped after %u packets: %s\n", drop.frameId,
                             drop.packets, HostLinkFrameAssembler::describe(drop.reason).c_str());
        }
        if (!complete) return;
        ++m_summary.messages;
        // The frame id is read from the packet that completed the message.
        std::fprintf(m_out, "message, frame %d, %zu bytes: %s\n", HostLinkPacket::frameId(bytes),
                     message.size(),
                     trimRight(HostLinkPrinter::printHostLinkMessage(message)).c_str());
    }

    // Adjacent drops for the same reason are reported as one run.
    void drop(std::size_t offset, std::size_t count, const std::string& why) {
        // An empty piece neither counts nor breaks the current run.
        if (count == 0) return;
        m_summary.droppedBytes += count;
        // Merging needs the same reason and new bytes starting where the run ends: 4 bytes at
        // offset 10 then 3 at offset 14 become 7 bytes at offset 10.
        if (m_dropCount && m_dropWhy == why && m_dropStart + m_dropCount == offset) {
            m_dropCount += count;
            return;
        }
        flushDrop();
        m_dropStart = offset;
        m_dropCount = count;
        m_dropWhy = why;
    }

    void flushDrop() {
        // Only the count is reset; the next drop overwrites the start and the reason.
        if (!m_dropCount) return;
        std::fprintf(m_out, "dropped %zu bytes at offset %zu (%s): %s\n", m_dropCount, m_dropStart,
                     m_dropWhy.c_str(), hexBytes(&m_capture[m_dropStart], m_dropCount).c_str());
        m_dropCount = 0;
    }

    const ByteArray& m_capture;
    std::FILE* m_out;
    HostLinkFrameAssembler m_assemblers[kSides];
    DecodeSummary m_summary;
    std::size_t m_dropStart = 0;
    std::size_t m_dropCount = 0;
    std::string m_dropWhy;
};

// The six characters isspace matches in the C locale, checked without depending on the current
// locale.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

bool looksLikeHex(const std::string& text) {
    // digits stays false for empty or blank-only text, which is then not hex.
    bool digits = false;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits = true;
        else if (!isBlank(c))
            return false;
    }
    return digits;
}

DecodeSummary decodeCapture(const ByteArray& capture, std::FILE* out) {
    return Decoder(capture, out).run();
}

DecodeSummary decodePackets(const std::vector<hostlinkcapture::CapturedPacket>& packets,
                            std::FILE* out) {
    // runPackets never reads m_capture, so an empty array suffices.
    return Decoder(ByteArray(), out).runPackets(packets);
}

}  // namespace hostlinktool
