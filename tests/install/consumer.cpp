// A program using the installed libtethra, as the streaming software would.
#include <HostLinkFrame.h>
#include <HostLinkPrinter.h>

#include <cstdio>

int main() {
    const HostLinkMsgFrame frame({0x01, 0x00, 0x01, 0x09, 0x00, 0xCC, 0x32}, 5, 0);
    std::printf("%s", HostLinkPrinter::printHostLinkPacket(frame.serializePacket(0)).c_str());
    return 0;
}
