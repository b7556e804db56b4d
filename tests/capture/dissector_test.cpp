// The Wireshark dissector (the generated hostlink.lua) under tshark, on captures of a real
// exchange: hostlink against hostsim over a pseudo-terminal (a set and a get), with messages
// cut into many packets, a NACK and its retry, garbage before the host's packets and a
// message with a bad checksum. Every message the dissector shows must carry exactly the names and
// values the library's printer prints for the same bytes, and every frame's checksum verdict must
// be the library's.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CaptureFile.h"
#include "HostLinkFrame.h"
#include "HostLinkPacket.h"
#include "HostLinkPrinter.h"
#include "HostSimProcess.h"
#include "Pcapng.h"
#include "TestSupport.h"
#include "hostlink_packet.h"

namespace {

using namespace hostlinkcapture;

// tshark's aggregator option takes one character. It joins the repeated occurrences of a field
// within one record, and dissected() splits on it, so a value that contains it would come back as
// two entries.
const char kAggregator[] = "@";  // tshark takes one character

// What the dissector shows of one record, or what the printer says it must show.
struct Shown {
    std::string message;  // the message name on the packet that completes a frame
    // One entry per item, in message order. values holds entries only for items printed with a
    // value, and sizes only for items printed with a size, so the two vectors can be shorter than
    // tags.
    std::vector<std::string> tags, encodings, values, sizes, states;
    // Records that are not part of a verified message frame keep this empty, as do all their other
    // fields. The dissector's empty line for such a record then compares equal.
    std::string checksum;  // Good, Bad, Unverified or empty
    // Every field takes part, so EXPECT_EQ over whole vectors of Shown fails on any difference in
    // names, values or checksum verdict.
    bool operator==(const Shown& o) const {
        return message == o.message && tags == o.tags && encodings == o.encodings &&
               values == o.values && sizes == o.sizes && states == o.states &&
               checksum == o.checksum;
    }
};

// Lets gtest print a Shown when a comparison fails; each list is written as name=[a;b;] so empty
// entries stay visible.
std::ostream& operator<<(std::ostream& out, const Shown& s) {
    auto list = [&](const char* name, const std::vector<std::string>& v) {
        out << " " << name << "=[";
        for (const auto& x : v) out << x << ";";
        out << "]";
    };
    out << "message=" << s.message;
    list("tags", s.tags);
    list("encodings", s.encodings);
    list("values", s.values);
    list("sizes", s.sizes);
    list("states", s.states);
    return out << " checksum=" << s.checksum;
}

// Keeps empty pieces but returns nothing for empty text. split("a@@b", "@") gives {"a", "", "b"},
// while split("", "@") gives {} rather than {""}, which matches the empty vectors expected()
// leaves for records without items.
std::vector<std::string> split(const std::string& text, const std::string& by) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    std::size_t start = 0, at;
    while ((at = text.find(by, start)) != std::string::npos) {
        out.push_back(text.substr(start, at - start));
        start = at + by.size();
    }
    out.push_back(text.substr(start));
    return out;
}

