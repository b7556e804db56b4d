/* Types of the GlobalPlatform TEE Internal Core API (v1.3.1: lengths are size_t). */
#ifndef TEE_API_TYPES_H
#define TEE_API_TYPES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <tee_api_defines.h>

/* Holds TEE_SUCCESS or one of the TEE_ERROR_ codes. */
typedef uint32_t TEE_Result;

/* The fields total 16 bytes (4 + 2 + 2 + 8), with no padding between them. */
typedef struct {
    uint32_t timeLow;
    uint16_t timeMid;
    uint16_t timeHiAndVersion;
    uint8_t clockSeqAndNode[8];
} TEE_UUID;

typedef struct {
    uint32_t login;
    TEE_UUID uuid;
} TEE_Identity;

/* The parameter's 4-bit field, read with TEE_PARAM_TYPE_GET, tells which member holds data: value
   for types 1–3, memref for types 5–7. */
typedef union {
    struct {
        void *buffer;
        size_t size;
    } memref;
    struct {
        uint32_t a;
        uint32_t b;
    } value;
} TEE_Param;

/* content.value applies when attributeID has TEE_ATTR_FLAG_VALUE set, and content.ref otherwise;
   e.g. TEE_ATTR_RSA_MODULUS uses ref. */
typedef struct {
    uint32_t attributeID;
    union {
        struct {
            void *buffer;
            size_t length;
        } ref;
        struct {
            uint32_t a;
            uint32_t b;
        } value;
    } content;
} TEE_Attribute;

typedef struct {
    uint32_t objectType;
    uint32_t objectSize;
    uint32_t maxObjectSize;
    uint32_t objectUsage;
    size_t dataSize;
    size_t dataPosition;
    uint32_t handleFlags;
} TEE_ObjectInfo;

typedef struct {
    uint32_t algorithm;
    uint32_t operationClass;
    uint32_t mode;
    uint32_t digestLength;
    uint32_t maxKeySize;
    uint32_t keySize;
    uint32_t requiredKeyUsage;
    uint32_t handleState;
} TEE_OperationInfo;

/* A big integer: a header and its value, laid out by the TEE (TEE_BigIntInit). */
typedef uint32_t TEE_BigInt;

/* Modes are the plain numbers 0 to 6, not bit flags, so they compare by equality rather than by
   masking. */
typedef uint32_t TEE_OperationMode;
#define TEE_MODE_ENCRYPT 0
#define TEE_MODE_DECRYPT 1
#define TEE_MODE_SIGN 2
#define TEE_MODE_VERIFY 3
#define TEE_MODE_MAC 4
#define TEE_MODE_DIGEST 5
#define TEE_MODE_DERIVE 6

/* These are pointers to incomplete structs, so code here cannot dereference them. A C compiler
   also diagnoses passing one handle kind where another is expected. */
typedef struct __TEE_ObjectHandle *TEE_ObjectHandle;
typedef struct __TEE_OperationHandle *TEE_OperationHandle;
typedef struct __TEE_TASessionHandle *TEE_TASessionHandle;
typedef struct __TEE_PropSetHandle *TEE_PropSetHandle;

#endif /* TEE_API_TYPES_H */
