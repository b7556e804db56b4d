/* A TA for testing the host TEE: each command exercises one service or one misuse. */
#ifndef PROBE_TA_H
#define PROBE_TA_H

/* A UUID stays on one line, where scripts/ta_uuid.sh reads it. */
/* clang-format off */
#define PROBE_TA_UUID \
    { 0x7e4c1d2a, 0x5b3f, 0x4a61, { 0x9c, 0x0e, 0x2f, 0x8d, 0x6b, 0x1a, 0x3c, 0x57 } }
#define PROBE_SINGLE_TA_UUID \
    { 0x7e4c1d2a, 0x5b3f, 0x4a61, { 0x9c, 0x0e, 0x2f, 0x8d, 0x6b, 0x1a, 0x3c, 0x58 } }
#define PROBE_SINGLE_MULTI_TA_UUID \
    { 0x7e4c1d2a, 0x5b3f, 0x4a61, { 0x9c, 0x0e, 0x2f, 0x8d, 0x6b, 0x1a, 0x3c, 0x59 } }
/* clang-format on */

/* Every build of the probe refuses to open a session with TEE_ERROR_BAD_STATE while none
 * of its instances has been created: an open-session entry point must never run before
 * the create entry point of its instance. */

enum probe_command {
    PROBE_PANIC,           /* TEE_Panic(0xABCD) */
    PROBE_BAD_HANDLE,      /* closes a handle it never had */
    PROBE_DOUBLE_FREE,     /* frees an operation twice */
    PROBE_OVERRUN,         /* [0] out: fills one byte more than it was given */
    PROBE_HOLD_AND_PANIC,  /* [0] in: object id; holds memory, objects and the object open */
    PROBE_LEAK,            /* keeps a heap block after returning */
    PROBE_AES,             /* [0] key, [1] IV then data, [2] out, [3] a: 0 encrypt / 1 decrypt,
                              b: bytes given to CipherUpdate before DoFinal */
    PROBE_DIGEST,          /* [0] data, [1] a: algorithm, [2] out */
    PROBE_DEVICE_ID,       /* [0] out: the TEE_UUID of gpd.tee.deviceID */
    PROBE_CREATE,          /* [0] id, [1] a: flags, [2] initial data */
    PROBE_OPEN_INFO,       /* [0] id, [1] a: flags, [2] out a: data size, b: object type */
    PROBE_OPEN_TWICE,      /* [0] id, [1] a, b: flags of the first and second open */
    PROBE_DELETE,          /* [0] id */
    PROBE_CALL_TA,         /* [0] a: command for a new probe instance, [1] out a: result,
                              b: origin, [2] inout: passed on as the target's [0] */
    PROBE_ECHO_INC,        /* [0] inout: adds 1 to each byte and drops the last one */
    PROBE_HEAP_LIMIT,      /* allocates beyond and within the data size */
    PROBE_ASK_MORE,        /* [0] out: asks for 10 bytes more than given (short buffer) */
    PROBE_HOLD,            /* [0] id, [1] a: flags, b: 0 open / 1 create (empty data object);
                              the handle stays open until PROBE_RELEASE or the session ends */
    PROBE_RELEASE,         /* closes the handle PROBE_HOLD left open */
    PROBE_CREATE_OR_OPEN,  /* [0] id, [1] a: create flags, b: open flags, [2] initial data,
                              [3] out a: 1 created / 2 opened, b: data size of the handle.
                              Creates; on TEE_ERROR_ACCESS_CONFLICT opens instead */
    PROBE_FORWARD,         /* [0] inout: a: command for a new probe instance / its return
                              origin, b: timeout; [1]-[3] passed on as the target's [0]-[2];
                              returns the target's result */
    PROBE_VALUES,          /* [0] value inout: adds 1 to a and b, [1] value out: a, b = 7, 8 */
    PROBE_OPEN_TA,         /* [0] the TEE_UUID to open, [1] inout: a: result the target's
                              open-session entry point returns (probes refuse with it when
                              non-zero) / the return origin */
    PROBE_EXHAUST,         /* [0] a: what to allocate (enum probe_exhaust), b: bytes to
                              TEE_Malloc first; [1] out a: how many fit before
                              TEE_ERROR_OUT_OF_MEMORY (at most 1000), b: 1 when the
                              whole data size but b is free again once all are released */
    PROBE_RSA_MODULUS,     /* [0] a 2048-bit modulus as given, [1] the public exponent,
                              [2] out: the modulus of an RSA public key populated with them,
                              as TEE_GetObjectBufferAttribute gives it back */
    PROBE_TRACE,           /* [0] a: the level (1 EMSG, 2 IMSG, 3 DMSG, 4 FMSG), b: a number;
                              traces "probe trace <b>" */
    PROBE_MARK,            /* [0] out or inout: fills all it was given with 0xA0, 0xA1, ...;
                              [1] a: the size to report, b: the result to return
                              (PROBE_MARK_PANIC: panics once the marker is written) */
    PROBE_READ_TWICE,      /* [0] in: its first byte is read, then TEE_GenerateRandom is
                              called (a hook may change the client's memory), then the byte
                              is read again; [1] out a, b: the byte before and after */
    PROBE_BIGINT,          /* [0] a: enum probe_bigint, b: bits of room for the result;
                              [1] operands, each a sign byte (1: negative), a 2-byte
                              big-endian length and the magnitude; [2] out: the result, a
                              sign byte then the magnitude (TEE_BigIntConvertToOctetString);
                              [3] inout a: a 32-bit operand / a comparison's result,
                              b: the result of a conversion */
    PROBE_RSA_VERIFY,      /* [0] modulus (exponent 65537) of an RSA public key, [1] a:
                              algorithm, b: usage the key is restricted to, [2] digest,
                              [3] signature; returns TEE_AsymmetricVerifyDigest's result */
    PROBE_RSA_SELF_VERIFY, /* [0] digest, [1] a: algorithm; [2] out a: the result of
                              verifying its own signature with a key pair it generated,
                              b: the same with one signature byte changed */
    PROBE_USAGE,           /* [0] a: enum probe_usage, b: usage the key is restricted to;
                              [1] out a: the usage TEE_GetObjectInfo1 then reports */
    PROBE_KEEP_USAGE,      /* [0] id, [1] a: usage an AES key is restricted to before it is
                              stored under id, b: a further restriction through the stored
                              object's handle; [2] out a: the usage of that handle then,
                              b: the usage of the object opened afresh */
};