// Reads the printer's text of a message into names and values.
void fromPrinter(const std::string& text, Shown* shown) {
    std::smatch m;
    // A text that does not match this leaves shown untouched, so only a message the printer names
    // gets a message name and items.
    const std::regex head("^0x[0-9a-f]{4} - message id: (\\S+) (.*)$");
    if (!std::regex_match(text, m, head)) return;
    shown->message = m[1];
    const std::string body = m[2];
    // Splitting the body on each item header (submatch -1) yields the text between headers. The
    // first piece is whatever precedes the first header, which the loop below skips.
    const std::regex itemStart("0x[0-9a-f]{4} - (tag|state): ");
    std::vector<std::string> pieces;
    std::sregex_token_iterator it(body.begin(), body.end(), itemStart, -1), end;
    for (++it; it != end; ++it) pieces.push_back(*it);  // the first piece is the count
    // A body with any state header is read as a state list, and every one of its pieces is then
    // taken as a state name.
    const bool states = body.find(" - state: ") != std::string::npos;
    // Each item piece is the tag name, the encoding byte and name, then optionally a value or a
    // size. Each form ends in a space, so every piece carries a trailing space.
    const std::regex item(
        "^(.*) 0x[0-9a-f]{2} - encoding: (\\S+) (?:0x[0-9a-f]+ - value: (.*) |0x[0-9a-f]{4} - "
        "size: (\\d+) )?$");
    for (const std::string& piece : pieces) {
        if (states) {
            // Drops the piece's final character, the same trailing space the item regex expects on
            // value items.
            shown->states.push_back(piece.substr(0, piece.size() - 1));
            continue;
        }
        std::smatch im;
        // ASSERT in a void helper returns from fromPrinter only, leaving the items read so far.
        ASSERT_TRUE(std::regex_match(piece, im, item)) << "'" << piece << "' in " << text;
        shown->tags.push_back(im[1]);
        shown->encodings.push_back(im[2]);
        if (im[3].matched) shown->values.push_back(im[3]);
        if (im[4].matched) shown->sizes.push_back(im[4]);
    }
}

// What each record must show: frames reassembled per side with the library, each complete
// message printed by the printer, each frame's checksum compared with the CRC of its message.
std::vector<Shown> expected(const std::vector<CapturedPacket>& records) {
    // A frame being reassembled on one side: its packets, the indexes of the records that carried
    // them, and each packet's own checksum field.
    struct Open {
        HostLinkFrame frame;
        std::vector<std::size_t> records;
        std::vector<unsigned> checksums;
    };
    // Keyed by (sent by this side, frame id), so frames with the same id in the two directions
    // never mix.
    std::map<std::pair<int, int>, Open> open;
    std::vector<Shown> shown(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const ByteArray& p = records[i].bytes;
        // Packets that fail verification or are not message frames take no part and keep a default
        // Shown.
        if (!HostLinkPacket::verify(p) || HostLinkPacket::frameType(p) != FrameTypeMessage)
            continue;
        const std::pair<int, int> key{records[i].direction == Direction::Outbound,
                                      HostLinkPacket::frameId(p)};
        int ok = 0;
        // Packet id 0 starts a frame anew. An unfinished frame with the same key, such as one
        // whose first packet was refused and sent again, is dropped, and its records stay
        // Unverified.
        if (hostLinkPacketGetPacketId(p.data(), static_cast<uint16_t>(p.size()), &ok) == 0)
            open.erase(key);
        Open& frame = open[key];
        frame.frame.addPacket(p);
        frame.records.push_back(i);
        // The packet's last two bytes, read low byte first.
        frame.checksums.push_back(p[p.size() - 2] | p[p.size() - 1] << 8);
        // Every packet of a frame shows Unverified until the frame's last packet arrives and
        // settles the verdict for all of them.
        shown[i].checksum = "Unverified";
        if (!HostLinkPacket::last(p)) continue;
        const ByteArray message = frame.frame.data();
        const unsigned crc =
            hostLinkMessageCrc16(message.data(), static_cast<uint32_t>(message.size()));
        bool good = true;
        // Each packet must carry the CRC of the whole message. A single mismatch marks every
        // record of the frame Bad; for checksums {0x1234, 0x1235} against CRC 0x1234, both records
        // show Bad.
        for (unsigned c : frame.checksums) good = good && c == crc;
        for (std::size_t r : frame.records) shown[r].checksum = good ? "Good" : "Bad";
        // Only the record completing the frame gets the message name and items, as the dissector
        // shows them only there.
        fromPrinter(HostLinkPrinter::printHostLinkMessage(message), &shown[i]);
        // The frame is complete, so the next packet with this key starts a new one.
        open.erase(key);
    }
    return shown;
}

