// hostsim end to end: the real program on a pseudo-terminal, this test as the device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>

#include "Hex.h"
#include "HostLinkFrame.h"
#include "HostLinkMessage.h"
#include "HostLinkPrinter.h"
#include "HostSimProcess.h"
#include "TestSupport.h"
#include "hex_bytes.h"

namespace {

constexpr int kAck = 0xA3, kNack = 0x63, kAckNack = 0xE3;
constexpr int kNoAnswer = -1;

ByteArray hex(const std::string& text) { return hexBytes(text); }

// As the simulator prints bytes: "ff fe 08 00".
std::string toHex(const ByteArray& bytes) { return toolcli::toHex(bytes, " "); }

ByteArray packet(const ByteArray& message, int frameId) {
    return HostLinkMsgFrame(message, frameId, 65535).serializePacket(0);
}

ByteArray stateChanged(unsigned char value) {
    return HostLinkValueMessage(StateChangedMessage).addValueUint8(9, value).serialize();
}

// The device sends a message; hostsim must acknowledge every packet.
void deviceSends(HostSimProcess& sim, const ByteArray& message, int frameId,
                 int maxPacketSize = 65535) {
    const HostLinkMsgFrame frame(message, frameId, maxPacketSize);
    for (unsigned i = 0; i < frame.packetCount(); ++i) {
        sim.writeDevice(frame.serializePacket(static_cast<int>(i)));
        const ByteArray answer = sim.readDevice(8);
        ASSERT_EQ(answer.size(), 8u) << "no response frame to packet " << i;
        EXPECT_EQ(answer[4], kAck) << toHex(answer);
    }
}

// hostsim must send exactly this message, as one packet; the device acknowledges it.
void hostSends(HostSimProcess& sim, const ByteArray& message) {
    const ByteArray got = sim.readPacket();
    ASSERT_GE(got.size(), 8u) << "no packet from hostsim";
    EXPECT_EQ(toHex(got), toHex(packet(message, got[5])))
        << HostLinkPrinter::printHostLinkMessage(message);
    sim.acknowledge();
}

// The bytes after `count` bytes of garbage, which may hold no FF (no marker, no half of one).
ByteArray afterGarbage(const ByteArray& bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) EXPECT_NE(bytes[i], 0xFF) << "garbage byte " << i;
    return ByteArray(bytes.begin() + static_cast<long>(count), bytes.end());
}

std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace

// The slave is reopened before any packet is written, so every exchange below goes through the
// second open of the tty.
TEST(HostSim, SetStateThenGetStateRoundTrip) {
    HostSimProcess sim;
    ASSERT_TRUE(sim.started());
    sim.openSlave();  // a device that closed the tty and opened it again is still served

    // Four packets of at most 14 bytes, reassembled; the responses take frame ids 0 to 3
    // from hostsim's own counter.
    const ByteArray set = HostLinkValueMessage(SetStateMessage)
                              .addValueUint8(9, 50)
                              .addValueString(1, "1.0")
                              .serialize();
    // The SetState message is cut into packets of at most 14 bytes with device frame id 5, and the
    // count of four is asserted before the loop relies on it.
    const HostLinkMsgFrame frame(set, 5, 14);
    ASSERT_EQ(frame.packetCount(), 4u);
    // Each packet must be answered at once by an 8-byte response frame whose type byte is a3 and
    // whose frame id comes from hostsim's own counter, so packet i gets id i, whatever id the
    // device used.
    for (int i = 0; i < 4; ++i) {
        sim.writeDevice(frame.serializePacket(i));
        EXPECT_EQ(toHex(sim.readDevice(8)), "ff fe 08 00 a3 0" + std::to_string(i) + " 00 00");
    }
    // The echo must hold the same values as the request; its frame id is 4 because hostsim's
    // counter has already used 0 to 3 on the four response frames.
    const ByteArray echo = HostLinkValueMessage(SetStateResponseMessage)
                               .addValueUint8(9, 50)
                               .addValueString(1, "1.0")
                               .serialize();
    const ByteArray got = sim.readPacket();
    EXPECT_EQ(toHex(got), toHex(packet(echo, 4)));
    sim.acknowledge();
    // waitLine drops lines that do not match, so these four calls also check the order of the
    // lines: first rx, then message in, then message out, then tx. The rx line shows only the
    // first packet, the one that opened the message.
    EXPECT_EQ(sim.waitLine("rx "), "rx " + toHex(frame.serializePacket(0)));
    EXPECT_EQ(sim.waitLine("message in: "),
              "message in: " + trimmed(HostLinkPrinter::printHostLinkMessage(set)));
    EXPECT_EQ(sim.waitLine("message out: "),
              "message out: " + trimmed(HostLinkPrinter::printHostLinkMessage(echo)));
    EXPECT_EQ(sim.waitLine("tx "), "tx " + toHex(got));

    // The command sets id 3 from the console, and the GetState below reads 0a back as the uint8
    // value 10.
    sim.command("state 3 cc 0a");
    EXPECT_EQ(sim.waitLine("ok"), "ok");
    const ByteArray get = HostLinkUInt16Message(GetStateMessage)
                              .addValue(9)
                              .addValue(1)
                              .addValue(3)
                              .addValue(4)
                              .serialize();
    // The response frame takes id 5 from hostsim's counter and the GetState response takes 6. It
    // matches the device's frame id 6 only because the counter has reached that number.
    sim.writeDevice(packet(get, 6));
    EXPECT_EQ(toHex(sim.readDevice(8)), "ff fe 08 00 a3 05 00 00");
    // The values come in the order the GetState listed them, and id 4, which nothing has set, is
    // answered with nil.
    const ByteArray values = HostLinkValueMessage(GetStateResponseMessage)
                                 .addValueUint8(9, 50)
                                 .addValueString(1, "1.0")
                                 .addValueUint8(3, 10)
                                 .addValueNil(4)  // never set
                                 .serialize();
    EXPECT_EQ(toHex(sim.readPacket()), toHex(packet(values, 6)));
    sim.acknowledge();
}

// After subscribing to ids 9 and 3, each SetState is answered first by its SetStateResponse and
// then by a StateChanged packet with the changed subscribed ids. hostSends checks each packet
// exactly, so an extra or missing StateChanged makes the next comparison fail.
TEST(HostSim, SubscribedStatesReportTheirChanges) {
    HostSimProcess sim;
    ASSERT_TRUE(sim.started());
    auto set = [](unsigned char v9, unsigned char v3) {
        return HostLinkValueMessage(SetStateMessage).addValueUint8(9, v9).addValueUint8(3, v3);
    };
    auto changed = [] { return HostLinkValueMessage(StateChangedMessage); };

    deviceSends(
        sim, HostLinkUInt16Message(SubscribeStateMessage).addValue(9).addValue(3).serialize(), 1);
    hostSends(
        sim,
        HostLinkUInt16Message(SubscribeStateResponseMessage).addValue(9).addValue(3).serialize());

    deviceSends(sim, set(51, 10).serialize(), 2);
    hostSends(sim, HostLinkValueMessage(SetStateResponseMessage)
                       .addValueUint8(9, 51)
                       .addValueUint8(3, 10)
                       .serialize());
    hostSends(sim, changed().addValueUint8(9, 51).addValueUint8(3, 10).serialize());

    // Nothing changes for a subscriber: the next packet is the answer to the next request.
    deviceSends(sim, set(51, 10).serialize(), 3);
    hostSends(sim, HostLinkValueMessage(SetStateResponseMessage)
                       .addValueUint8(9, 51)
                       .addValueUint8(3, 10)
                       .serialize());
    deviceSends(sim, HostLinkUInt16Message(GetStateMessage).addValue(9).serialize(), 4);
    hostSends(sim, HostLinkValueMessage(GetStateResponseMessage).addValueUint8(9, 51).serialize());

    // After id 9 is unsubscribed, the next set changes both ids, but the StateChanged packet lists
    // only id 3. quietFor then checks that no further packet follows.
    deviceSends(sim, HostLinkUInt16Message(UnsubscribeStateMessage).addValue(9).serialize(), 5);
    hostSends(sim, HostLinkUInt16Message(UnsubscribeStateResponseMessage).addValue(9).serialize());
    deviceSends(sim, set(52, 11).serialize(), 6);
    hostSends(sim, HostLinkValueMessage(SetStateResponseMessage)
                       .addValueUint8(9, 52)
                       .addValueUint8(3, 11)
                       .serialize());
    hostSends(sim, changed().addValueUint8(3, 11).serialize());
    EXPECT_TRUE(sim.quietFor(Millis(200)));
}

