// hostlink and hostsim talking over a pseudo-terminal, each recording its side in a pcapng
// capture: tshark reads both unchanged, each packet one side sent is one the other
// received, and hostlink decode reads them too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CaptureFile.h"
#include "HostSimProcess.h"
#include "Pcapng.h"
#include "TestSupport.h"

namespace {

using namespace hostlinkcapture;

std::vector<ByteArray> side(const std::vector<CapturedPacket>& packets, Direction direction) {
    std::vector<ByteArray> out;
    for (const CapturedPacket& p : packets)
        if (p.directionKnown && p.direction == direction) out.push_back(p.bytes);
    return out;
}

TEST(CaptureExchange, BothSidesRecordTheSamePacketsAndTsharkReadsThem) {
    ASSERT_STRNE(TSHARK_PATH, "TSHARK-NOTFOUND")
        << "tshark is missing: scripts/setup.sh installs it";
    testsupport::TempDir dir("capture");
    const std::string hostCapture = dir / "host.pcapng", deviceCapture = dir / "device.pcapng";
    {
        HostSimProcess host({"--capture", hostCapture});
        ASSERT_TRUE(host.started());
        host.releaseDevice();
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"--wait", "2000", "set", "PlayerVolume=50"},
              std::vector<std::string>{"get", "PlayerVolume"}}) {
            std::vector<std::string> args = {"hostlink", "--device", host.slavePath(), "--capture",
                                             deviceCapture};
            args.insert(args.end(), command.begin(), command.end());
            const testsupport::RunResult r = testsupport::runAs(HOSTLINK_PATH, args);
            ASSERT_EQ(r.status, 0) << r.err;
            // Each command: its message out, the acknowledgement in, the host's answer in,
            // its acknowledgement out (set waits for its answer too).
            EXPECT_EQ(readCapture(deviceCapture).size(), 4u) << command.back();
        }
        host.waitLine("tx fffe0800a3", Millis(3000));  // its last response
    }

    // The get: the request and the answer's acknowledgement from the device, and the two
    // answers from the host.
    const std::vector<CapturedPacket> device = readCapture(deviceCapture);
    const std::vector<CapturedPacket> host = readCapture(hostCapture);
    ASSERT_EQ(device.size(), 4u);
    const std::vector<ByteArray> deviceSent = side(device, Direction::Outbound);
    const std::vector<ByteArray> deviceReceived = side(device, Direction::Inbound);
    ASSERT_EQ(deviceSent.size(), 2u);
    ASSERT_EQ(deviceReceived.size(), 2u);
    // The host heard both commands: its capture ends with what the get exchanged.
    ASSERT_EQ(host.size(), 8u);
    const std::vector<ByteArray> hostSent = side(host, Direction::Outbound);
    const std::vector<ByteArray> hostReceived = side(host, Direction::Inbound);
    ASSERT_EQ(hostReceived.size(), 4u);
    ASSERT_EQ(hostSent.size(), 4u);
    EXPECT_EQ(std::vector<ByteArray>(hostReceived.end() - 2, hostReceived.end()), deviceSent);
    EXPECT_EQ(std::vector<ByteArray>(hostSent.end() - 2, hostSent.end()), deviceReceived);

    // tshark reads the files unchanged: every record, its direction (0 sent, 1 received)
    // and its bytes.
    const testsupport::RunResult t =
        testsupport::run({TSHARK_PATH, "-r", deviceCapture, "-T", "fields", "-e", "frame.p2p_dir",
                          "-e", "frame.len"});
    ASSERT_EQ(t.status, 0) << t.err;
    std::string expected;
    for (const CapturedPacket& p : device)
        expected += std::string(p.direction == Direction::Outbound ? "0" : "1") + "\t" +
                    std::to_string(p.bytes.size()) + "\n";
    EXPECT_EQ(t.out, expected);

    const testsupport::RunResult decoded =
        testsupport::runAs(HOSTLINK_PATH, {"hostlink", "decode", deviceCapture});
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_NE(decoded.out.find("packet 1, sent, +0.000000 s, 15 bytes: "), std::string::npos)
        << decoded.out;
    EXPECT_NE(decoded.out.find("4 packets, 2 messages, 0 bytes dropped\n"), std::string::npos)
        << decoded.out;
}

}  // namespace