// Loads the dissector script and runs two passes (-2) so reassembled frames are known on every
// record. It prints all occurrences of seven fields per record, tab-separated, in the order
// dissected() reads them.
std::vector<std::string> tsharkCommand(const std::string& capture) {
    return {TSHARK_PATH,
            "-X",
            std::string("lua_script:") + HOSTLINK_LUA,
            "-2",
            "-r",
            capture,
            "-T",
            "fields",
            "-E",
            "separator=/t",
            "-E",
            "occurrence=a",
            "-E",
            std::string("aggregator=") + kAggregator,
            "-e",
            "hostlink.msg.name",
            "-e",
            "hostlink.item.tag_name",
            "-e",
            "hostlink.item.encoding_name",
            "-e",
            "hostlink.item.value",
            "-e",
            "hostlink.item.size",
            "-e",
            "hostlink.state_name",
            "-e",
            "hostlink.checksum.status"};
}

std::vector<Shown> dissected(const std::string& capture) {
    // tshark prints one line per record, so the result lines up index by index with readCapture()
    // and expected().
    const testsupport::RunResult r = testsupport::run(tsharkCommand(capture));
    EXPECT_EQ(r.status, 0) << r.err;
    // A Lua error in the dissector shows up on standard error without failing tshark's exit
    // status, so the text is checked too.
    EXPECT_EQ(r.err.find("Lua"), std::string::npos) << r.err;
    std::vector<Shown> shown;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        const std::vector<std::string> f = split(line, "\t");
        Shown s;
        // A record with no fields prints an empty line; split() returns nothing for it, and it
        // stays a default Shown.
        if (f.size() == 7) {
            s.message = f[0];
            s.tags = split(f[1], kAggregator);
            s.encodings = split(f[2], kAggregator);
            s.values = split(f[3], kAggregator);
            s.sizes = split(f[4], kAggregator);
            s.states = split(f[5], kAggregator);
            s.checksum = f[6];
        }
        shown.push_back(s);
    }
    return shown;
}

class DissectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Checked per test, so every test here is reported as failing rather than running without
        // tshark.
        ASSERT_STRNE(TSHARK_PATH, "TSHARK-NOTFOUND")
            << "tshark is missing: scripts/setup.sh installs it";
    }
    testsupport::TempDir m_dir{"dissector"};
};