// How hostsim answers the device's message packets, switched at start or while it runs.
TEST(HostSim, AnswersFollowTheChosenMisbehaviour) {
    // Each case is one hostsim started with the options, or switched by the command, then fed the
    // same GetState packet once per expected answer.
    struct Case {
        std::vector<std::string> options;
        std::string command;
        std::vector<int> answers;  // to the same packet, sent again after each answer
        bool delivered;            // only an acknowledged packet counts
    };
    const Case cases[] = {
        {{"--nack", "2"}, "", {kNack, kNack, kAck}, true},
        {{}, "nack 1", {kNack, kAck}, true},
        {{"--ack-nack"}, "", {kAckNack}, false},
        {{}, "ack-nack on", {kAckNack}, false},
        {{"--silent"}, "", {kNoAnswer}, false},
        {{}, "silent on", {kNoAnswer}, false},
    };
    const ByteArray get = HostLinkUInt16Message(GetStateMessage).addValue(9).serialize();
    for (const Case& c : cases) {
        // The trace label is the first option when the case has no command, which works because
        // every case has exactly one of the two.
        SCOPED_TRACE(c.command.empty() ? c.options.front() : c.command);
        HostSimProcess sim(c.options);
        ASSERT_TRUE(sim.started());
        if (!c.command.empty()) {
            sim.command(c.command);
            ASSERT_EQ(sim.waitLine("ok"), "ok");
        }
        for (int answer : c.answers) {
            // The same packet with frame id 9 is resent after each answer. With nack 2, two
            // resends are refused and the third is acknowledged.
            sim.writeDevice(packet(get, 9));
            if (answer == kNoAnswer) {
                EXPECT_TRUE(sim.quietFor(Millis(300)));
            } else {
                const ByteArray frame = sim.readDevice(8);
                ASSERT_EQ(frame.size(), 8u);
                EXPECT_EQ(frame[4], answer);
            }
        }
        // Only when the packet was acknowledged does hostsim answer with a GetState response; id 9
        // was never set, so its value is nil.
        if (c.delivered)
            hostSends(sim,
                      HostLinkValueMessage(GetStateResponseMessage).addValueNil(9).serialize());
        // nack 0 sets the count back to zero and serves as a fence. Its "ok" shows that every line
        // about the earlier packets is already in lines(), so countLines is complete.
        sim.command("nack 0");  // a sync point: everything before it has been printed
        ASSERT_EQ(sim.waitLine("ok"), "ok");
        EXPECT_EQ(sim.countLines("message in: "), c.delivered ? 1 : 0);
        EXPECT_TRUE(sim.quietFor(Millis(100)));
    }
}

