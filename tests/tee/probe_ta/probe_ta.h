/* A TA for testing the host TEE: each command exercises one service or one misuse. */
#ifndef PROBE_TA_H
#define PROBE_TA_H

#define PROBE_TA_UUID \
    { 0x7e4c1d2a, 0x5b3f, 0x4a61, { 0x9c, 0x0e, 0x2f, 0x8d, 0x6b, 0x1a, 0x3c, 0x57 } }
#define PROBE_SINGLE_TA_UUID \
    { 0x7e4c1d2a, 0x5b3f, 0x4a61, { 0x9c, 0x0e, 0x2f, 0x8d, 0x6b, 0x1a, 0x3c, 0x58 } }

enum probe_command {
    PROBE_PANIC,          /* TEE_Panic(0xABCD) */
    PROBE_BAD_HANDLE,     /* closes a handle it never had */
    PROBE_DOUBLE_FREE,    /* frees an operation twice */
    PROBE_OVERRUN,        /* [0] out: fills one byte more than it was given */
    PROBE_HOLD_AND_PANIC, /* [0] in: object id; holds memory, objects and the object open */
    PROBE_LEAK,           /* keeps a heap block after returning */
    PROBE_AES,            /* [0] key, [1] IV then data, [2] out, [3] a: 0 encrypt / 1 decrypt,
                             b: bytes given to CipherUpdate before DoFinal */
    PROBE_DIGEST,         /* [0] data, [1] a: algorithm, [2] out */
    PROBE_DEVICE_ID,      /* [0] out: the TEE_UUID of gpd.tee.deviceID */
    PROBE_CREATE,         /* [0] id, [1] a: flags, [2] initial data */
    PROBE_OPEN_INFO,      /* [0] id, [1] a: flags, [2] out a: data size, b: object type */
    PROBE_OPEN_TWICE,     /* [0] id, [1] a, b: flags of the first and second open */
    PROBE_DELETE,         /* [0] id */
    PROBE_CALL_TA,        /* [0] a: command for a new probe instance, [1] out a: result,
                             b: origin, [2] inout: passed on as the target's [0] */
    PROBE_ECHO_INC,       /* [0] inout: adds 1 to each byte and drops the last one */
    PROBE_HEAP_LIMIT,     /* allocates beyond and within the data size */
    PROBE_ASK_MORE,       /* [0] out: asks for 10 bytes more than given (short buffer) */
};

#endif /* PROBE_TA_H */
