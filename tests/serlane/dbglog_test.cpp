/*
 * Checks that dbglog_scopedFunction reduces a function signature to its qualified name, dropping
 * the return type, virtual and the parameters, and puts the module in brackets in front unless the
 * module is empty.
 */
#include "dbglog.h"

#include <gtest/gtest.h>

// A bare name such as "main", with no return type or parameter list, is kept as it is.
TEST(DbglogScopedFunction, KeepsTheQualifiedNameAndTheModule) {
    const struct {
        const char* signature;
        const char* module;
        const char* expected;
    } cases[] = {
        {"virtual bool DummyPhysicalLayer::init()", "HostLinkPhysicalLayer",
         "[HostLinkPhysicalLayer] DummyPhysicalLayer::init"},
        {"virtual bool HostLinkTransportLayer::writeMessage(const ByteArray&, int)",
         "HostLinkTransportLayer", "[HostLinkTransportLayer] HostLinkTransportLayer::writeMessage"},
        {"ByteArray SyncSerialLayer::writeReadPacket(const ByteArray&, int)", "",
         "SyncSerialLayer::writeReadPacket"},
        {"main", "tool", "[tool] main"},
    };
    for (const auto& c : cases) EXPECT_EQ(dbglog_scopedFunction(c.signature, c.module), c.expected);
}