// A message sent on command waits for each packet's response; NACKs are resent.
TEST(HostSim, SendWaitsForEachResponseAndResendsRefusedPackets) {
    // Each answer applies to the next packet read. An ack moves on to the next packet, and any
    // other answer leads hostsim to send the same packet again.
    struct Case {
        std::vector<int> answers;  // kNoAnswer: read the packet, answer nothing
        std::string result;
    };
    // Three NACKs on the second packet still end in success, while four NACKs in a row end the
    // send with "sent failed nack".
    const Case cases[] = {
        {{kAck, kAck}, "sent ok"},
        {{kNack, kAck, kNack, kNack, kAck}, "sent ok"},
        {{kNack, kNack, kNack, kNack}, "sent failed nack"},
        {{kAck, kAckNack}, "sent failed refused"},
        {{kAck, kNoAnswer}, "sent failed timeout"},
    };
    // The 7-byte message fills one 17-byte packet at the default size, so a limit of 14 splits it
    // into two packets.
    const ByteArray message = hex("01 00 01 09 00 cc 32");  // two packets of at most 14 bytes
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result + " after " + std::to_string(c.answers.size()) + " packets");
        HostSimProcess sim({"--max-packet-size", "14"});
        ASSERT_TRUE(sim.started());
        sim.command("send " + toHex(message));
        int index = 0, frameId = -1;
        for (int answer : c.answers) {
            const ByteArray got = sim.readPacket();
            ASSERT_GE(got.size(), 8u);
            // The frame id is taken from the first packet and then held, so a resent packet, or
            // the second packet, that carried another id would fail the comparison.
            if (frameId < 0) frameId = got[5];
            EXPECT_EQ(toHex(got),
                      toHex(HostLinkMsgFrame(message, frameId, 14).serializePacket(index)));
            // The top two bits of the answer byte pick the AcknowledgeType: 0xA3 >> 6 is 2, 0x63
            // >> 6 is 1 and 0xE3 >> 6 is 3.
            if (answer != kNoAnswer) sim.acknowledge(static_cast<AcknowledgeType>(answer >> 6));
            // index advances only on an ack, so after a NACK the expected packet is the same one
            // again.
            if (answer == kAck) ++index;
        }
        EXPECT_EQ(sim.waitLine("sent "), c.result);
        // Exactly one "message out" line is printed per send, however many packets were resent and
        // however the send ended.
        EXPECT_EQ(sim.countLines("message out: "), 1);
        EXPECT_TRUE(sim.quietFor(Millis(100)));
    }
}

// Garbage before every packet and packets written in pieces, response frames included.
TEST(HostSim, ShapesWhatItWrites) {
    // The garbage setting applies both to response frames and to message packets. minMs is a lower
    // bound only; for example, split 4 with 150 ms pauses gives 4 * 150 = 600 ms.
    struct Case {
        std::vector<std::string> options;
        std::string command;
        std::size_t garbage;
        long minMs;  // for the 17-byte message packet, from the pauses between its pieces
    };
    const Case cases[] = {
        {{}, "garbage 5", 5, 0},
        {{"--garbage", "3"}, "", 3, 0},
        {{}, "split 4 150", 0, 4 * 150},
        {{"--split", "5", "--pause-ms", "100", "--garbage", "2"}, "", 2, 3 * 100},
    };
    const ByteArray message = hex("01 00 01 09 00 cc 32");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.empty() ? c.options.front() : c.command);
        HostSimProcess sim(c.options);
        ASSERT_TRUE(sim.started());
        if (!c.command.empty()) {
            sim.command(c.command);
            ASSERT_EQ(sim.waitLine("ok"), "ok");
        }
        // The device's StateChanged is answered only by a response frame. This frame is hostsim's
        // first, so its id is 00, and it is preceded by `garbage` bytes.
        sim.writeDevice(packet(stateChanged(1), 3));
        const ByteArray ack = sim.readDevice(c.garbage + 8);
        ASSERT_EQ(ack.size(), c.garbage + 8);
        EXPECT_EQ(toHex(afterGarbage(ack, c.garbage)), "ff fe 08 00 a3 00 00 00");

        // The clock starts before the send command, so elapsed covers the command's trip through
        // standard input as well as every pause between pieces.
        const auto start = SteadyClock::now();
        sim.command("send " + toHex(message));
        const ByteArray got = sim.readDevice(c.garbage + 17);
        const long elapsed = std::chrono::duration_cast<Millis>(SteadyClock::now() - start).count();
        ASSERT_EQ(got.size(), c.garbage + 17);
        EXPECT_GE(elapsed, c.minMs);
        // The frame id is read after the garbage, at offset garbage + 5, because hostsim chooses
        // it.
        EXPECT_EQ(toHex(afterGarbage(got, c.garbage)), toHex(packet(message, got[c.garbage + 5])));
        sim.acknowledge();
        EXPECT_EQ(sim.waitLine("sent "), "sent ok");
    }
}

