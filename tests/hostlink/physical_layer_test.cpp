// The physical layer base: property sets, observers, the hex dump, and the dummy layer.
#include <gtest/gtest.h>

#include <stdexcept>

#include "DummyPhysicalLayer.h"
#include "LogCapture.h"
#include "dbglog.h"

namespace {

using Properties = HostLinkPhysicalLayer::Properties;

// A missing key reads as 0 or empty text without throwing. Set text is parsed like std::stoi:
// leading spaces and a sign pass, trailing text is ignored.
TEST(Properties, IntegersAreDecimalTextParsedLikeStoi) {
    Properties p;
    EXPECT_FALSE(p.contains(MaxPacketSize));
    EXPECT_EQ(p.getInt(MaxPacketSize), 0);
    EXPECT_EQ(p.getString(DevicePath), "");

    // setInt stores decimal text, so -1 reads back as "-1".
    p.setInt(AckTimeoutMs, -1);
    EXPECT_TRUE(p.contains(AckTimeoutMs));
    EXPECT_EQ(p.getString(AckTimeoutMs), "-1");

    const struct {
        const char* text;
        int value;
    } parsed[] = {
        {"64", 64}, {"64 bytes", 64}, {"  +7", 7}, {"-12x", -12}, {"2147483647", 2147483647}};
    for (const auto& c : parsed) {
        p.setString(MaxPacketSize, c.text);
        EXPECT_EQ(p.getInt(MaxPacketSize), c.value) << c.text;
    }

    // None of these has a digit after optional spaces and sign, so each must throw
    // invalid_argument.
    for (const char* bad : {"abc", "", " ", "-"}) {
        p.setString(UartParam, bad);
        try {
            p.getInt(UartParam);
            ADD_FAILURE() << "no error for '" << bad << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "stoi");
        }
    }
    // One past 2147483647, the largest int accepted above.
    p.setString(UartParam, "2147483648");
    try {
        p.getInt(UartParam);
        ADD_FAILURE() << "no error for a value beyond int";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "stoi");
    }
}

// Unset, the size defaults to 65535, and each construction logs its size at DEBUG. Unparseable
// text makes the constructor itself throw.
TEST(PhysicalLayerBase, MaxPacketSizeComesFromThePropertiesAndIsLogged) {
    LogCapture log("HostLinkPhysicalLayer");
    Properties p;
    EXPECT_EQ(DummyPhysicalLayer(p).getMaxPacketSize(), 65535);
    p.setInt(MaxPacketSize, 64);
    EXPECT_EQ(DummyPhysicalLayer(p).getMaxPacketSize(), 64);
    EXPECT_EQ(log->messages(log4cplus::DEBUG_LOG_LEVEL),
              (std::vector<std::string>{"Max packet size: 65535", "Max packet size: 64"}));

    p.setString(MaxPacketSize, "letters");
    EXPECT_THROW(DummyPhysicalLayer{p}, std::invalid_argument);
}

// Exposes the delivery helper that concrete layers use on their receiving thread.
class DeliveringLayer : public DummyPhysicalLayer {
public:
    using DummyPhysicalLayer::DummyPhysicalLayer;
    using DummyPhysicalLayer::notifyObservers;
};

// Each observer takes the packet by value, so A reassigning its copy leaves B with the original.
// Each notification runs A then B.
TEST(PhysicalLayerBase, ObserversRunInRegistrationOrderEachWithItsOwnCopy) {
    DeliveringLayer layer{Properties()};
    std::vector<std::string> calls;
    layer.addDataReceivedObserver([&](ByteArray packet) {
        calls.push_back("A" + std::to_string(packet.size()));
        packet.assign(100, 0xEE);  // must not reach B
    });
    layer.addDataReceivedObserver([&](ByteArray packet) {
        calls.push_back("B" + std::to_string(packet.size()) + ":" + std::to_string(packet[0]));
    });
    layer.notifyObservers({1, 2, 3});
    layer.notifyObservers({9});
    EXPECT_EQ(calls, (std::vector<std::string>{"A3", "B3:1", "A1", "B1:9"}));
}

