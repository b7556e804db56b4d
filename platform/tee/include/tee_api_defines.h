/* Numeric constants of the GlobalPlatform TEE Internal Core API (v1.3.1) used by the
 * host TEE and the trusted applications: result codes, parameter types, object types,
 * attributes, algorithms, storage flags.  Values are the published standard numbers. */
#ifndef TEE_API_DEFINES_H
#define TEE_API_DEFINES_H

/* Packs the version one byte per part, most significant first (0x01, 0x03, 0x01), with the low
   byte zero. */
#define TEE_INT_CORE_API_SPEC_VERSION 0x01030100

/* Result codes */
#define TEE_SUCCESS                       0x00000000
/* Only TEE_SUCCESS is zero. Every error code here has its top four bits set, so any non-zero
   TEE_Result is a failure. */
#define TEE_ERROR_CORRUPT_OBJECT          0xF0100001
#define TEE_ERROR_CORRUPT_OBJECT_2        0xF0100002
#define TEE_ERROR_STORAGE_NOT_AVAILABLE   0xF0100003
#define TEE_ERROR_STORAGE_NOT_AVAILABLE_2 0xF0100004
#define TEE_ERROR_CIPHERTEXT_INVALID      0xF0100006
#define TEE_ERROR_GENERIC                 0xFFFF0000
#define TEE_ERROR_ACCESS_DENIED           0xFFFF0001
#define TEE_ERROR_CANCEL                  0xFFFF0002
#define TEE_ERROR_ACCESS_CONFLICT         0xFFFF0003
#define TEE_ERROR_EXCESS_DATA             0xFFFF0004
#define TEE_ERROR_BAD_FORMAT              0xFFFF0005
#define TEE_ERROR_BAD_PARAMETERS          0xFFFF0006
#define TEE_ERROR_BAD_STATE               0xFFFF0007
#define TEE_ERROR_ITEM_NOT_FOUND          0xFFFF0008
#define TEE_ERROR_NOT_IMPLEMENTED         0xFFFF0009
#define TEE_ERROR_NOT_SUPPORTED           0xFFFF000A
#define TEE_ERROR_NO_DATA                 0xFFFF000B
#define TEE_ERROR_OUT_OF_MEMORY           0xFFFF000C
#define TEE_ERROR_BUSY                    0xFFFF000D
#define TEE_ERROR_COMMUNICATION           0xFFFF000E
#define TEE_ERROR_SECURITY                0xFFFF000F
#define TEE_ERROR_SHORT_BUFFER            0xFFFF0010
#define TEE_ERROR_EXTERNAL_CANCEL         0xFFFF0011
#define TEE_ERROR_OVERFLOW                0xFFFF300F
#define TEE_ERROR_TARGET_DEAD             0xFFFF3024
#define TEE_ERROR_STORAGE_NO_SPACE        0xFFFF3041
#define TEE_ERROR_MAC_INVALID             0xFFFF3071
#define TEE_ERROR_SIGNATURE_INVALID       0xFFFF3072
#define TEE_ERROR_TIME_NOT_SET            0xFFFF5000
#define TEE_ERROR_TIME_NEEDS_RESET        0xFFFF5001

/* Parameter types */
#define TEE_PARAM_TYPE_NONE          0
/* Each parameter type fits in the four bits TEE_PARAM_TYPES gives it; the value types are 1 to 3. */
#define TEE_PARAM_TYPE_VALUE_INPUT   1
#define TEE_PARAM_TYPE_VALUE_OUTPUT  2
#define TEE_PARAM_TYPE_VALUE_INOUT   3
/* Each memory-reference type is its value counterpart plus 4, so in both groups the low two bits
   give input, output or in-out. */
#define TEE_PARAM_TYPE_MEMREF_INPUT  5
#define TEE_PARAM_TYPE_MEMREF_OUTPUT 6
#define TEE_PARAM_TYPE_MEMREF_INOUT  7

/* Number of 4-bit fields that TEE_PARAM_TYPES packs. */
#define TEE_NUM_PARAMS 4

