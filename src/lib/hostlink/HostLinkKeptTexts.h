// Log texts kept byte for byte. People and scripts that watch the device's logs grep for
// these exact lines, so they stay as they have always been written, misspellings and
// misleading words included (a "retries" count that counts attempts, a "bus master" on a
// UART). Name the code after what it does; take the text from here. Not installed.
#ifndef TETHRA_HOSTLINKKEPTTEXTS_H
#define TETHRA_HOSTLINKKEPTTEXTS_H

namespace hostlink {
namespace kept {

// UART reader and writer.
constexpr char kMessagePacketReceived[] = "Receivced message emititng data rec signal";
// "Removing <n>bytes from start after SOP found": no blank before "bytes".
constexpr char kSkippedBeforeMarker[] = "Removing ";
constexpr char kSkippedBeforeMarkerEnd[] = "bytes from start after SOP found";
// Said when fewer bytes than a response frame are left after skipped bytes.
constexpr char kShortAfterSkip[] = "Cannot convert packet header";
constexpr char kUartStarted[] = "UART hostlink physical communication started on path : ";
constexpr char kUartNoAnswer[] = "Error uart bus master recv (ack)";

// SPI/I2C layer.
constexpr char kGpioThreadNotStopped[] = "Failed to stop qpio thread: ";
constexpr char kSerialNoAnswer[] = "Error Serial device bus master recv (ack)";
constexpr char kSerialNoPacketRead[] = "Serial device read write failed";

// Transport. "rejected after <n> retries" counts every attempt, the first one included.
constexpr char kRejectedAfter[] = "Unable to write data to the physical layer: rejected after ";
constexpr char kRejectedAfterEnd[] = " retries";
// The names under which the transport traces sending a message and handling a packet.
constexpr char kSendSignature[] =
    "virtual bool HostLinkTransportLayer::writeMessage(const ByteArray&, int)";
constexpr char kPacketReceivedSignature[] =
    "void HostLinkTransportLayer::on_data_received(const ByteArray&)";

}  // namespace kept
}  // namespace hostlink

#endif