// Whatever comes before a good packet, the good packet is answered and delivered.
TEST(HostSim, BadInputNeverStallsIt) {
    // Each case runs on a fresh hostsim. The bad bytes go first and a good packet follows, and
    // that packet must still be answered and counted as delivered.
    struct Case {
        std::string what;
        std::vector<ByteArray> writes;  // written one by one, a little apart
        std::vector<int> answers;
        std::string line;  // printed on the way
    };
    // Using frame ids 7 and 8 proves nothing about hostsim's own ids, since hostsim answers with
    // frame ids from its own counter.
    const ByteArray good =
        packet(stateChanged(1), 7);  // hostsim answers it with nothing but a frame
    const ByteArray good2 = packet(stateChanged(2), 8);
    auto join = [](ByteArray a, const ByteArray& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<Case> cases;
    // Length fields 0 to 7 are all shorter than the 8-byte header and are dropped. The string
    // building only works for one-digit lengths, like "ff fe 05 00".
    for (int length = 0; length < 8; ++length)
        cases.push_back({"length " + std::to_string(length),
                         {join(hex("ff fe 0" + std::to_string(length) + " 00 23 05 00 00"), good)},
                         {kAck},
                         "dropped ff fe 0" + std::to_string(length)});
    cases.push_back({"bytes without a marker",
                     {hex("00 11 22 33 44 55 66 77 88 99"), good},
                     {kAck},
                     "dropped 00 11"});
    // The second write starts at the second byte of good, so the FF that opens good ends the first
    // write, after 01. Only the 01 may be dropped.
    cases.push_back({"marker cut between writes",
                     {hex("01 ff"), ByteArray(good.begin() + 1, good.end())},
                     {kAck},
                     "dropped 01"});
    // A length of 9 with 9 bytes present makes a complete but refused packet, so the NACK comes
    // first and then the good packet's ACK.
    cases.push_back({"length 9",
                     {join(hex("ff fe 09 00 23 05 00 00 00"), good)},
                     {kNack, kAck},
                     "rx ff fe 09 00"});
    cases.push_back({"reset frame",
                     {join(hex("ff fe 08 00 21 05 00 00"), good)},
                     {kNack, kAck},
                     "rx ff fe 08 00 21"});
    cases.push_back({"response while waiting for nothing",
                     {join(hex("ff fe 08 00 a3 05 00 00"), good)},
                     {kAck},
                     "response ignored"});
    cases.push_back(
        {"two packets in one write", {join(good, good2)}, {kAck, kAck}, "rx " + toHex(good2)});
    // Each byte of good becomes its own one-byte write. Those writes are 20 ms apart, and the
    // packet must still be reassembled.
    std::vector<ByteArray> bytewise;
    for (unsigned char b : good) bytewise.push_back({b});
    cases.push_back({"byte by byte", bytewise, {kAck}, "rx " + toHex(good)});
    // Waits for 4096 bytes that never come, then looks again through what it got.
    cases.push_back({"length beyond what follows",
                     {hex("ff fe 00 10 23 05 00 00 01 02"), good},
                     {kAck},
                     "dropped ff fe"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HostSimProcess sim;
        ASSERT_TRUE(sim.started());
        for (const ByteArray& bytes : c.writes) {
            // The pause keeps separate writes from arriving as one read, which the cut-marker and
            // byte-by-byte cases depend on.
            sim.writeDevice(bytes);
            ::usleep(20000);
        }
        int delivered = 0;
        for (int answer : c.answers) {
            const ByteArray frame = sim.readDevice(8);
            ASSERT_EQ(frame.size(), 8u);
            EXPECT_EQ(frame[4], answer);
            // Only ACK answers count; the full prefix below matches only StateChanged messages, so
            // the refused 9-byte packet adds nothing to the count.
            delivered += answer == kAck;
        }
        EXPECT_FALSE(sim.waitLine(c.line).empty()) << "no line starting with " << c.line;
        sim.command("nack 0");
        ASSERT_EQ(sim.waitLine("ok"), "ok");
        EXPECT_EQ(sim.countLines("message in: 0x0004 - message id: StateChangedMessage"),
                  delivered);
        EXPECT_TRUE(sim.quietFor(Millis(100)));
    }
}

// Commands that write bytes as they are told.
TEST(HostSim, WritesWhatItIsTold) {
    // All cases share one hostsim, so its frame id counter and output run on from case to case;
    // quietFor at the end of each case keeps stray bytes from reaching the next.
    struct Case {
        std::string command;
        std::string expected;  // "xx": hostsim's frame id
        bool acknowledge;
        std::string result;
    };
    // bad-length writes an 8-byte header that claims the given length, little-endian, so 300
    // becomes 2c 01. The bad checksum a1 55 is the good one with every bit flipped, giving 5e aa.
    const Case cases[] = {
        {"raw 00 11 ff fe 08 00 a3 05 00 00", "00 11 ff fe 08 00 a3 05 00 00", false, "ok"},
        {"raw 0011fffe", "00 11 ff fe", false, "ok"},
        {"bad-length 3", "ff fe 03 00 23 xx 00 00", false, "ok"},
        {"bad-length 300", "ff fe 2c 01 23 xx 00 00", false, "ok"},
        {"send 01 00 01 09 00 cc 32", "ff fe 11 00 23 xx 00 00 01 00 01 09 00 cc 32 a1 55", true,
         "sent ok"},
        {"bad-checksum 01 00 01 09 00 cc 32", "ff fe 11 00 23 xx 00 00 01 00 01 09 00 cc 32 5e aa",
         true, "sent ok"},
    };
    HostSimProcess sim;
    ASSERT_TRUE(sim.started());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        std::string expected = c.expected;
        sim.command(c.command);
        // Each byte takes three characters ("xx "), except the last, which has no space. For
        // example, "00 11 ff fe" has 11 characters, and (11 + 1) / 3 gives 4 bytes.
        const ByteArray got = sim.readDevice(static_cast<std::size_t>((expected.size() + 1) / 3));
        const auto wildcard = expected.find("xx");
        // The wildcard is filled from byte 5 of what arrived, but only when that byte exists; a
        // short read then fails the comparison instead of indexing past the end.
        if (wildcard != std::string::npos && got.size() > 5)
            expected.replace(wildcard, 2, toHex({got[5]}));
        EXPECT_EQ(toHex(got), expected);
        if (c.acknowledge) sim.acknowledge();
        // The first two characters of the result, "ok" or "se", find the result line among other
        // output.
        EXPECT_EQ(sim.waitLine(c.result.substr(0, 2)), c.result);
        EXPECT_TRUE(sim.quietFor(Millis(50)));
    }
}

// Each case runs hostsim to completion with the given standard input and compares the exit status,
// the tail of standard output and standard error.
TEST(HostSim, CommandLineAndStandardInput) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string out;  // the end of standard output
        std::string err;  // part of the one line on standard error
    };
    // In the last case, the empty line prints nothing and "nack 2" prints the single "ok". After
    // "quit", the final "nack 1" gets no answer, so the output ends with that one "ok".
    const Case cases[] = {
        {{"--help"}, "", 0, "Exit status: 0 done, 1 failure, 2 bad command line.\n", ""},
        {{}, "", 2, "", "exactly one of --pty and --device"},
        {{"--pty", "--device", "/dev/null"}, "", 2, "", "exactly one of --pty and --device"},
        {{"--pty", "--baud", "1234"}, "", 2, "", "unsupported --baud 1234"},
        {{"--pty", "--max-packet-size", "10"}, "", 2, "", "bad value for --max-packet-size"},
        {{"--pty", "--split"}, "", 2, "", "--split needs a value"},
        {{"--pty", "--frobnicate"}, "", 2, "", "unknown option --frobnicate"},
        {{"--device", "/nonexistent/tty"}, "", 1, "", "cannot open /nonexistent/tty"},
        {{"--pty"}, "", 0, "", ""},  // end of input ends it
        {{"--pty"},
         "frobnicate\nsplit x\nstate 9 cc\nsend 0\n\nnack 2\nquit\nnack 1\n",
         0,
         "error unknown command 'frobnicate'\nerror bad arguments for split\n"
         "error not an encoded value: 'cc'\nerror bad arguments for send\nok\n",
         ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{HOSTSIM_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(argv));
        const auto result = testsupport::run(argv, c.input);
        EXPECT_EQ(result.status, c.status);
        ASSERT_GE(result.out.size(), c.out.size());
        EXPECT_EQ(result.out.substr(result.out.size() - c.out.size()), c.out) << result.out;
        // Only a run with exactly "--pty" is checked to print its "pty:" line at the very start of
        // standard output.
        if (c.args.size() == 1 && c.args[0] == "--pty") {
            EXPECT_EQ(result.out.compare(0, 14, "pty: /dev/pts/"), 0) << result.out;
        }
        if (c.err.empty()) {
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
            EXPECT_EQ(result.err.compare(0, 9, "hostsim: "), 0) << result.err;
            // The only newline in standard error must be its last character, so every error is
            // exactly one line.
            EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
        }
    }
}