/* Parameter i takes bits 4i to 4i+3, e.g. TEE_PARAM_TYPES(1, 6, 0, 0) is 0x61. Each argument must
   be below 16, or it runs into the next field. */
#define TEE_PARAM_TYPES(t0, t1, t2, t3) \
    ((uint32_t)(t0) | ((uint32_t)(t1) << 4) | ((uint32_t)(t2) << 8) | ((uint32_t)(t3) << 12))
/* Undoes TEE_PARAM_TYPES: TEE_PARAM_TYPE_GET(0x61, 1) shifts right by 4 and masks, giving 6. */
#define TEE_PARAM_TYPE_GET(t, i) (((uint32_t)(t) >> ((i) * 4)) & 0xF)

/* Login types */
#define TEE_LOGIN_PUBLIC            0x00000000
#define TEE_LOGIN_USER              0x00000001
#define TEE_LOGIN_GROUP             0x00000002
#define TEE_LOGIN_APPLICATION       0x00000004
/* The combined logins are bit unions: APPLICATION_USER (5) is APPLICATION (4) with USER (1), and
   APPLICATION_GROUP (6) is 4 with GROUP (2). */
#define TEE_LOGIN_APPLICATION_USER  0x00000005
#define TEE_LOGIN_APPLICATION_GROUP 0x00000006
#define TEE_LOGIN_TRUSTED_APP       0xF0000000

/* Origin codes */
#define TEE_ORIGIN_API          0x00000001
#define TEE_ORIGIN_COMMS        0x00000002
#define TEE_ORIGIN_TEE          0x00000003
#define TEE_ORIGIN_TRUSTED_APP  0x00000004

/* Property sets */
#define TEE_PROPSET_TEE_IMPLEMENTATION ((TEE_PropSetHandle)0xFFFFFFFD)
/* These sets are cast to TEE_PropSetHandle, which tee_api_types.h declares, so code that expands
   them needs that header. */
#define TEE_PROPSET_CURRENT_CLIENT     ((TEE_PropSetHandle)0xFFFFFFFE)
#define TEE_PROPSET_CURRENT_TA         ((TEE_PropSetHandle)0xFFFFFFFF)

/* Memory */
#define TEE_MALLOC_FILL_ZERO 0x00000000
/* FILL_ZERO is 0, so a hint with no bit set asks for zeroed memory. NO_FILL and NO_SHARE are
   separate bits. */
#define TEE_MALLOC_NO_FILL   0x00000001
#define TEE_MALLOC_NO_SHARE  0x00000002

/* All ones in 32 bits, the largest uint32_t value. */
#define TEE_TIMEOUT_INFINITE 0xFFFFFFFF
#define TEE_HANDLE_NULL      0

/* Storage */
#define TEE_STORAGE_PRIVATE 0x00000001

/* Access, share and overwrite flags each own a bit (bits 0–2, 4–5 and 10), so any mix ORs together
   without collision. */
#define TEE_DATA_FLAG_ACCESS_READ       0x00000001
#define TEE_DATA_FLAG_ACCESS_WRITE      0x00000002
#define TEE_DATA_FLAG_ACCESS_WRITE_META 0x00000004
#define TEE_DATA_FLAG_SHARE_READ        0x00000010
#define TEE_DATA_FLAG_SHARE_WRITE       0x00000020
#define TEE_DATA_FLAG_OVERWRITE         0x00000400

#define TEE_DATA_MAX_POSITION  0xFFFFFFFF
#define TEE_OBJECT_ID_MAX_LEN  64

/* Key usage */
#define TEE_USAGE_EXTRACTABLE 0x00000001
/* Usage bits occupy bits 0 to 6, and the handle flags below sit in bits 16 to 19, so the two sets
   never overlap. */
