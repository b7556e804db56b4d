// The exported name tables: sizes, order, the texts peers and log readers depend on, and
// the independent copies inside messageIdToTagMap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HostLinkVocabulary.h"

namespace {

// Collects the mapped texts in the map's iteration order, which for std::map is ascending key
// order, so comparing the result with a vector checks both the texts and the order of their keys.
template <typename Map>
std::vector<std::string> names(const Map& map) {
    std::vector<std::string> out;
    for (const auto& row : map) out.push_back(row.second);
    return out;
}

// Adds up the sizes of every per-state value table; an empty outer table gives 0, and for
// stateAndValueToString the rows of all 15 states together must come to 105.
std::size_t valueRows(const std::map<std::uint16_t, ValueNames>& table) {
    std::size_t rows = 0;
    for (const auto& state : table) rows += state.second.size();
    return rows;
}

// Pins the row count of every exported table, so an added, dropped or merged row fails here even
// when no other test looks at that table.
TEST(Vocabulary, TableSizes) {
    EXPECT_EQ(flagsToString.size(), 3u);
    EXPECT_EQ(formatToString.size(), 3u);
    EXPECT_EQ(messageIdToString.size(), 16u);
    EXPECT_EQ(encodingToString.size(), 10u);
    EXPECT_EQ(stateToString.size(), 120u);
    EXPECT_EQ(stateAndValueToString.size(), 15u);
    EXPECT_EQ(valueRows(stateAndValueToString), 105u);
    // Exactly one state, 0x0026, is marked as holding bit flags; StateRangesAndGaps checks that
    // its value rows are single bits.
    EXPECT_EQ(stateBitFlag, (std::set<std::uint16_t>{0x0026}));
    EXPECT_EQ(buttonStateToString.size(), 3u);
    EXPECT_EQ(tcpTunnelingStateToString.size(), 3u);
    EXPECT_EQ(tcpTunnelingStateAndValueToString.size(), 1u);
    EXPECT_EQ(valueRows(tcpTunnelingStateAndValueToString), 5u);
    EXPECT_EQ(dataTransferStateToString.size(), 4u);
    EXPECT_EQ(ledApiCmdToString.size(), 2u);
    EXPECT_EQ(messageIdToTagMap.size(), 8u);
    EXPECT_EQ(propertyToString.size(), 9u);
}

// Users fill a property set by number, so each name must sit on its own number, and the
// layers read exactly the integer keys as integers.
TEST(Vocabulary, PropertyNamesByNumber) {
    EXPECT_EQ(names(propertyToString),
              (std::vector<std::string>{"DevicePath", "IrqGpio", "I2cSlaveAddress", "SpiParam",
                                        "AckTimeoutMs", "UartParam", "UartMode", "UartOption",
                                        "MaxPacketSize"}));
    // Together with the next line this pins both ends of the key order: DevicePath has the lowest
    // number and MaxPacketSize the highest.
    EXPECT_EQ(propertyToString.begin()->first, DevicePath);
    EXPECT_EQ(propertyToString.rbegin()->first, MaxPacketSize);
    // Seven of the nine properties are read as integers; DevicePath and UartMode are the two left
    // out of the set.
    EXPECT_EQ(integerProperties,
              (std::set<DeviceProperties>{IrqGpio, I2cSlaveAddress, SpiParam, AckTimeoutMs,
                                          UartParam, UartOption, MaxPacketSize}));
}

TEST(Vocabulary, ControlByteNamesInKeyOrder) {
    EXPECT_EQ(names(flagsToString), (std::vector<std::string>{"last", "nack", "ack"}));
    EXPECT_EQ(names(formatToString), (std::vector<std::string>{"reset", "irq", "message"}));
    // Format keys 0 and 4 to 7 must have no name, so a lookup on any of these values finds nothing
    // rather than one of the three names.
    for (int format : {0, 4, 5, 6, 7})
        EXPECT_EQ(formatToString.count(static_cast<LinkPacketCtrlFlags>(format)), 0u) << format;
    EXPECT_EQ(names(ledApiCmdToString),
              (std::vector<std::string>{"LED_SetPalette", "LED_SetPattern"}));
}

TEST(Vocabulary, MessageIdAndEncodingNames) {
    const std::pair<MessageId, const char*> ids[] = {
        {SetStateMessage, "SetStateMessage"},
        {GetStateMessage, "GetStateMessage"},
        {SubscribeStateMessage, "SubscribeStateMessage"},
        {StateChangedMessage, "StateChangedMessage"},
        {UnsubscribeStateMessage, "UnsubscribeStateMessage"},
        {InputEventMessage, "InputEventMessage"},
        {DataTransfer, "DataTransfer"},
        {TcpTunnelingMessage, "TcpTunnelingMessage"},
        {SetLedApi, "SetLedApi"},
        {UnsupportedMessageResponse, "UnsupportedMessageResponse"},
        {SetStateResponseMessage, "SetStateResponseMessage"},
        {GetStateResponseMessage, "GetStateResponseMessage"},
        {SubscribeStateResponseMessage, "SubscribeStateResponseMessage"},
        {UnsubscribeStateResponseMessage, "UnsubscribeStateResponseMessage"},
        {DataTransferResponseMessage, "DataTransferResponseMessage"},
        {TcpTunnelingResponseMessage, "TcpTunnelingResponseMessage"}};
    // at() throws when the id has no row, so a missing name fails the test as well as a wrong one.
    for (auto [id, name] : ids) EXPECT_EQ(messageIdToString.at(id), name);
    // Pins the number behind the name: 0x8009 must be the response id TcpTunnelingResponseMessage.
    EXPECT_EQ(messageIdToString.at(static_cast<MessageId>(0x8009)), "TcpTunnelingResponseMessage");
    // Numbers inside the used ranges that must stay unnamed, among them 0x0000.
    for (int unnamed : {0x0000, 0x8004, 0x8006, 0x8008})
        EXPECT_EQ(messageIdToString.count(static_cast<MessageId>(unnamed)), 0u) << unnamed;

    EXPECT_EQ(names(encodingToString),
              (std::vector<std::string>{"Nil", "Bin16", "Uint8", "Uint16", "Uint32", "Uint64",
                                        "Int8", "Int16", "Int32", "Int64"}));
}

// The texts are the system's own, misspellings included; these are the ones a tidy-minded
// edit would most likely "fix".
TEST(Vocabulary, TextsKeptAsTheyAre) {
    EXPECT_EQ(stateToString.at(0x001A), "STA_AudioBass");
    EXPECT_EQ(stateToString.at(0xF320), "QUARN Aduio Processing Delay");
    EXPECT_EQ(stateToString.at(0x0338), "PELDOR Factory Reset");
    EXPECT_EQ(stateToString.at(0xF30D), "QUARN Device Upgrade Jump to Offset");
    EXPECT_EQ(stateAndValueToString.at(0x0025).at(4), "UnrecoverrableError");
    EXPECT_EQ(tcpTunnelingStateAndValueToString.at(1).at(3), "TCP_TranferFailed");
    EXPECT_EQ(names(dataTransferStateToString),
              (std::vector<std::string>{"FileName", "SequenceNum", "Data", "LastChunk"}));
    EXPECT_EQ(names(buttonStateToString),
              (std::vector<std::string>{"BUT_KeyReleased", "BUT_KeyPressed", "BUT_KeyRepeated"}));
}

TEST(Vocabulary, StateRangesAndGaps) {
    // Rows per range: 51 general, 31 product, 3 host, 35 further product states.
    auto rowsIn = [](std::uint16_t first, std::uint16_t last) {
        // Counts the keys in the closed range [first, last]: lower_bound finds the first key not
        // below first, and upper_bound finds the first key above last.
        return std::distance(stateToString.lower_bound(first), stateToString.upper_bound(last));
    };
    // 0x0000 to 0x0035 spans 54 numbers; the three gaps checked below that fall in this range
    // (0x0008, 0x002E, 0x002F) leave 51. The four counts, 51+31+3+35, add up to the 120 rows of
    // stateToString, so no state lies outside these ranges.
    EXPECT_EQ(rowsIn(0x0000, 0x0035), 51);
    EXPECT_EQ(rowsIn(0x0301, 0x0338), 31);
    EXPECT_EQ(rowsIn(0xF001, 0xF003), 3);
    EXPECT_EQ(rowsIn(0xF300, 0xF334), 35);
    for (std::uint16_t gap : {0x0008, 0x002E, 0x002F, 0x0036, 0xF30A})
        EXPECT_EQ(stateToString.count(gap), 0u) << std::hex << gap;

    // PowerState's value table has no row for 0, so 0 is never shown as a PowerState name.
    EXPECT_EQ(stateAndValueToString.at(0x0003).count(0), 0u);  // PowerState has no 0
    EXPECT_EQ(names(stateAndValueToString.at(0x0020)), std::vector<std::string>{"UP"});
    EXPECT_EQ(stateAndValueToString.at(0x0015).size(), 35u);  // AudioSourceID
    // PlayerControlFlags: one row per bit, keyed by the bit's value.
    const ValueNames& flags = stateAndValueToString.at(0x0026);
    ASSERT_EQ(flags.size(), 12u);
    int bit = 0;
    // Keys iterate in ascending order, so the n-th row must be 1<<n: twelve rows run from 0x1 up
    // to 0x800, one bit each.
    for (const auto& [value, name] : flags) EXPECT_EQ(value, 1 << bit++) << name;
}

TEST(Vocabulary, TagMapRowsAreCopiesOfTheirSources) {
    const std::vector<MessageId> stateRows = {SetStateMessage, StateChangedMessage,
                                              SetStateResponseMessage, GetStateResponseMessage};
    for (MessageId id : stateRows) {
        const ValueMessageParsing& row = messageIdToTagMap.at(id);
        // Equal contents in every row that describes states.
        EXPECT_EQ(row.tagToString, stateToString) << id;
        EXPECT_EQ(row.tagAndValueToString, stateAndValueToString) << id;
        // A different address shows that the row holds its own copy of the table rather than a
        // reference to stateToString.
        EXPECT_NE(&row.tagToString, &stateToString);
    }
    for (MessageId id : {TcpTunnelingMessage, TcpTunnelingResponseMessage}) {
        const ValueMessageParsing& row = messageIdToTagMap.at(id);
        EXPECT_EQ(row.tagToString, tcpTunnelingStateToString) << id;
        EXPECT_EQ(row.tagAndValueToString, tcpTunnelingStateAndValueToString) << id;
    }
    EXPECT_EQ(messageIdToTagMap.at(InputEventMessage).tagToString, buttonStateToString);
    // Input events and data transfers have tag names only, with no per-value names.
    EXPECT_TRUE(messageIdToTagMap.at(InputEventMessage).tagAndValueToString.empty());
    EXPECT_EQ(messageIdToTagMap.at(DataTransfer).tagToString, dataTransferStateToString);
    EXPECT_TRUE(messageIdToTagMap.at(DataTransfer).tagAndValueToString.empty());

    // These seven ids have no row. The 4 state rows, 2 tunnelling rows, InputEventMessage and
    // DataTransfer make up the table's 8 rows.
    for (MessageId none : {DataTransferResponseMessage, GetStateMessage, SubscribeStateMessage,
                           UnsubscribeStateMessage, SubscribeStateResponseMessage,
                           UnsubscribeStateResponseMessage, SetLedApi})
        EXPECT_EQ(messageIdToTagMap.count(none), 0u) << none;
}

}  // namespace
