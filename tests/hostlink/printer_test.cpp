// The printer's text, compared whole: people grep logs for it, so every character counts.
#include <gtest/gtest.h>

#include <string>

#include "HostLinkPrinter.h"
#include "HostLinkVocabulary.h"
#include "hex_bytes.h"

namespace {

// The six header lines of a packet dump.
std::string header(const char* length, const char* flags,
                   const char* frameId = "0x05 - frame id: 5",
                   const char* packetId = "0x00 - packet id: 0") {
    // Builds the six header lines that every valid packet dump starts with. Frame id and packet id
    // default to the values most cases use, so a case passes them only when they differ: "reset"
    // passes frame id 255, and "secondPacketOfTwo" passes packet id 1.
    return std::string("0xfeff - sop\n") + length + "\n" + flags + "\n" + frameId + "\n" +
           packetId + "\n0x00 - padding\n";
}

// Checks both entry points on one packet. printHostLinkPacket yields only the header lines, and
// print appends the decoded message after those same lines.
TEST(Printer, WorkedExamplePacket) {
    // Seventeen bytes in all, matching the length field 0x0011 read little-endian from the third
    // and fourth bytes. The message starts at the ninth byte, and the last two bytes show up in
    // neither expected text.
    const ByteArray packet = hexBytes("FF FE 11 00 23 05 00 00 01 00 01 09 00 CC 32 A1 55");
    // Written out in full, this equals header("0x0011 - length: 17", "0x23 - flags: last message")
    // with the default frame and packet ids.
    const std::string dump =
        "0xfeff - sop\n"
        "0x0011 - length: 17\n"
        "0x23 - flags: last message\n"
        "0x05 - frame id: 5\n"
        "0x00 - packet id: 0\n"
        "0x00 - padding\n";
    // The header-only dump stops after the padding line's newline, and no message text follows it.
    EXPECT_EQ(HostLinkPrinter::printHostLinkPacket(packet), dump);
    // The message text is a run of fields, each ending in one space, with no final newline, unlike
    // the header lines above it.
    EXPECT_EQ(HostLinkPrinter::print(packet),
              dump +
                  "0x0001 - message id: SetStateMessage 0x01 - count: 1 0x0009 - tag: PlayerVolume "
                  "0xcc - encoding: Uint8 0x32 - value: 50 ");
}

// One table row: a name that labels the generated test, the input as a hex string for hexBytes,
// and the exact text expected back.
struct PrintCase {
    const char* name;
    const char* bytes;
    // Held as std::string so a case can build its expectation by concatenating header() or the
    // shared prefixes below.
    std::string expected;
};
// gtest calls PrintTo to show a parameter in failure output. Printing only the name keeps the long
// expected texts out of those reports.
void PrintTo(const PrintCase& c, std::ostream* os) { *os << c.name; }

class PrintPacket : public ::testing::TestWithParam<PrintCase> {};

TEST_P(PrintPacket, WholeText) {
    // The whole string is compared, so one missing space or newline fails the case.
    EXPECT_EQ(HostLinkPrinter::print(hexBytes(GetParam().bytes)), GetParam().expected);
}

// The final lambda names each generated test after its case's name field, so names must stay
// unique within a suite and usable as gtest test names.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrintPacket,
    ::testing::Values(
        // A response is format 3 without data: dumped as a message packet with no message.
        PrintCase{
            "response", "FF FE 08 00 A3 05 00 00",
            header("0x0008 - length: 8", "0xa3 - flags: last ack message") + "Invalid message id "},
        PrintCase{"nackAndAckBits", "FF FE 08 00 E3 05 00 00",
                  header("0x0008 - length: 8", "0xe3 - flags: last nack ack message") +
                      "Invalid message id "},
        PrintCase{"formatWithoutName", "FF FE 08 00 04 05 00 00",
                  header("0x0008 - length: 8", "0x04 - flags: ")},
        PrintCase{"formatZero", "FF FE 08 00 00 05 00 00",
                  header("0x0008 - length: 8", "0x00 - flags: ")},
        PrintCase{"reset", "FF FE 08 00 21 FF 00 00",
                  header("0x0008 - length: 8", "0x21 - flags: last reset", "0xff - frame id: 255")},
        // A later packet of a message is dumped as if its data began a message.
        PrintCase{"secondPacketOfTwo", "FF FE 0D 00 23 05 01 00 00 CC 32 A1 55",
                  header("0x000d - length: 13", "0x23 - flags: last message", "0x05 - frame id: 5",
                         "0x01 - packet id: 1") +
                      "0xcc00 - message id: Unknown "},
        PrintCase{"irq", "FF FE 0E 00 22 05 00 00 00 01 00 00 00 00",
                  header("0x000e - length: 14", "0x22 - flags: last irq") +
                      "0x00000100 - payload: 256\n"},
        PrintCase{
            "irqNegative", "FF FE 0E 00 22 05 00 00 FF FF FF FF 00 00",
            header("0x000e - length: 14", "0x22 - flags: last irq") + "0xffffffff - payload: -1\n"},
        PrintCase{
            "irqTooShort", "FF FE 0B 00 22 05 00 00 01 00 00",
            header("0x000b - length: 11", "0x22 - flags: last irq") + "Invalid irq payload\n"},
        PrintCase{"sevenBytes", "FF FE 08 00 23 05 00", "Invalid packet\n"},
        PrintCase{"lengthBeyondBuffer", "FF FE 12 00 23 05 00 00 01 00 01 09 00 CC 32 A1 55",
                  "Invalid packet\n"},
        PrintCase{"noStartMarker", "FE FF 08 00 23 05 00 00", "Invalid packet\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever print rejects, the header-only dump rejects with the same single line, so no partial
// header is ever printed.
TEST(Printer, PacketDumpOfAnInvalidPacketIsOneLine) {
    // Seven bytes, one fewer than the length field's 8 and than the eight-byte header of the other
    // cases.
    EXPECT_EQ(HostLinkPrinter::printHostLinkPacket(hexBytes("FF FE 08 00 23 05 00")),
              "Invalid packet\n");
    // An empty buffer gives the same single line rather than reading past its end.
    EXPECT_EQ(HostLinkPrinter::printHostLinkPacket({}), "Invalid packet\n");
}

// Fixture for message bodies alone, passed to printHostLinkMessage without any packet header in
// front.
class PrintMessage : public ::testing::TestWithParam<PrintCase> {};

TEST_P(PrintMessage, WholeText) {
    // Input here begins at the message id, read little-endian: "01 00" prints as 0x0001.
    EXPECT_EQ(HostLinkPrinter::printHostLinkMessage(hexBytes(GetParam().bytes)),
              GetParam().expected);
}

// Shared prefixes: a message id followed by a count of one, each field ending in the space the
// printer writes.
const std::string kSetState = "0x0001 - message id: SetStateMessage 0x01 - count: 1 ";
const std::string kStateChanged = "0x0004 - message id: StateChangedMessage 0x01 - count: 1 ";
// Tag prefix of the bit-mask cases, where a value prints as names joined by '|' or as None.
const std::string kFlagsTag = "0x0026 - tag: PlayerControlFlags ";
const std::string kVolumeTag = "0x0009 - tag: PlayerVolume ";

// Well-formed messages. Each value prints as its encoding byte and name, the raw value in hex, and
// then either a table name or the number. Signed values show sign-extended hex, so Int8 FF gives
// 0xffffffff and -1.
INSTANTIATE_TEST_SUITE_P(
    Values, PrintMessage,
    ::testing::Values(
        PrintCase{
            "namedValue", "01 00 01 03 00 CC 0A",
            kSetState + "0x0003 - tag: PowerState 0xcc - encoding: Uint8 0x0a - value: Online "},
        PrintCase{"valueWithoutName", "01 00 01 03 00 CC 00",
                  kSetState + "0x0003 - tag: PowerState 0xcc - encoding: Uint8 0x00 - value: 0 "},
        PrintCase{"unknownState", "01 00 01 08 00 CC 01",
                  kSetState + "0x0008 - tag: Unknown (8) 0xcc - encoding: Uint8 0x01 - value: 1 "},
        PrintCase{"noTagMapRow", "07 80 01 02 00 CC 05",
                  "0x8007 - message id: DataTransferResponseMessage 0x01 - count: 1 "
                  "0x0002 - tag: Unknown (2) 0xcc - encoding: Uint8 0x05 - value: 5 "},
        PrintCase{"inputEvent", "06 00 01 01 00 CC 01",
                  "0x0006 - message id: InputEventMessage 0x01 - count: 1 "
                  "0x0001 - tag: BUT_KeyPressed 0xcc - encoding: Uint8 0x01 - value: 1 "},
        PrintCase{"tcpResult", "09 80 01 01 00 CC 03",
                  "0x8009 - message id: TcpTunnelingResponseMessage 0x01 - count: 1 "
                  "0x0001 - tag: TCP_Data 0xcc - encoding: Uint8 0x03 - value: TCP_TranferFailed "},
        // 64-bit values are looked up by their low 32 bits.
        PrintCase{"tcpResultUint64", "08 00 01 01 00 CF 02 00 00 00 01 00 00 00",
                  "0x0008 - message id: TcpTunnelingMessage 0x01 - count: 1 0x0001 - tag: TCP_Data "
                  "0xcf - encoding: Uint64 0x0000000100000002 - value: TCP_InvalidConnection "},
        PrintCase{"int8MinusOne", "01 00 01 09 00 D0 FF",
                  kSetState + kVolumeTag + "0xd0 - encoding: Int8 0xffffffff - value: -1 "},
        PrintCase{"int8Min", "01 00 01 09 00 D0 80",
                  kSetState + kVolumeTag + "0xd0 - encoding: Int8 0xffffff80 - value: -128 "},
        PrintCase{"int8Positive", "01 00 01 09 00 D0 05",
                  kSetState + kVolumeTag + "0xd0 - encoding: Int8 0x05 - value: 5 "},
        PrintCase{"int16MinusOne", "01 00 01 09 00 D1 FF FF",
                  kSetState + kVolumeTag + "0xd1 - encoding: Int16 0xffff - value: -1 "},
        PrintCase{"int16Min128", "01 00 01 09 00 D1 80 FF",
                  kSetState + kVolumeTag + "0xd1 - encoding: Int16 0xff80 - value: -128 "},
        PrintCase{"int32", "01 00 01 09 00 D2 FE FF FF FF",
                  kSetState + kVolumeTag + "0xd2 - encoding: Int32 0xfffffffe - value: -2 "},
        PrintCase{"int64", "07 00 01 00 00 D3 FE FF FF FF FF FF FF FF",
                  "0x0007 - message id: DataTransfer 0x01 - count: 1 0x0000 - tag: FileName "
                  "0xd3 - encoding: Int64 0xfffffffffffffffe - value: -2 "},
        PrintCase{"uint64Max", "01 00 01 09 00 CF FF FF FF FF FF FF FF FF",
                  kSetState + kVolumeTag +
                      "0xcf - encoding: Uint64 0xffffffffffffffff - value: 18446744073709551615 "},
        PrintCase{
            "bitMaskTwoBits", "04 00 01 26 00 CD 03 00",
            kStateChanged + kFlagsTag + "0xcd - encoding: Uint16 0x0003 - value: Pause|Stop "},
        PrintCase{"bitMaskUndefinedBit", "04 00 01 26 00 CD 01 10",
                  kStateChanged + kFlagsTag +
                      "0xcd - encoding: Uint16 0x1001 - value: Pause|UNDEF_BIT12 "},
        PrintCase{"bitMaskNone", "04 00 01 26 00 CD 00 00",
                  kStateChanged + kFlagsTag + "0xcd - encoding: Uint16 0x0000 - value: None "},
        PrintCase{"bitMaskBit31", "04 00 01 26 00 CE 01 00 00 80",
                  kStateChanged + kFlagsTag +
                      "0xce - encoding: Uint32 0x80000001 - value: Pause|UNDEF_BIT31 "},
        PrintCase{"bitMaskBit40", "04 00 01 26 00 CF 02 00 00 00 00 01 00 00",
                  kStateChanged + kFlagsTag +
                      "0xcf - encoding: Uint64 0x0000010000000002 - value: Stop|UNDEF_BIT40 "},
        // A signed mask is named from its own width, not from the sign-extended hex.
        PrintCase{"bitMaskInt8", "04 00 01 26 00 D0 FF",
                  kStateChanged + kFlagsTag +
                      "0xd0 - encoding: Int8 0xffffffff - value: "
                      "Pause|Stop|Next|Previous|Like|Dislike|Shuffle|RepeatOne "},
        PrintCase{"nil", "01 00 01 07 00 C0",
                  kSetState + "0x0007 - tag: PlayerMute 0xc0 - encoding: Nil "},
        PrintCase{
            "bin16", "01 00 01 01 00 C5 03 00 31 2E 30",
            kSetState + "0x0001 - tag: FirmwareVersion 0xc5 - encoding: Bin16 0x0003 - size: 3 "},
        PrintCase{"unlistedEncoding", "01 00 01 09 00 C1",
                  kSetState + kVolumeTag + "0xc1 - encoding: Unknown "}),
    [](const auto& info) { return std::string(info.param.name); });

// Cut or inconsistent bodies. The printer goes on and writes an Invalid marker for each field it
// cannot read. countAboveItems claims three items but holds one, so two "Invalid tag" markers
// follow the one real item.
INSTANTIATE_TEST_SUITE_P(
    Malformed, PrintMessage,
    ::testing::Values(
        PrintCase{"oneByte", "01", "Invalid message id "},
        PrintCase{"empty", "", "Invalid message id "},
        PrintCase{"valuesWithoutCount", "01 00",
                  "0x0001 - message id: SetStateMessage 0x00 - count: 0 "},
        PrintCase{"notInterpreted", "09 00 01 09 00", "0x0009 - message id: SetLedApi "},
        PrintCase{"unsupportedResponse", "00 80",
                  "0x8000 - message id: UnsupportedMessageResponse "},
        PrintCase{"unknownId", "06 80 01 09 00", "0x8006 - message id: Unknown "},
        PrintCase{"countAboveItems", "01 00 03 09 00 CC 32",
                  "0x0001 - message id: SetStateMessage 0x03 - count: 3 " + kVolumeTag +
                      "0xcc - encoding: Uint8 0x32 - value: 50 Invalid tag Invalid tag "},
        PrintCase{"encodingCut", "01 00 01 09 00", kSetState + kVolumeTag + "Invalid encoding "},
        PrintCase{"valueCut", "01 00 01 09 00 CE 01",
                  kSetState + kVolumeTag + "0xce - encoding: Uint32 0x00000000 - value: Invalid "},
        PrintCase{
            "bin16Cut", "01 00 01 01 00 C5 09 00 31",
            kSetState + "0x0001 - tag: FirmwareVersion 0xc5 - encoding: Bin16 0x0000 - size: 0 "}),
    [](const auto& info) { return std::string(info.param.name); });

// Bodies that list state ids instead of tag, encoding and value items. Each entry prints as
// "state:", and an entry cut to one byte prints as 0x0000 with Invalid.
INSTANTIATE_TEST_SUITE_P(
    Lists, PrintMessage,
    ::testing::Values(PrintCase{"getState", "02 00 02 09 00 03 00",
                                "0x0002 - message id: GetStateMessage 0x02 - count: 2 "
                                "0x0009 - state: PlayerVolume 0x0003 - state: PowerState "},
                      PrintCase{"unknownState", "05 00 01 08 00",
                                "0x0005 - message id: UnsubscribeStateMessage 0x01 - count: 1 "
                                "0x0008 - state: Unknown "},
                      PrintCase{"entryCut", "03 00 02 09 00 03",
                                "0x0003 - message id: SubscribeStateMessage 0x02 - count: 2 "
                                "0x0009 - state: PlayerVolume 0x0000 - state: Invalid "},
                      PrintCase{
                          "responseList", "05 80 01 F3 F0",
                          "0x8005 - message id: UnsubscribeStateResponseMessage 0x01 - count: 1 "
                          "0xf0f3 - state: Unknown "}),
    [](const auto& info) { return std::string(info.param.name); });

// printHostLinkIrqFrame prints only the payload line. Payload bytes 00 00 00 80 read as a signed
// 32-bit value 0x80000000, printed as -2147483648.
TEST(Printer, InterruptDumpAlone) {
    EXPECT_EQ(HostLinkPrinter::printHostLinkIrqFrame(
                  hexBytes("FF FE 0E 00 22 05 00 00 00 00 00 80 00 00")),
              "0x80000000 - payload: -2147483648\n");
    // An eight-byte frame with reset flags and nothing after its header gives the invalid-payload
    // line instead of a value.
    EXPECT_EQ(HostLinkPrinter::printHostLinkIrqFrame(hexBytes("FF FE 08 00 21 05 00 00")),
              "Invalid irq payload\n");
}

// Every lookup table is copied before any printing. A lookup that inserts on a miss, as
// std::map::operator[] does, would then show up as a difference from the copy.
TEST(Printer, PrintingNeverChangesATable) {
    const auto flags = flagsToString;
    const auto formats = formatToString;
    const auto ids = messageIdToString;
    const auto encodings = encodingToString;
    const auto states = stateToString;
    const auto stateValues = stateAndValueToString;
    const auto tagMap = messageIdToTagMap;

    // Every frame format, unknown ids, tags, encodings and values.
    for (int format = 0; format < 8; ++format) {
        // A packet whose flags byte is overwritten on each pass. Only byte five changes, so every
        // format sees the same body.
        ByteArray packet = hexBytes("FF FE 0E 00 00 05 00 00 F0 70 01 40 00 C1");
        // 0xE0 keeps the three top flag bits set while the low three bits run through formats 0 to
        // 7. Format 3 gives 0xE3, printed above as "last nack ack message".
        packet[4] = static_cast<unsigned char>(0xE0 | format);
        // The returned text is discarded, because only the tables' state afterwards matters here.
        HostLinkPrinter::print(packet);
    }
    for (const char* message : {"01 00 02 36 00 CC 07 26 00 CE 00 00 01 00", "02 00 01 36 00",
                                "04 80 01 00 00 C0", "07 80 01 09 00 CC 01"})
        HostLinkPrinter::printHostLinkMessage(hexBytes(message));

    // Comparing whole containers checks every key and value, so an added or altered entry fails.
    EXPECT_EQ(flagsToString, flags);
    EXPECT_EQ(formatToString, formats);
    // Exactly three format names, so formats such as 0 and 4 stay unnamed and print "flags: " with
    // nothing after it.
    EXPECT_EQ(formatToString.size(), 3u);
    EXPECT_EQ(messageIdToString, ids);
    EXPECT_EQ(encodingToString, encodings);
    EXPECT_EQ(stateToString, states);
    EXPECT_EQ(stateAndValueToString, stateValues);
    // Sizes are checked first, because the loop below walks only the copy's ids and could not see
    // an extra row.
    EXPECT_EQ(messageIdToTagMap.size(), tagMap.size());
    for (const auto& [id, row] : tagMap) {
        // at() throws std::out_of_range if an id from the copy has vanished from the live map.
        EXPECT_EQ(messageIdToTagMap.at(id).tagToString, row.tagToString);
        EXPECT_EQ(messageIdToTagMap.at(id).tagAndValueToString, row.tagAndValueToString);
    }
}

}  // namespace