#define TEE_USAGE_ENCRYPT     0x00000002
#define TEE_USAGE_DECRYPT     0x00000004
#define TEE_USAGE_MAC         0x00000008
#define TEE_USAGE_SIGN        0x00000010
#define TEE_USAGE_VERIFY      0x00000020
#define TEE_USAGE_DERIVE      0x00000040

/* Handle flags */
#define TEE_HANDLE_FLAG_PERSISTENT      0x00010000
#define TEE_HANDLE_FLAG_INITIALIZED     0x00020000
#define TEE_HANDLE_FLAG_KEY_SET         0x00040000
#define TEE_HANDLE_FLAG_EXPECT_TWO_KEYS 0x00080000

/* Operation classes */
#define TEE_OPERATION_CIPHER               1
#define TEE_OPERATION_MAC                  3
#define TEE_OPERATION_AE                   4
#define TEE_OPERATION_DIGEST               5
#define TEE_OPERATION_ASYMMETRIC_CIPHER    6
#define TEE_OPERATION_ASYMMETRIC_SIGNATURE 7
#define TEE_OPERATION_KEY_DERIVATION       8

/* Operation states */
#define TEE_OPERATION_STATE_INITIAL 0x00000000
#define TEE_OPERATION_STATE_ACTIVE  0x00000001

/* Algorithms */
#define TEE_ALG_AES_ECB_NOPAD              0x10000010
#define TEE_ALG_AES_CBC_NOPAD              0x10000110
/* Across the RSASSA values, the digit that steps from 2 to 6 matches the last digit of the
   TEE_ALG_SHA value for the same hash. */
#define TEE_ALG_RSASSA_PKCS1_V1_5_SHA1     0x70002830
#define TEE_ALG_RSASSA_PKCS1_V1_5_SHA224   0x70003830
#define TEE_ALG_RSASSA_PKCS1_V1_5_SHA256   0x70004830
#define TEE_ALG_RSASSA_PKCS1_V1_5_SHA384   0x70005830
#define TEE_ALG_RSASSA_PKCS1_V1_5_SHA512   0x70006830
#define TEE_ALG_SHA1                       0x50000002
#define TEE_ALG_SHA224                     0x50000003
#define TEE_ALG_SHA256                     0x50000004
#define TEE_ALG_SHA384                     0x50000005
#define TEE_ALG_SHA512                     0x50000006

/* Object types */
#define TEE_TYPE_AES             0xA0000010
#define TEE_TYPE_GENERIC_SECRET  0xA0000000
#define TEE_TYPE_RSA_PUBLIC_KEY  0xA0000030
/* The key-pair type is the public-key type plus 0x01000000. */
#define TEE_TYPE_RSA_KEYPAIR     0xA1000030
#define TEE_TYPE_DATA            0xA00000BF

/* Attributes */
#define TEE_ATTR_SECRET_VALUE          0xC0000000
/* Checked against the flag bits below, the modulus and public exponent (0xD...) carry bit 28, so
   they are public. The other RSA parts and the secret value (0xC...) do not. None of them carries
   bit 29, so all are reference attributes, not value ones. */
#define TEE_ATTR_RSA_MODULUS           0xD0000130
#define TEE_ATTR_RSA_PUBLIC_EXPONENT   0xD0000230
#define TEE_ATTR_RSA_PRIVATE_EXPONENT  0xC0000330
#define TEE_ATTR_RSA_PRIME1            0xC0000430
#define TEE_ATTR_RSA_PRIME2            0xC0000530
#define TEE_ATTR_RSA_EXPONENT1         0xC0000630
#define TEE_ATTR_RSA_EXPONENT2         0xC0000730
#define TEE_ATTR_RSA_COEFFICIENT       0xC0000830

/* Attribute id bits: bit 29 marks a value attribute, bit 28 a public one. */
#define TEE_ATTR_FLAG_PUBLIC (1u << 28)
/* Bit 28 is 0x10000000 and bit 29 is 0x20000000; test an attribute id against them with a bitwise
   AND. */
#define TEE_ATTR_FLAG_VALUE  (1u << 29)

#endif /* TEE_API_DEFINES_H */
