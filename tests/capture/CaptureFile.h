// Reads a pcapng capture file for the capture tests; a file that does not read fails the test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Pcapng.h"
#include "TestSupport.h"

inline std::vector<hostlinkcapture::CapturedPacket> readCapture(const std::string& path) {
    const std::string text = testsupport::readFile(path);
    std::vector<hostlinkcapture::CapturedPacket> packets;
    std::string error;
    EXPECT_TRUE(hostlinkcapture::readPcapng(ByteArray(text.begin(), text.end()), &packets, &error))
        << error;
    return packets;
}