// Clearing drops the construction records, leaving seven traces: init, two nextFrameId, two
// writeData and two shutdown. That puts the writes at indices 3 and 4.
TEST(DummyLayer, AcceptsEveryCallAndRefusesEveryPacket) {
    LogCapture log("HostLinkPhysicalLayer");
    DummyPhysicalLayer layer{Properties()};
    log->clear();
    EXPECT_TRUE(layer.init());
    EXPECT_EQ(layer.nextFrameId(), 0);
    EXPECT_EQ(layer.nextFrameId(), 0);
    EXPECT_EQ(layer.writeData({}), WriteDataRefused);
    EXPECT_EQ(layer.writeData(ByteArray(17, 1)), WriteDataRefused);
    layer.shutdown();
    layer.shutdown();

    // Each trace is "Enter", the scoped function name, then the argument: here the packet size.
    const auto traces = log->messages(log4cplus::TRACE_LOG_LEVEL);
    ASSERT_EQ(traces.size(), 7u);
    const std::string prefix =
        "Enter " +
        dbglog_scopedFunction(
            "virtual WriteDataResponse DummyPhysicalLayer::writeData(const ByteArray&)",
            "HostLinkPhysicalLayer") +
        ": ";
    EXPECT_EQ(traces[3], prefix + "0");
    EXPECT_EQ(traces[4], prefix + "17");
    EXPECT_EQ(traces[0], "Enter " +
                             dbglog_scopedFunction("virtual bool DummyPhysicalLayer::init()",
                                                   "HostLinkPhysicalLayer") +
                             ": ");
    EXPECT_EQ(log->records()[0].file, "src/lib/hostlink/physicalLayers/DummyPhysicalLayer.cpp");
}

// Counts up from 0xF0 and wraps at 256, so the 17th byte is 0x00.
ByteArray iota(std::size_t n) {
    ByteArray out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(0xF0 + i);
    return out;
}

// The closing rule logged as a separate record after every dump.
const std::string kRule(70, '=');

// Each byte is two lowercase hex digits and a space, sixteen per line, each line led by its
// offset: the 17th byte starts " 0x0010:". An empty buffer leaves only the message.
TEST(PrintBuffer, DumpsSixteenBytesPerLineThenARule) {
    LogCapture log("HostLinkPhysicalLayer");
    const struct {
        ByteArray bytes;
        const char* message;
        std::string expected;
    } cases[] = {
        {{0xFF, 0xFE, 0x08, 0x00, 0xA3, 0x05, 0x00, 0x00},
         "Writing data to uart:",
         "Writing data to uart:\n 0x0000: ff fe 08 00 a3 05 00 00 "},
        {{}, "Received response: ", "Received response: "},
        {iota(16), "m", "m\n 0x0000: f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff "},
        {iota(17), "m",
         "m\n 0x0000: f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff \n 0x0010: 00 "},
        {iota(3), nullptr, ""},  // a null message leaves the record empty
    };
    for (const auto& c : cases) {
        log->clear();
        HostLinkPhysicalLayer::printBuffer(c.bytes, c.message);
        EXPECT_EQ(log->messages(log4cplus::TRACE_LOG_LEVEL),
                  (std::vector<std::string>{c.expected, kRule}));
    }
}

// printBuffer logs at TRACE, so a logger set to DEBUG records nothing at all.
TEST(PrintBuffer, GatedOnTheLoggersOwnLevel) {
    LogCapture log("HostLinkPhysicalLayer", log4cplus::DEBUG_LOG_LEVEL);
    HostLinkPhysicalLayer::printBuffer({1, 2}, "x");
    EXPECT_TRUE(log->records().empty());
}

}  // namespace