#define PROBE_MARK_PANIC 0xDEADu

enum probe_bigint {
    PROBE_BIGINT_ADD,          /* result = op0 + op1 */
    PROBE_BIGINT_SUB,          /* result = op0 - op1 */
    PROBE_BIGINT_MUL,          /* result = op0 * op1 */
    PROBE_BIGINT_MOD,          /* result = op0 mod op1 */
    PROBE_BIGINT_MULMOD,       /* result = op0 * op1 mod op2 */
    PROBE_BIGINT_ADD_ALIAS,    /* op0 = op0 + op1, op0 with the room asked for */
    PROBE_BIGINT_MULMOD_ALIAS, /* op1 = op0 * op1 mod op2, op1 with the room asked for */
    PROBE_BIGINT_CMP,          /* [3] a = TEE_BigIntCmp(op0, op1) */
    PROBE_BIGINT_CMP_S32,      /* [3] a = TEE_BigIntCmpS32(op0, [3] a) */
    PROBE_BIGINT_FROM_S32,     /* result = [3] a */
    PROBE_BIGINT_FROM_OCTETS,  /* result starts as 7; [3] b = converting op0 into it */
    PROBE_BIGINT_UNINIT,       /* adds op0 and op1 into a result filled with the byte
                                  [3] a instead of TEE_BigIntInit */
};

enum probe_usage {
    PROBE_USAGE_ENCRYPT,        /* sets an AES key on an AES-ECB encrypting operation */
    PROBE_USAGE_DECRYPT,        /* ... on a decrypting one */
    PROBE_USAGE_SIGN,           /* sets an RSA key pair on a signing operation */
    PROBE_USAGE_VERIFY,         /* ... on a verifying one */
    PROBE_USAGE_EXTRACT_SECRET, /* reads an AES key's secret value */
    PROBE_USAGE_EXTRACT_PUBLIC, /* reads an RSA key pair's modulus */
    PROBE_USAGE_RESET,          /* resets the AES object (the usage reported after) */
};

enum probe_exhaust {
    PROBE_EXHAUST_AES_OBJECT, /* TEE_AllocateTransientObject(AES, 256) */
    PROBE_EXHAUST_RSA_OBJECT, /* TEE_AllocateTransientObject(RSA key pair, 2048) */
    PROBE_EXHAUST_DIGEST,     /* TEE_AllocateOperation(SHA-256) */
    PROBE_EXHAUST_AES_CIPHER, /* TEE_AllocateOperation(AES-CBC, 256) */
    PROBE_EXHAUST_RSA_SIGN,   /* TEE_AllocateOperation(RSASSA-PKCS1-v1_5-SHA256, 2048) */
};

#endif /* PROBE_TA_H */
