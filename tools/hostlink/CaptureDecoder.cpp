#include "CaptureDecoder.h"

#include <algorithm>
#include <map>
#include <memory>

#include "HostLinkPacket.h"
#include "HostLinkPacketCutter.h"
#include "HostLinkPrinter.h"
#include "HostLinkTransportLayer.h"
#include "LayerSetup.h"
#include "hostlink_frame.h"

namespace hostlinktool {

namespace {

// Bytes shown for one packet or dropped run; the printer shows the rest.
constexpr std::size_t kShownBytes = 32;

std::string hexBytes(const unsigned char* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < std::min(n, kShownBytes); ++i) {
        if (i) out += ' ';
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    if (n > kShownBytes) out += " ...";
    return out;
}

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

std::string trimRight(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
    return text;
}

class Decoder {
public:
    Decoder(const ByteArray& capture, std::FILE* out) : m_capture(capture), m_out(out) {
        std::string error;
        m_layer = makeLayer("dummy", HostLinkPhysicalLayer::Properties(), &error);
        m_transport = std::make_unique<HostLinkTransportLayer>(m_layer.get());
        m_transport->addMessageReceivedObserver([this](ByteArray message) {
            m_message = std::move(message);
            m_gotMessage = true;
        });
    }

    DecodeSummary run() {
        HostLinkPacketCutter cutter;
        cutter.append(m_capture);
        HostLinkPacketCutter::Piece piece;
        while (cutter.next(&piece)) {
            switch (piece.kind) {
                case HostLinkPacketCutter::Packet:
                    flushDrop();
                    packet(piece.offset, piece.bytes);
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
        const std::size_t missing = cutter.missing();
        if (cutter.finish(&piece)) {
            drop(piece.offset, piece.bytes.size(),
                 missing ? "packet of " + std::to_string(piece.bytes.size() + missing) +
                               " bytes cut short by the end"
                         : std::string("too short for a packet at the end"));
        }
        flushDrop();
        for (const auto& frame : m_openFrames) {
            std::fprintf(m_out, "frame %d incomplete at the end: %zu packets, none marked last\n",
                         frame.first, frame.second);
            ++m_summary.incompleteFrames;
        }
        std::fprintf(m_out, "%zu packets, %zu messages, %zu bytes dropped", m_summary.packets,
                     m_summary.messages, m_summary.droppedBytes);
        if (m_summary.incompleteFrames)
            std::fprintf(m_out, ", %zu frames incomplete", m_summary.incompleteFrames);
        std::fprintf(m_out, "\n");
        return m_summary;
    }

private:
    int lengthFieldAt(std::size_t offset) const {
        return m_capture[offset + 2] | m_capture[offset + 3] << 8;
    }

    void packet(std::size_t offset, const ByteArray& bytes) {
        ++m_summary.packets;
        std::fprintf(m_out, "packet at offset %zu, %zu bytes: %s\n%s", offset, bytes.size(),
                     hexBytes(bytes.data(), bytes.size()).c_str(),
                     indent(HostLinkPrinter::printHostLinkPacket(bytes)).c_str());
        if (!HostLinkPacket::verify(bytes)) return;
        switch (HostLinkPacket::frameType(bytes)) {
            case FrameTypeIrq:
                std::fprintf(m_out, "%s",
                             indent(HostLinkPrinter::printHostLinkIrqFrame(bytes)).c_str());
                break;
            case FrameTypeMessage:
                messagePacket(bytes);
                break;
            default:
                break;
        }
    }

    void messagePacket(const ByteArray& bytes) {
        const int id = HostLinkPacket::frameId(bytes);
        m_gotMessage = false;
        m_transport->on_data_received(bytes);
        if (m_gotMessage) {
            m_openFrames.erase(id);
            ++m_summary.messages;
            std::fprintf(m_out, "message, frame %d, %zu bytes: %s\n", id, m_message.size(),
                         trimRight(HostLinkPrinter::printHostLinkMessage(m_message)).c_str());
        } else if (++m_openFrames[id] > HOSTLINK_FRAME_MAX_PACKETS) {
            // The transport has given this frame up as well.
            m_openFrames.erase(id);
            std::fprintf(m_out, "frame %d dropped: more than %u packets, none marked last\n", id,
                         HOSTLINK_FRAME_MAX_PACKETS);
        }
    }

    // Adjacent drops for the same reason are reported as one run.
    void drop(std::size_t offset, std::size_t count, const std::string& why) {
        if (count == 0) return;
        m_summary.droppedBytes += count;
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
        if (!m_dropCount) return;
        std::fprintf(m_out, "dropped %zu bytes at offset %zu (%s): %s\n", m_dropCount, m_dropStart,
                     m_dropWhy.c_str(), hexBytes(&m_capture[m_dropStart], m_dropCount).c_str());
        m_dropCount = 0;
    }

    const ByteArray& m_capture;
    std::FILE* m_out;
    std::unique_ptr<HostLinkPhysicalLayer> m_layer;
    std::unique_ptr<HostLinkTransportLayer> m_transport;
    ByteArray m_message;
    bool m_gotMessage = false;
    std::map<int, std::size_t> m_openFrames;  // frame id -> packets so far
    DecodeSummary m_summary;
    std::size_t m_dropStart = 0;
    std::size_t m_dropCount = 0;
    std::string m_dropWhy;
};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

bool looksLikeHex(const std::string& text) {
    bool digits = false;
    for (char c : text) {
        if (hexDigit(c) >= 0)
            digits = true;
        else if (!isBlank(c))
            return false;
    }
    return digits;
}

bool hexToBytes(const std::string& text, ByteArray* bytes) {
    bytes->clear();
    int high = -1;
    for (char c : text) {
        const int d = hexDigit(c);
        if (d < 0) continue;
        if (high < 0) {
            high = d;
        } else {
            bytes->push_back(static_cast<unsigned char>(high << 4 | d));
            high = -1;
        }
    }
    return high < 0;
}

DecodeSummary decodeCapture(const ByteArray& capture, std::FILE* out) {
    return Decoder(capture, out).run();
}

}  // namespace hostlinktool