// Two ways out, each with status 0: SIGTERM, then a hang-up when the master of a pseudo-terminal
// opened by the test is closed.
TEST(HostSim, EndsOnSignalAndOnHangUp) {
    {
        HostSimProcess sim;
        ASSERT_TRUE(sim.started());
        ASSERT_GT(sim.pid(), 0);
        ASSERT_EQ(::kill(sim.pid(), SIGTERM), 0);
        // waitExit sets the stored pid to -1 on success, so the destructor at the end of the block
        // neither waits nor kills.
        EXPECT_EQ(sim.waitExit(Millis(3000)), 0);
    }
    // --device on the slave of a pseudo-terminal of our own; closing the master hangs up.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string path = ::ptsname(master);
    // With pty false the constructor opens no slave, so started() stays false. The "device:" line
    // is the only sign that hostsim has the tty open.
    HostSimProcess sim({"--device", path}, false);
    ASSERT_EQ(sim.waitLine("device: "), "device: " + path);  // open and raw from here on
    const ByteArray good = packet(stateChanged(1), 7);
    ASSERT_EQ(::write(master, good.data(), good.size()), static_cast<ssize_t>(good.size()));
    // The device here is the master written directly, and hostsim's answer is seen only on its tx
    // line, as its first frame with id 00.
    EXPECT_EQ(sim.waitLine("tx "), "tx ff fe 08 00 a3 00 00 00");
    ::close(master);
    // Closing the last descriptor of the master hangs up the slave. hostsim reports this as
    // "hangup" and exits with status 0.
    EXPECT_EQ(sim.waitLine("hangup"), "hangup");
    EXPECT_EQ(sim.waitExit(Millis(3000)), 0);
}
