/* Compiled as C: the flat message interface must be usable from a C program as it stands. */
#include "hostlink_message.h"

int hostlinkCMessageRoundTrip(void);

/* Builds "state 9 = 50" plus the text "1.0" for state 1, checks the bytes and reads them
 * back through a record bound to the finished message; 0 when all agrees. */
int hostlinkCMessageRoundTrip(void) {
    static const uint8_t expected[] = {0x01, 0x00, 0x02, 0x09, 0x00, 0xCC, 0x32, 0x01,
                                       0x00, 0xC5, 0x03, 0x00, 0x31, 0x2E, 0x30};
    static const uint8_t text[] = {'1', '.', '0'};
    uint8_t buffer[32];
    hostLinkMessage_t message;
    hostLinkMessage_t received;
    const uint8_t* bytes;
    uint16_t length = 0;
    uint32_t i;
    int ok = 0;

    hostLinkMessageVariantInit(&message, SetStateMessage, buffer, sizeof buffer);
    if (hostLinkMessageVariantAddUint8(&message, 9, 50) != 0) return 1;
    if (hostLinkMessageVariantAddBin16(&message, 1, text, sizeof text) != 0) return 2;
    if (message.size != sizeof expected) return 3;
    for (i = 0; i < sizeof expected; ++i)
        if (buffer[i] != expected[i]) return 4;

    received.data = buffer;
    received.capacity = received.size = message.size;
    if (hostLinkMessageId(buffer, received.size, &ok) != SetStateMessage || !ok) return 5;
    if (hostLinkMessageVariantItemsCount(&received) != 2) return 6;
    if (hostLinkMessageVariantGetEnc(&received, 1, &ok) != Bin16 || !ok) return 7;
    bytes = hostLinkMessageVariantGetBin16(&received, 1, &length, &ok);
    if (!ok || length != 3 || bytes[0] != '1' || bytes[2] != '0') return 8;
    return hostLinkMessageVariantGetUint8(&received, 0, &ok) == 50 && ok ? 0 : 9;
}
