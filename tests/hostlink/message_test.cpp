// Message encodings: values and 16-bit lists, through the flat functions and the classes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "HostLinkMessage.h"
#include "hex_bytes.h"
#include "hostlink_message.h"

// Defined in c_message_interface_test.c, which is compiled as C.
extern "C" int hostlinkCMessageRoundTrip(void);

namespace {

// ---- Building

struct BuildCase {
    const char* name;
    // Builds the message through the class API and returns its serialized bytes, which are
    // compared with the hex text.
    std::function<ByteArray()> build;
    const char* expected;
};
void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

class Build : public ::testing::TestWithParam<BuildCase> {};

TEST_P(Build, GivesTheWireBytes) { EXPECT_EQ(GetParam().build(), hexBytes(GetParam().expected)); }

// A value message is a 2-byte little-endian id and a 1-byte item count, followed by items. Each
// item is a 2-byte tag, a 1-byte encoding, then the value.
INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, Build,
    ::testing::Values(
        BuildCase{"emptySetState", [] { return HostLinkValueMessage(SetStateMessage).serialize(); },
                  "01 00 00"},
        BuildCase{
            "setStateUint8",
            [] { return HostLinkValueMessage(SetStateMessage).addValueUint8(9, 50).serialize(); },
            "01 00 01 09 00 CC 32"},
        BuildCase{
            "getStateList",
            [] {
                // A uint16 list has the same 3-byte head, then each entry as 2 little-endian
                // bytes, with no tag or encoding.
                return HostLinkUInt16Message(GetStateMessage).addValue(3).addValue(9).serialize();
            },
            "02 00 02 03 00 09 00"},
        BuildCase{
            "textAsBin16",
            [] {
                // Text goes out as Bin16 (C5): a 2-byte length, 03 00, then the bytes themselves.
                return HostLinkValueMessage(SetStateMessage).addValueString(1, "1.0").serialize();
            },
            "01 00 01 01 00 C5 03 00 31 2E 30"},
        BuildCase{"nilAfterUint8",
                  [] {
                      // Nil (C0) has no value bytes, so its item is only tag and encoding.
                      return HostLinkValueMessage(SetStateMessage)
                          .addValueUint8(9, 50)
                          .addValueNil(7)
                          .serialize();
                  },
                  "01 00 02 09 00 CC 32 07 00 C0"},
        BuildCase{"everyWidthLittleEndian",
                  [] {
                      // The encodings run from CD for uint16 through D3 for int64. The signed -2
                      // is two's complement at each width: FE, FE FF, and so on.
                      return HostLinkValueMessage(StateChangedMessage)
                          .addValueUint16(1, 0x1234)
                          .addValueUint32(2, 0x12345678)
                          .addValueUint64(3, 0x0102030405060708UL)
                          .addValueInt8(4, -2)
                          .addValueInt16(5, -2)
                          .addValueInt32(6, -2)
                          .addValueInt64(7, -2)
                          .serialize();
                  },
                  "04 00 07  01 00 CD 34 12  02 00 CE 78 56 34 12"
                  "  03 00 CF 08 07 06 05 04 03 02 01  04 00 D0 FE  05 00 D1 FE FF"
                  "  06 00 D2 FE FF FF FF  07 00 D3 FE FF FF FF FF FF FF FF"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two bytes cannot hold the 3-byte head. Init leaves size 0, and every add is refused with -1.
TEST(FlatWriters, RecordWithoutRoomForAHeaderRefusesEverything) {
    uint8_t buffer[2] = {0xAA, 0xAA};
    hostLinkMessage_t m;
    hostLinkMessageVariantInit(&m, SetStateMessage, buffer, sizeof buffer);
    EXPECT_EQ(m.size, 0u);
    EXPECT_EQ(hostLinkMessageVariantAddUint8(&m, 1, 1), -1);
    EXPECT_EQ(hostLinkMessageVariantAddNil(&m, 1), -1);
    EXPECT_EQ(hostLinkMessageVariantAddBin16(&m, 1, buffer, 1), -1);
    EXPECT_EQ(hostLinkMessageVariantItemsCount(&m), 0);

    hostLinkMessageUint16Init(&m, GetStateMessage, buffer, sizeof buffer);
    EXPECT_EQ(m.size, 0u);
    EXPECT_EQ(hostLinkMessageUint16AddItem(&m, 1), -1);
    EXPECT_EQ(hostLinkMessageUint16ItemsCount(&m), 0);
    EXPECT_EQ(buffer[0], 0xAA);  // nothing was written
}

TEST(FlatWriters, ShortfallIsReportedAndNothingIsWritten) {
    uint8_t buffer[7];
    std::memset(buffer, 0xAA, sizeof buffer);
    hostLinkMessage_t m;
    hostLinkMessageVariantInit(&m, SetStateMessage, buffer, sizeof buffer);
    const struct {
        const char* what;
        int result;
    } cases[] = {
        {"uint32", hostLinkMessageVariantAddUint32(&m, 1, 7)},               // 3+3+4 - 7
        {"uint64", hostLinkMessageVariantAddUint64(&m, 1, 7)},               // 3+3+8 - 7
        {"bin16", hostLinkMessageVariantAddBin16(&m, 1, buffer, 4)},         // 3+5+4 - 7
        {"bin16 empty", hostLinkMessageVariantAddBin16(&m, 1, nullptr, 0)},  // 3+5 - 7
    };
    const int expected[] = {3, 7, 5, 1};
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].result, expected[i]) << cases[i].what;
    // Each refused add leaves only the head: size 3, count 0, and the bytes after the head are
    // untouched.
    EXPECT_EQ(m.size, 3u);
    EXPECT_EQ(hostLinkMessageVariantItemsCount(&m), 0);
    for (std::size_t i = 3; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0xAA) << i;

    // Enlarged as asked, the same call succeeds.
    uint8_t bigger[10];
    // The record is moved to larger storage by copying the head and setting data and capacity
    // directly.
    std::memcpy(bigger, buffer, 3);
    m.data = bigger;
    m.capacity = sizeof bigger;
    EXPECT_EQ(hostLinkMessageVariantAddUint32(&m, 1, 7), 0);
    // 3 bytes of head plus 3 of tag and encoding plus a 4-byte value make 10.
    EXPECT_EQ(m.size, 10u);
}

// A count byte of 255 is full: the 256th item would wrap it to 0 and make every item
// disappear for the reader.
TEST(Limits, TheTwoHundredFiftySixthItemIsRefused) {
    HostLinkValueMessage values(SetStateMessage);
    HostLinkUInt16Message list(GetStateMessage);
    for (int i = 0; i < 255; ++i) {
        values.addValueUint8(static_cast<unsigned short>(i), static_cast<unsigned char>(i));
        list.addValue(static_cast<unsigned short>(i));
    }
    ASSERT_EQ(values.size(), 255);
    ASSERT_EQ(list.size(), 255);
    const ByteArray fullValues = values.serialize();
    const ByteArray fullList = list.serialize();

    // Past 255 items the classes ignore further adds silently, so the serialized bytes do not
    // change.
    values.addValueUint8(1000, 1).addValueNil(1001).addValueString(1002, "x");
    list.addValue(1000);
    EXPECT_EQ(values.serialize(), fullValues);
    EXPECT_EQ(list.serialize(), fullList);

    ByteArray buffer(fullValues.size() + 100);
    std::copy(fullValues.begin(), fullValues.end(), buffer.begin());
    // The flat record is set up with size at the full message and 100 spare bytes. A -1 therefore
    // means refused, not short of room.
    hostLinkMessage_t m{buffer.data(), static_cast<uint32_t>(buffer.size()),
                        static_cast<uint32_t>(fullValues.size())};
    EXPECT_EQ(hostLinkMessageVariantAddUint8(&m, 1, 1), -1);
    EXPECT_EQ(hostLinkMessageVariantAddBin16(&m, 1, nullptr, 0), -1);
    EXPECT_EQ(m.size, fullValues.size());
    EXPECT_EQ(buffer[2], 255);

    bool ok = false;
    // The full message still reads correctly up to its last item, 254.
    EXPECT_EQ(values.getUint8(254, &ok), 254);
    EXPECT_TRUE(ok);
    EXPECT_EQ(list.get(254, &ok), 254);
    EXPECT_TRUE(ok);
}

// The length field is 16 bits: longer data would be announced with a wrapped length and
// the reader would take the rest of it for further items.
TEST(Limits, Bin16LongerThan65535BytesIsRefused) {
    const ByteArray largest(65535, 0x5A);
    const ByteArray tooLong(65536, 0x5A);

    HostLinkValueMessage message(DataTransfer);
    // The 65536-byte item is dropped, leaving only the head 07 00 00.
    message.addValueBin16(2, tooLong);
    EXPECT_EQ(message.serialize(), hexBytes("07 00 00"));
    // The largest allowed item and the uint8 after it are both kept, so the count is 2.
    message.addValueBin16(2, largest).addValueUint8(3, 1);
    EXPECT_EQ(message.size(), 2);

    // Reading back proves that the length FF FF covers exactly the data and leaves the next item
    // readable.
    const HostLinkValueMessage received(message.serialize());
    bool ok = false;
    EXPECT_EQ(received.getBin16(0, &ok), largest);
    EXPECT_TRUE(ok);
    EXPECT_EQ(received.getUint8(1, &ok), 1);
    EXPECT_TRUE(ok);

    ByteArray buffer(70000);
    hostLinkMessage_t m;
    hostLinkMessageVariantInit(&m, DataTransfer, buffer.data(),
                               static_cast<uint32_t>(buffer.size()));
    // The flat writer refuses this call with -1 rather than reporting a shortfall, and the record
    // keeps only its head.
    EXPECT_EQ(hostLinkMessageVariantAddBin16(&m, 2, nullptr, 1), -1);
    EXPECT_EQ(m.size, 3u);
    EXPECT_EQ(hostLinkMessageVariantItemsCount(&m), 0);
}

TEST(Growth, ClassMessagesGrowPastTheirFirstFiftyBytesAndSurviveCopies) {
    HostLinkValueMessage values(SetStateMessage);
    HostLinkUInt16Message list(SubscribeStateMessage);
    const std::string text(1000, 't');
    for (int i = 0; i < 40; ++i) {
        values.addValueUint32(static_cast<unsigned short>(i), static_cast<unsigned>(i) * 1000u);
        list.addValue(static_cast<unsigned short>(i));
    }
    values.addValueString(40, text);

    HostLinkValueMessage valuesCopy = values;
    HostLinkValueMessage valuesMoved = std::move(values);
    HostLinkUInt16Message listCopy = list;
    HostLinkUInt16Message listMoved = std::move(list);
    bool ok = false;
    for (const HostLinkValueMessage* m : {&valuesCopy, &valuesMoved}) {
        ASSERT_EQ(m->size(), 41);
        EXPECT_EQ(m->getUint32(39, &ok), 39000u);
        EXPECT_TRUE(ok);
        EXPECT_EQ(m->getString(40, &ok), text);
        // The head is 3 bytes, each of the 40 uint32 items is 7 (2+1+4), and the text item is 5
        // (2+1+2) plus its 1000 bytes.
        EXPECT_EQ(m->serialize().size(), 3u + 40 * 7 + 5 + 1000);
    }
    for (const HostLinkUInt16Message* m : {&listCopy, &listMoved}) {
        ASSERT_EQ(m->size(), 40);
        EXPECT_EQ((*m)[39], 39);
        // The list is the 3-byte head plus 2 bytes per entry.
        EXPECT_EQ(m->serialize().size(), 3u + 40 * 2);
    }
}

// ---- Reading

TEST(Read, EveryEncodingRoundTripsThroughReceivedBytes) {
    HostLinkValueMessage sent(StateChangedMessage);
    sent.addValueUint8(1, 0xFF)
        .addValueUint16(2, 0xFFFE)
        .addValueUint32(3, 0xFFFFFFFDu)
        .addValueUint64(4, std::numeric_limits<unsigned long>::max())
        .addValueInt8(5, -128)
        .addValueInt16(6, std::numeric_limits<short>::min())
        .addValueInt32(7, std::numeric_limits<int>::min())
        .addValueInt64(8, std::numeric_limits<long>::min())
        .addValueNil(9)
        .addValueBin16(10, {0x41, 0x42, 0x00, 0x43});
    // Every read below goes through bytes as received, not through the object that built them.
    const HostLinkValueMessage m(sent.serialize());
    ASSERT_EQ(m.size(), 10);

    const Encoding encodings[] = {Uint8, Uint16, Uint32, Uint64, Int8,
                                  Int16, Int32,  Int64,  Nil,    Bin16};
    bool ok = false;
    for (int i = 0; i < 10; ++i) {
        // Tags 1 to 10 sit at indexes 0 to 9.
        EXPECT_EQ(m.getTag(i, &ok), i + 1);
        EXPECT_TRUE(ok);
        EXPECT_EQ(m.getEnc(i, &ok), encodings[i]) << i;
        EXPECT_TRUE(ok);
        // getNil is true only for the Nil item. ok is true for all ten because each item exists.
        EXPECT_EQ(m.getNil(i, &ok), encodings[i] == Nil) << i;
        EXPECT_TRUE(ok);
    }
    // The lambda checks the ok left behind by the getter call in its first argument, which runs
    // before the lambda body.
    auto expectRead = [&](auto value, auto expected, const char* what) {
        EXPECT_EQ(value, expected) << what;
        EXPECT_TRUE(ok) << what;
    };
    expectRead(m.getUint8(0, &ok), uint8_t{0xFF}, "uint8");
    expectRead(m.getUint16(1, &ok), uint16_t{0xFFFE}, "uint16");
    expectRead(m.getUint32(2, &ok), uint32_t{0xFFFFFFFDu}, "uint32");
    expectRead(m.getUint64(3, &ok), std::numeric_limits<uint64_t>::max(), "uint64");
    expectRead(m.getInt8(4, &ok), int8_t{-128}, "int8");
    expectRead(m.getInt16(5, &ok), std::numeric_limits<int16_t>::min(), "int16");
    expectRead(m.getInt32(6, &ok), std::numeric_limits<int32_t>::min(), "int32");
    expectRead(m.getInt64(7, &ok), std::numeric_limits<int64_t>::min(), "int64");
    // Text may hold a zero byte; it is carried, not a terminator.
    expectRead(m.getString(9, &ok), std::string("AB\0C", 4), "string");
    // Index 256 is item 0 (indexes are one byte).
    expectRead(m.getUint8(256, &ok), uint8_t{0xFF}, "index 256");
}

// One reader call on received bytes: what comes back and whether it is valid.
struct ReadCase {
    const char* name;
    const char* bytes;
    std::function<uint64_t(const HostLinkValueMessage&, bool*)> read;
    uint64_t value;
    bool ok;
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class Read : public ::testing::TestWithParam<ReadCase> {};

TEST_P(Read, StaysWithinTheMessage) {
    const ReadCase& c = GetParam();
    const HostLinkValueMessage m(hexBytes(c.bytes));
    // ok starts opposite to the expected flag, so a getter that never writes it fails the test.
    bool ok = !c.ok;
    EXPECT_EQ(c.read(m, &ok), c.value);
    EXPECT_EQ(ok, c.ok);
}

// The macro wraps any getter in the same uint64 signature, so that one table can hold them all.
#define READ(getter, index)                                   \
    [](const HostLinkValueMessage& m, bool* ok) -> uint64_t { \
        return static_cast<uint64_t>(m.getter(index, ok));    \
    }
// Bin16 reads are compared by their size, which is 0 when the read fails.
#define BIN16_SIZE(index) \
    [](const HostLinkValueMessage& m, bool* ok) -> uint64_t { return m.getBin16(index, ok).size(); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Read,
    ::testing::Values(
        // The readers do not test the encoding; the caller picks the reader from getEnc.
        ReadCase{"uint8OfUint16ItemIsItsLowByte", "01 00 01 09 00 CD 34 12", READ(getUint8, 0),
                 0x34, true},
        ReadCase{"uint32OfFinalUint8ItemRunsOffTheEnd", "01 00 01 09 00 CC 32", READ(getUint32, 0),
                 0, false},
        ReadCase{"indexBeyondCount", "01 00 01 09 00 CC 32", READ(getTag, 1), 0, false},
        ReadCase{"nilBeyondCount", "01 00 01 09 00 C0", READ(getNil, 1), 0, false},
        ReadCase{"nilOfUint8Item", "01 00 01 09 00 CC 32", READ(getNil, 0), 0, true},
        // An unlisted encoding makes a 2-byte item, so item 1 starts 2 bytes after item 0.
        ReadCase{"afterUnlistedEncoding", "01 00 02 01 00 C3 00 CC 05", READ(getUint8, 1), 5, true},
        ReadCase{"afterEncodingAboveD3", "01 00 02 01 00 FF 00 CC 05", READ(getTag, 1), 0xFF, true},
        // Count larger than the items: the missing ones do not exist.
        ReadCase{"countAboveItemsTag", "01 00 03 09 00 CC 32", READ(getTag, 1), 0, false},
        ReadCase{"countAboveItemsFarIndex", "01 00 FF 09 00 CC 32", READ(getTag, 200), 0, false},
        ReadCase{"truncatedTag", "01 00 01 09", READ(getTag, 0), 0, false},
        ReadCase{"truncatedEncoding", "01 00 01 09 00", READ(getEnc, 0), 0, false},
        ReadCase{"truncatedUint64", "01 00 01 09 00 CF 01 02 03 04 05 06 07", READ(getUint64, 0), 0,
                 false},
        ReadCase{"bin16LengthBeyondEnd", "07 00 01 00 00 C5 05 00 41 42", BIN16_SIZE(0), 0, false},
        ReadCase{"bin16WithoutLength", "07 00 01 00 00 C5 05", BIN16_SIZE(0), 0, false},
        ReadCase{"bin16Empty", "07 00 01 00 00 C5 00 00", BIN16_SIZE(0), 0, true},
        // A huge Bin16 length ahead of the wanted item points past the end, not around it.
        ReadCase{"itemAfterHugeBin16", "07 00 02 00 00 C5 FF FF 41 01 00 CC 01", READ(getTag, 1), 0,
                 false},
        ReadCase{"walkStopsAtTruncatedItem", "01 00 03 09 00", READ(getTag, 2), 0, false},
        ReadCase{"headerOnly", "01 00 00", READ(getTag, 0), 0, false},
        ReadCase{"twoBytes", "01 00", READ(getEnc, 0), 0, false},
        ReadCase{"noBytes", "", READ(getUint8, 0), 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

#undef READ
#undef BIN16_SIZE

// The class finds its items once and reads them from there; what it reads, with its ok
// flag, is what the flat getters read item by item, for any bytes at all: built messages,
// cut ones, wrong counts, unlisted encodings, Bin16 lengths past the end.
TEST(Read, ClassGettersAnswerAsTheFlatGettersForAnyBytes) {
    // A fixed seed gives the same bytes on every run, so a failing round can be reproduced.
    std::mt19937 random(23);
    for (int round = 0; round < 3000; ++round) {
        // Messages are 3 to 62 bytes long, always enough for an id and a count byte.
        ByteArray bytes(3 + random() % 60);
        for (auto& b : bytes) {
            // Mostly encodings and small numbers, so that items are often well formed.
            const unsigned pick = random() % 4;
            // A quarter of the bytes are encodings C0 to D3 and a quarter are 0 to 3. The rest are
            // any value.
            b = static_cast<unsigned char>(pick == 0   ? 0xC0 + random() % 20
                                           : pick == 1 ? random() % 4
                                                       : random());
        }
        // Every third round caps the count at 7, so items beyond the count are often still present
        // in the bytes.
        if (round % 3 == 0) bytes[2] = static_cast<unsigned char>(random() % 8);  // few items
        const HostLinkValueMessage message(bytes);
        // The flat record takes the same bytes, with size and capacity both equal to their length.
        hostLinkMessage_t flat{const_cast<uint8_t*>(bytes.data()),
                               static_cast<uint32_t>(bytes.size()),
                               static_cast<uint32_t>(bytes.size())};
        // 256 and 257 check that the class also takes the index as one byte, the same item as 0
        // and 1.
        for (int index : {0, 1, 2, 3, 5, 7, 255, 256, 257}) {
            SCOPED_TRACE("round " + std::to_string(round) + ", item " + std::to_string(index));
            const auto i = static_cast<uint8_t>(index);
            bool ok = false;
            int flag = 0;
            EXPECT_EQ(message.getTag(index, &ok), hostLinkMessageVariantGetTag(&flat, i, &flag));
            EXPECT_EQ(ok, flag == 1);
            EXPECT_EQ(message.getEnc(index, &ok), hostLinkMessageVariantGetEnc(&flat, i, &flag));
            EXPECT_EQ(ok, flag == 1);
            EXPECT_EQ(message.getUint8(index, &ok),
                      hostLinkMessageVariantGetUint8(&flat, i, &flag));
            EXPECT_EQ(ok, flag == 1);
            EXPECT_EQ(message.getInt16(index, &ok),
                      hostLinkMessageVariantGetInt16(&flat, i, &flag));
            EXPECT_EQ(ok, flag == 1);
            EXPECT_EQ(message.getUint32(index, &ok),
                      hostLinkMessageVariantGetUint32(&flat, i, &flag));
            EXPECT_EQ(ok, flag == 1);
            EXPECT_EQ(message.getInt64(index, &ok),
                      hostLinkMessageVariantGetInt64(&flat, i, &flag));
            EXPECT_EQ(ok, flag == 1);
            EXPECT_EQ(message.getNil(index, &ok),
                      hostLinkMessageVariantGetNil(&flat, i, &flag) == 1);
            EXPECT_EQ(ok, flag == 1);
            uint16_t length = 0;
            const uint8_t* data = hostLinkMessageVariantGetBin16(&flat, i, &length, &flag);
            // The flat getter gives a null pointer when there is no data. That case is compared as
            // an empty array.
            EXPECT_EQ(message.getBin16(index, &ok),
                      data ? ByteArray(data, data + length) : ByteArray());
            EXPECT_EQ(ok, flag == 1);
        }
    }
}

TEST(Read, ItemCountOfShortMessagesIsZero) {
    for (const char* bytes : {"", "01", "01 00"}) {
        // Fewer than 3 bytes leave no count byte, so both classes report zero items.
        EXPECT_EQ(HostLinkValueMessage(hexBytes(bytes)).size(), 0) << bytes;
        EXPECT_EQ(HostLinkUInt16Message(hexBytes(bytes)).size(), 0) << bytes;
    }
}

TEST(Read, Uint16ListEntriesWithinTheMessageOnly) {
    // The count says 3, but the third entry has only one of its two bytes.
    const HostLinkUInt16Message list(hexBytes("02 00 03 03 00 09 00 26"));  // third entry cut
    ASSERT_EQ(list.size(), 3);
    bool ok = false;
    EXPECT_EQ(list.get(1, &ok), 9);
    EXPECT_TRUE(ok);
    EXPECT_EQ(list.get(2, &ok), 0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(list.get(3, &ok), 0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(list[0], 3);
    // operator[] gives 0 where get reports failure.
    EXPECT_EQ(list[2], 0);
    EXPECT_EQ(list[256], 3);  // index taken as one byte
}

TEST(MessageIds, IdNeedsTwoBytesAndBit15MarksResponses) {
    bool ok = true;
    // One byte cannot hold the 2-byte id, so the result is 0 with ok false.
    EXPECT_EQ(HostLinkMessage::messageId(hexBytes("09"), &ok), 0);
    EXPECT_FALSE(ok);
    // The bytes 09 80 read little-endian as 0x8009, with bit 15 set.
    EXPECT_EQ(HostLinkMessage::messageId(hexBytes("09 80 00"), &ok), TcpTunnelingResponseMessage);
    EXPECT_TRUE(ok);

    const std::pair<MessageId, bool> cases[] = {{UnsupportedMessageResponse, true},
                                                {TcpTunnelingResponseMessage, true},
                                                {SetStateResponseMessage, true},
                                                {SetLedApi, false},
                                                {SetStateMessage, false}};
    // responseMessageId is true only for the ids listed as responses here.
    for (auto [id, response] : cases)
        EXPECT_EQ(HostLinkMessage::responseMessageId(id), response) << id;
}

TEST(Read, NullOkFlagIsTolerated) {
    // A Bin16 item (41 42) comes first, then item 9 = 50 as uint8.
    const HostLinkValueMessage m(hexBytes("01 00 02 01 00 C5 02 00 41 42 09 00 CC 32"));
    EXPECT_EQ(m.getBin16(0, nullptr), hexBytes("41 42"));
    EXPECT_EQ(m.getUint8(1, nullptr), 0x32);
    // Index 2 is beyond the count of 2, so the result is empty without touching ok.
    EXPECT_TRUE(m.getBin16(2, nullptr).empty());
    EXPECT_EQ(HostLinkUInt16Message(hexBytes("02 00 01 09 00")).get(0, nullptr), 9);
    EXPECT_EQ(HostLinkMessage::messageId(hexBytes("01"), nullptr), 0);
}

// The C function returns 0, or the number of the first step that failed.
TEST(CInterface, MessagesUsableFromC) { EXPECT_EQ(hostlinkCMessageRoundTrip(), 0); }

}  // namespace