TEST_F(DissectorTest, MessagesShowWhatThePrinterPrintsOnBothSides) {
    const std::string hostCapture = m_dir / "host.pcapng", deviceCapture = m_dir / "device.pcapng";
    {
        // A 14-byte packet limit on both sides cuts most messages into several packets, exercising
        // reassembly.
        HostSimProcess host({"--capture", hostCapture, "--max-packet-size", "14"});
        ASSERT_TRUE(host.started());
        host.releaseDevice();
        host.command("nack 1");  // the device's first packet is refused once and sent again
        host.waitLine("ok");
        auto hostlink = [&](std::vector<std::string> command) {
            std::vector<std::string> args = {"hostlink",  "--device",    host.slavePath(),
                                             "--capture", deviceCapture, "--max-packet-size",
                                             "14",        "--wait",      "2000"};
            args.insert(args.end(), command.begin(), command.end());
            const testsupport::RunResult r = testsupport::runAs(HOSTLINK_PATH, args);
            EXPECT_EQ(r.status, 0) << r.err;
        };
        hostlink({"set", "PlayerVolume=50", "PowerState=Online", "PlayerControlFlags=Pause|Stop",
                  "MetaTitle=str:Hello, world", "0x1234=u64:18446744073709551615",
                  "PlayerVolume=i8:-1", "PlayerVolume=nil"});
        const std::vector<CapturedPacket> set = readCapture(deviceCapture);
        // Comparing counts first makes a record-count mismatch obvious before the long vector
        // comparison.
        EXPECT_EQ(dissected(deviceCapture).size(), set.size());
        EXPECT_EQ(dissected(deviceCapture), expected(set));
        // A state list out, value items back.
        hostlink({"get", "PlayerVolume", "PowerState", "0x4321"});
        const std::vector<CapturedPacket> get = readCapture(deviceCapture);
        const std::vector<Shown> getShown = dissected(deviceCapture);
        EXPECT_EQ(getShown, expected(get));
        // Guards against both sides agreeing on nothing: the get's state list must actually appear
        // with the three states requested.
        bool listed = false;
        for (const Shown& s : getShown) listed = listed || s.states.size() == 3;
        EXPECT_TRUE(listed) << "the GetStateMessage with its three states";

        // Garbage before the host's packets, and a message with a wrong checksum, while the
        // device listens.
        host.command("garbage 3");
        host.waitLine("ok");
        // timeout ends the monitor after two seconds. It runs on its own thread because shell()
        // blocks until then.
        const std::string monitor = "timeout -s TERM 2 " +
                                    testsupport::shellProgram(HOSTLINK_PATH) + " --device " +
                                    host.slavePath() + " --capture " + deviceCapture + " monitor";
        std::thread listener([&] { testsupport::shell(monitor); });
        // Gives the monitor time to open the device before the host sends, so those packets land
        // in the device capture.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        host.command("bad-checksum 04 00 01 09 00 cc 1e");
        host.command("send 04 00 02 03 00 cc 0a 0c 00 c5 03 00 61 62 63");
        // Returns when timeout stops the monitor, after both messages were sent.
        listener.join();
    }
    // Read after the host process's scope ends, so both captures are complete.
    const std::vector<CapturedPacket> device = readCapture(deviceCapture);
    const std::vector<Shown> deviceShown = dissected(deviceCapture);
    ASSERT_EQ(deviceShown.size(), device.size());
    EXPECT_EQ(deviceShown, expected(device));
    bool bad = false;
    for (const Shown& s : deviceShown) bad = bad || s.checksum == "Bad";
    EXPECT_TRUE(bad) << "the message with the wrong checksum";

    const std::vector<CapturedPacket> host = readCapture(hostCapture);
    const std::vector<Shown> hostShown = dissected(hostCapture);
    ASSERT_EQ(hostShown.size(), host.size());
    EXPECT_EQ(hostShown, expected(host));
    std::size_t garbage = 0, nacks = 0;
    for (const CapturedPacket& p : host) {
        // The host's garbage is written as 3-byte outbound records, the size asked for by "garbage
        // 3".
        if (p.bytes.size() == 3 && p.direction == Direction::Outbound) ++garbage;
        // Counted as NACKs are 8-byte packets whose byte 4 has its top two bits equal to 01.
        // Exactly one is expected, from "nack 1".
        if (p.bytes.size() == 8 && (p.bytes[4] & 0xC0) == 0x40) ++nacks;
    }
    EXPECT_GT(garbage, 0u);
    EXPECT_EQ(nacks, 1u);
}

