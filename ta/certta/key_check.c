/* Checks an RSA key's numbers before certta stores it. The TEE stores CRT values without
 * looking at them, and OP-TEE ends the TA at every signature made with values that do
 * not belong to the modulus: such a key would leave the device unable to sign until it
 * is provisioned again. A key that is not RSA-2048 is refused as well: the template holds
 * 256 bytes of signature and of device modulus. */
#include <string.h>
#include <tee_internal_api.h>

#include "certta_private.h"

#define KEY_BYTES (CERT_MAX_KEY_BITS / 8)
#define NUMBER_WORDS TEE_BigIntSizeInU32(CERT_MAX_KEY_BITS)
#define PRODUCT_WORDS TEE_BigIntSizeInU32(2 * CERT_MAX_KEY_BITS)

/* The numbers the check works on, in one TEE_Malloc block: the TA's stack is small. */
struct KeyNumbers {
    TEE_BigInt n[NUMBER_WORDS];
    TEE_BigInt e[NUMBER_WORDS];
    TEE_BigInt p[NUMBER_WORDS];
    TEE_BigInt q[NUMBER_WORDS];
    TEE_BigInt dp[NUMBER_WORDS];
    TEE_BigInt dq[NUMBER_WORDS];
    TEE_BigInt qInv[NUMBER_WORDS];
    TEE_BigInt pMinus1[NUMBER_WORDS];
    TEE_BigInt qMinus1[NUMBER_WORDS];
    TEE_BigInt one[NUMBER_WORDS];
    TEE_BigInt rest[NUMBER_WORDS];
    TEE_BigInt product[PRODUCT_WORDS];
};

bool isExponent65537(const uint8_t *number, size_t length)
{
    static const uint8_t f4[3] = { 0x01, 0x00, 0x01 };

    while (length > 0 && number[0] == 0) {
        number++;
        length--;
    }
    return length == sizeof f4 && memcmp(number, f4, sizeof f4) == 0;
}

static bool loadNumber(TEE_BigInt *number, const struct KeyRecord *record)
{
    TEE_BigIntInit(number, NUMBER_WORDS);
    return TEE_BigIntConvertFromOctetString(number, record->bytes, record->size, 0) == TEE_SUCCESS;
}

/* a * b mod m == 1, for m > 1. */
static bool inverseModulo(struct KeyNumbers *k, const TEE_BigInt *a, const TEE_BigInt *b,
                          const TEE_BigInt *m)
{
    TEE_BigIntMul(k->product, a, b);
    TEE_BigIntMod(k->rest, k->product, m);
    return TEE_BigIntCmp(k->rest, k->one) == 0;
}

/* p·q = n, e·dP ≡ 1 (mod p−1), e·dQ ≡ 1 (mod q−1), q·qInv ≡ 1 (mod p). */
static bool crtValuesFit(struct KeyNumbers *k, const struct KeyRecord records[KEY_RECORDS])
{
    if (!loadNumber(k->n, &records[KEY_MODULUS]) ||
        !loadNumber(k->e, &records[KEY_PUBLIC_EXPONENT]) ||
        !loadNumber(k->p, &records[KEY_PRIME1]) || !loadNumber(k->q, &records[KEY_PRIME2]) ||
        !loadNumber(k->dp, &records[KEY_EXPONENT1]) ||
        !loadNumber(k->dq, &records[KEY_EXPONENT2]) ||
        !loadNumber(k->qInv, &records[KEY_COEFFICIENT]))
        return false;
    TEE_BigIntInit(k->one, NUMBER_WORDS);
    TEE_BigIntInit(k->pMinus1, NUMBER_WORDS);
    TEE_BigIntInit(k->qMinus1, NUMBER_WORDS);
    TEE_BigIntInit(k->rest, NUMBER_WORDS);
    TEE_BigIntInit(k->product, PRODUCT_WORDS);
    TEE_BigIntConvertFromS32(k->one, 1);

    /* Primes of at least 3, so that p − 1 and q − 1 are moduli the TEE takes. */
    if (TEE_BigIntCmpS32(k->p, 3) < 0 || TEE_BigIntCmpS32(k->q, 3) < 0)
        return false;
    TEE_BigIntMul(k->product, k->p, k->q);
    if (TEE_BigIntCmp(k->product, k->n) != 0)
        return false;
    TEE_BigIntSub(k->pMinus1, k->p, k->one);
    TEE_BigIntSub(k->qMinus1, k->q, k->one);
    return inverseModulo(k, k->e, k->dp, k->pMinus1) && inverseModulo(k, k->e, k->dq, k->qMinus1) &&
           inverseModulo(k, k->q, k->qInv, k->p);
}

TEE_Result checkKeyRecords(const struct KeyRecord records[KEY_RECORDS], bool deviceKey)
{
    const struct KeyRecord *modulus = &records[KEY_MODULUS];
    const struct KeyRecord *exponent = &records[KEY_PUBLIC_EXPONENT];
    struct KeyNumbers *numbers;
    size_t i;
    bool fits;

    /* RSA-2048: a 256-byte modulus whose top bit is set (a leading zero byte would make
     * the TEE's object larger than 2048 bits). */
    if (modulus->size != KEY_BYTES || !(modulus->bytes[0] & 0x80))
        return TEE_ERROR_NOT_SUPPORTED;
    if (deviceKey && !isExponent65537(exponent->bytes, exponent->size))
        return TEE_ERROR_NOT_SUPPORTED;
    /* An exponent of 1 fits its CRT values and signs nothing: the signature is the
     * message. Even exponents cannot fit them. */
    for (i = 0; i < exponent->size && exponent->bytes[i] == 0; i++)
        ;
    if (i == exponent->size || (i == exponent->size - 1 && exponent->bytes[i] == 1))
        return TEE_ERROR_BAD_FORMAT;

    numbers = TEE_Malloc(sizeof *numbers, TEE_MALLOC_FILL_ZERO);
    if (!numbers)
        return TEE_ERROR_OUT_OF_MEMORY;
    fits = crtValuesFit(numbers, records);
    /* The primes and CRT exponents are the private key. */
    TEE_MemFill(numbers, 0, sizeof *numbers);
    TEE_Free(numbers);
    return fits ? TEE_SUCCESS : TEE_ERROR_BAD_FORMAT;
}