// Expert information: a bad checksum, an unknown message id, an incomplete frame, bytes
// without a marker and a packet whose length field cannot be right.
TEST_F(DissectorTest, ExpertInformationNamesWhatIsWrong) {
    const ByteArray good =
        HostLinkMsgFrame({0x01, 0x00, 0x01, 0x09, 0x00, 0xCC, 0x32}, 1, 65535).serializePacket(0);
    ByteArray badChecksum = good;
    badChecksum[badChecksum.size() - 1] ^= 0xFF;
    const ByteArray unknown = HostLinkMsgFrame({0x34, 0x12, 0x00}, 2, 65535).serializePacket(0);
    // Only packet 0 of a frame cut into several packets is recorded, so the frame never gets its
    // last packet.
    const ByteArray firstOfTwo = HostLinkMsgFrame(ByteArray(20, 0x01), 3, 20).serializePacket(0);
    ByteArray file = sectionHeaderBlock();
    for (const ByteArray& block :
         {interfaceDescriptionBlock("test"),
          enhancedPacketBlock(Direction::Inbound, 1, badChecksum),
          enhancedPacketBlock(Direction::Inbound, 2, unknown),
          enhancedPacketBlock(Direction::Inbound, 3, ByteArray{0x01, 0x02, 0x03}),
          enhancedPacketBlock(Direction::Inbound, 4,
                              ByteArray{0xFF, 0xFE, 0x09, 0x00, 0x23, 0x01, 0x00, 0x00, 0x00}),
          enhancedPacketBlock(Direction::Inbound, 5, firstOfTwo)})
        file.insert(file.end(), block.begin(), block.end());
    const std::string path = m_dir / "experts.pcapng";
    testsupport::writeFile(path, std::string(file.begin(), file.end()));
    const testsupport::RunResult r = testsupport::run(
        {TSHARK_PATH, "-X", std::string("lua_script:") + HOSTLINK_LUA, "-2", "-r", path, "-T",
         "fields", "-E", "occurrence=a", "-E", "aggregator=;", "-e", "_ws.expert.message"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = split(r.out, "\n");
    // Checked before indexing: each of the five records must yield one line of expert messages, in
    // record order.
    ASSERT_GE(lines.size(), 5u) << r.out;
    EXPECT_NE(lines[0].find("Bad checksum"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("Unknown message id"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("Bytes without a start marker"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("Length field 9"), std::string::npos) << lines[3];
    EXPECT_NE(lines[4].find("has no last packet"), std::string::npos) << lines[4];
}

// Whatever the records hold, tshark never reports a Lua error.
TEST_F(DissectorTest, RandomRecordsNeverMakeALuaError) {
    // A fixed seed makes every run feed tshark the same 300 records.
    std::mt19937 random(2026);
    const ByteArray seed = HostLinkMsgFrame({0x01, 0x00, 0x02, 0x09, 0x00, 0xCC, 0x32, 0x0C, 0x00,
                                             0xC5, 0x02, 0x00, 0x41, 0x42},
                                            1, 65535)
                               .serializePacket(0);
    ByteArray file = sectionHeaderBlock();
    const ByteArray idb = interfaceDescriptionBlock("fuzz");
    file.insert(file.end(), idb.begin(), idb.end());
    for (int i = 0; i < 300; ++i) {
        ByteArray record = seed;
        // Every third record is cut to a random length from 0 to the full seed length.
        if (i % 3 == 0) record.resize(random() % (seed.size() + 1));
        // Then up to three random bytes are overwritten, if any bytes are left.
        for (int flips = static_cast<int>(random() % 4); flips > 0 && !record.empty(); --flips)
            record[random() % record.size()] = static_cast<unsigned char>(random());
        // Every fifth record is replaced outright by up to 39 copies of one random byte.
        if (i % 5 == 0) record = ByteArray(random() % 40, static_cast<unsigned char>(random()));
        if (i % 7 == 0 && record.size() > 4) {  // keep the marker, take the length as it comes
            record[0] = 0xFF;
            record[1] = 0xFE;
        }
        const ByteArray block =
            enhancedPacketBlock(i % 2 ? Direction::Inbound : Direction::Outbound, i, record);
        file.insert(file.end(), block.begin(), block.end());
    }
    const std::string path = m_dir / "random.pcapng";
    testsupport::writeFile(path, std::string(file.begin(), file.end()));
    const testsupport::RunResult r = testsupport::run(
        {TSHARK_PATH, "-X", std::string("lua_script:") + HOSTLINK_LUA, "-2", "-V", "-r", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Lua"), std::string::npos) << r.err;
    // Both spellings are checked, since either may appear in the printed tree.
    EXPECT_EQ(r.out.find("Lua Error"), std::string::npos);
    EXPECT_EQ(r.out.find("Lua error"), std::string::npos);
}

}  // namespace
