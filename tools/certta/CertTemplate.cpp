/*
 * Builds, signs and checks X.509 certificate templates whose layout certta can patch by byte
 * search, without parsing DER. makeTemplate checks the issuer key and certificate. It then has
 * buildTemplate fill a new X509 with the placeholder serial, subject fields, placeholder RSA key,
 * extensions and key identifiers and sign it, encodes the result and passes the bytes to
 * checkTemplate. checkTemplate pins the outer header, the to-be-signed header and the 276-byte
 * trailer to fixed offsets, requires each placeholder exactly once behind its expected header, and
 * compares the key after the SubjectPublicKeyInfo prefix with the placeholder key. It finishes by
 * re-signing the to-be-signed bytes and comparing the result with the stored signature. The check
 * functions return an empty string on success and a one-line reason otherwise.
 */
#include "CertTemplate.h"

#include <certta_placeholders.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace certta {

// The three text placeholders come from the generated header; the template holds their characters
// without the terminating NUL.
const char kMacPlaceholder[] = CERTTA_PLACEHOLDER_MAC;
const char kHardwareIdPlaceholder[] = CERTTA_PLACEHOLDER_HW_ID;
const char kSerialPlaceholder[] = CERTTA_PLACEHOLDER_SERIAL;

namespace {

// sizeof counts the terminator, hence the minus one; a placeholder macro of another length stops
// the build here instead of producing templates certta would patch at the wrong width.
static_assert(sizeof kMacPlaceholder - 1 == 17, "certta copies exactly 17 MAC bytes");
static_assert(sizeof kHardwareIdPlaceholder - 1 == 20, "the hardware id is 20 characters");
static_assert(sizeof kSerialPlaceholder - 1 == 20, "the serial number is 20 bytes");

// What certta takes for granted at the end of a template and in front of the device key.
const uint8_t kSignatureAlgorithm[15] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                         0xF7, 0x0D, 0x01, 0x01, 0x0B, 0x05, 0x00};
// Header of the signature BIT STRING that follows the algorithm identifier: its length covers one
// unused-bits byte plus the 256-byte signature, so 15 + 5 + 256 gives the 276-byte trailer.
const uint8_t kSignatureHeader[5] = {0x03, 0x82, 0x01, 0x01, 0x00};
// SubjectPublicKeyInfo bytes up to and including the BIT STRING's unused-bits byte; the
// RSAPublicKey follows immediately, so its offset is the match position plus 24.
const uint8_t kSpkiPrefix[24] = {0x30, 0x82, 0x01, 0x22, 0x30, 0x0D, 0x06, 0x09,
                                 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01,
                                 0x01, 0x05, 0x00, 0x03, 0x82, 0x01, 0x0F, 0x00};
// Header of the RSAPublicKey SEQUENCE and its modulus INTEGER; together with the modulus and the
// 5-byte exponent it makes up the 270 bytes compared and hashed in checkTemplate.
const uint8_t kRsaPublicKeyHeader[8] = {0x30, 0x82, 0x01, 0x0A, 0x02, 0x82, 0x01, 0x01};
const uint8_t kExponent65537[5] = {0x02, 0x03, 0x01, 0x00, 0x01};
// 8 header bytes, 257 modulus bytes and 5 exponent bytes.
constexpr size_t kRsaPublicKeySize = 270;
// 15-byte algorithm identifier, 5-byte BIT STRING header and 256-byte signature.
constexpr size_t kTrailerSize = 276;
constexpr size_t kSignatureSize = 256;

// Lets unique_ptr call an OpenSSL free function directly, so each alias below releases its object
// on every early return of the builders.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using IntegerPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
using OctetsPtr =
    std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using AkidPtr = std::unique_ptr<AUTHORITY_KEYID, Deleter<AUTHORITY_KEYID, AUTHORITY_KEYID_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

// Takes the oldest queued OpenSSL error and clears the rest, so later messages do not report stale
// errors; with an empty queue it says so instead of printing code 0.
std::string opensslError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "no detail from OpenSSL";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// One value certta overwrites in place: its bytes, plus the DER tag-and-length bytes that must sit
// directly before them.
struct Placeholder {
    const char* name;
    const uint8_t* bytes;
    size_t size;
    // The DER header certta's same-length replacement must sit behind.
    Bytes header;
};

// Every offset where the bytes match, overlapping matches included, found by a plain scan;
// checkTemplate needs the count, not only the first hit, so it can reject duplicates. When size
// exceeds der.size() the loop runs zero times.
std::vector<size_t> occurrences(const Bytes& der, const uint8_t* bytes, size_t size) {
    std::vector<size_t> found;
    for (size_t i = 0; i + size <= der.size(); ++i)
        if (std::memcmp(der.data() + i, bytes, size) == 0) found.push_back(i);
    return found;
}

// Views a C string's characters as bytes for the OpenSSL and memcmp calls.
const uint8_t* text(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// The 270-byte DER RSAPublicKey of the placeholder key.
Bytes placeholderRsaPublicKey() {
    // Built in the layout certta expects, so checkTemplate can compare the template's key with it
    // byte for byte and hash it for the key identifier.
    Bytes key(kRsaPublicKeyHeader, kRsaPublicKeyHeader + sizeof kRsaPublicKeyHeader);
    key.insert(key.end(), CERTTA_PLACEHOLDER_MODULUS,
               CERTTA_PLACEHOLDER_MODULUS + CERTTA_PLACEHOLDER_MODULUS_SIZE);
    key.insert(key.end(), kExponent65537, kExponent65537 + sizeof kExponent65537);
    return key;
}

// An empty value is left out and counts as success, so optional subject fields need no separate
// branch; any other value is appended as UTF-8 at the end of the name.
bool addNameEntry(X509_NAME* name, const char* field, const std::string& value) {
    return value.empty() ||
           X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, text(value.c_str()),
                                      int(value.size()), -1, 0) == 1;
}

// Parses a config-style value such as "critical,CA:FALSE" into an extension with cert as subject
// and appends it; the local extension is freed either way, because X509_add_ext stores its own
// copy.
bool addExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, nullptr, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// The issuer certificate's subject key identifier; for an issuer certificate without
// one, the SHA-1 of its public key, which is how such identifiers are usually made.
OctetsPtr issuerKeyId(X509* issuer) {
    // A duplicate is returned because the caller hands the result to an AUTHORITY_KEYID, which
    // frees it.
    if (const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(issuer))
        return OctetsPtr(ASN1_OCTET_STRING_dup(skid));
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_pubkey_digest(issuer, EVP_sha1(), digest, &size) != 1) return nullptr;
    OctetsPtr id(ASN1_OCTET_STRING_new());
    if (!id || ASN1_OCTET_STRING_set(id.get(), digest, int(size)) != 1) return nullptr;
    return id;
}

// Fills an empty certificate and signs it last; the signature covers everything set before it, so
// a field added after X509_sign would fail checkTemplate's signature comparison. Returns "" on
// success or a reason.
std::string buildTemplate(const TemplateRequest& r, X509* cert) {
    if (X509_set_version(cert, X509_VERSION_3) != 1) return "cannot set the version";

    // The 20 placeholder characters are read as a big-endian number; checkTemplate later requires
    // the encoded INTEGER content to be exactly those 20 bytes, so an encoding that gains or loses
    // a byte is rejected there.
    BignumPtr serialNumber(BN_bin2bn(text(kSerialPlaceholder), 20, nullptr));
    IntegerPtr serial(serialNumber ? BN_to_ASN1_INTEGER(serialNumber.get(), nullptr) : nullptr);
    if (!serial || X509_set_serialNumber(cert, serial.get()) != 1)
        return "cannot set the serial number placeholder";

    if (X509_set_issuer_name(cert, X509_get_subject_name(r.issuerCert)) != 1)
        return "cannot copy the issuer name";

    // Rejects an empty or reversed validity period before OpenSSL sees it; equal times are
    // rejected too.
    if (r.notAfter <= r.notBefore) return "the validity ends before it begins";
    if (!ASN1_TIME_set(X509_getm_notBefore(cert), r.notBefore) ||
        !ASN1_TIME_set(X509_getm_notAfter(cert), r.notAfter))
        return "cannot set the validity";

    X509_NAME* subject = X509_get_subject_name(cert);
    // Country is added alone so the message can name its value; OpenSSL refuses a country of the
    // wrong length here.
    if (!addNameEntry(subject, "C", r.country))
        return "bad country '" + r.country + "' (two letters)";
    // OU and CN carry the MAC and hardware id placeholders, which certta overwrites with text of
    // the same length.
    if (!addNameEntry(subject, "ST", r.state) || !addNameEntry(subject, "L", r.locality) ||
        !addNameEntry(subject, "O", r.organization) ||
        !addNameEntry(subject, "OU", kMacPlaceholder) ||
        !addNameEntry(subject, "CN", kHardwareIdPlaceholder))
        return "cannot build the subject name (" + opensslError() + ")";

    // placeholderRsaPublicKey's 270 bytes are 8 header bytes, the modulus and 5 exponent bytes, so
    // the macro's modulus is 257 bytes; dropping its first byte leaves 256 bytes, 2048 bits, for
    // the BIGNUM.
    const Bytes modulus(CERTTA_PLACEHOLDER_MODULUS + 1,
                        CERTTA_PLACEHOLDER_MODULUS + CERTTA_PLACEHOLDER_MODULUS_SIZE);
    // 0x01 0x00 0x01 is 65537, the same exponent kExponent65537 encodes, so the encoded key
    // matches placeholderRsaPublicKey.
    KeyPtr placeholder(publicKeyFromParts(modulus, {0x01, 0x00, 0x01}));
    if (!placeholder || X509_set_pubkey(cert, placeholder.get()) != 1)
        return "cannot set the placeholder public key";

    if (!addExtension(cert, NID_basic_constraints, "critical,CA:FALSE") ||
        !addExtension(cert, NID_key_usage, "critical,digitalSignature,keyEncipherment"))
        return "cannot add basicConstraints/keyUsage (" + opensslError() + ")";

    // The subject key identifier is the fixed placeholder, not a computed value, because certta
    // replaces it with the device key's identifier; checkTemplate confirms it equals the SHA-1 of
    // the placeholder key.
    OctetsPtr keyId(ASN1_OCTET_STRING_new());
    if (!keyId ||
        ASN1_OCTET_STRING_set(keyId.get(), CERTTA_PLACEHOLDER_KEY_ID,
                              CERTTA_PLACEHOLDER_KEY_ID_SIZE) != 1 ||
        X509_add1_ext_i2d(cert, NID_subject_key_identifier, keyId.get(), 0, X509V3_ADD_DEFAULT) !=
            1)
        return "cannot add the subject key identifier";

    // Only keyid is filled; the issuer and serial fields of the AUTHORITY_KEYID stay empty.
    AkidPtr akid(AUTHORITY_KEYID_new());
    if (!akid) return "out of memory";
    // Ownership moves into akid, whose deleter frees it; a null from issuerKeyId is caught by the
    // next test.
    akid->keyid = issuerKeyId(r.issuerCert).release();
    if (!akid->keyid || X509_add1_ext_i2d(cert, NID_authority_key_identifier, akid.get(), 0,
                                          X509V3_ADD_DEFAULT) != 1)
        return "cannot add the authority key identifier";

    // X509_sign returns the signature length on success and 0 or less on failure.
    if (X509_sign(cert, r.issuerKey, EVP_sha256()) <= 0)
        return "signing failed (" + opensslError() + ")";
    return {};
}

}  // namespace

// For RSA, EVP_PKEY_get_bits reports the modulus size, so only RSA keys of exactly 2048 bits pass;
// a failed call gives a nonpositive count that appears in the message.
std::string checkIssuerKey(EVP_PKEY* key) {
    const int bits = EVP_PKEY_get_bits(key);
    if (EVP_PKEY_is_a(key, "RSA") && bits == 2048) return {};
    const char* type = EVP_PKEY_get0_type_name(key);
    return std::string("the issuer key is ") + (type ? type : "of an unknown type") + " (" +
           std::to_string(bits) + " bits); certta signs with RSA-2048 keys only";
}

// Checks type, size and exponent against the build-time device key constants; the exponent is also
// turned into decimal text so a misfit message can show it.
std::string checkDeviceKey(EVP_PKEY* key) {
    const int bits = EVP_PKEY_get_bits(key);
    BIGNUM* e = nullptr;
    const bool rsa = EVP_PKEY_is_a(key, "RSA");
    // EVP_PKEY_get_bn_param allocates e, which is owned here and released by the BN_free below;
    // BN_free also accepts the null left when the call fails or the key is not RSA.
    if (rsa) EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    const bool fits =
        rsa && bits == CERTTA_DEVICE_KEY_BITS && e && BN_is_word(e, CERTTA_DEVICE_KEY_EXPONENT);
    std::string exponent;
    if (e) {
        char* text = BN_bn2dec(e);
        if (text) exponent = text;
        OPENSSL_free(text);
    }
    BN_free(e);
    if (fits) return {};
    const char* type = EVP_PKEY_get0_type_name(key);
    std::string what = std::string("the device key is ") + (type ? type : "of an unknown type") +
                       " (" + std::to_string(bits) + " bits";
    if (!exponent.empty()) what += ", public exponent " + exponent;
    return what +
           "); its certificate needs RSA-2048 with public exponent 65537, the key the "
           "template's public key stands for";
}

// Example layout for L = 1000: outer length 996 in bytes 2 to 3, to-be-signed header at byte 4
// with length 716, so that part ends at 724. The algorithm takes bytes 724 to 738, the BIT STRING
// header 739 to 743 and the signature 744 to 999.
std::string checkTemplate(const Bytes& der, EVP_PKEY* issuerKey) {
    const size_t L = der.size();
    // A template of 280 bytes or fewer cannot hold both headers and the trailer, and the L - 284
    // below would wrap around.
    if (L <= 280)
        return "the certificate is " + std::to_string(L) + " bytes; certta needs more than 280";
    // Only the long form with two length bytes (0x82) is accepted, so L - 4 must fit in two bytes,
    // at most 65535.
    if (der[0] != 0x30 || der[1] != 0x82 || (size_t(der[2]) << 8 | der[3]) != L - 4)
        return "the certificate does not start with a SEQUENCE header 30 82 of 4 bytes "
               "covering the rest";
    // The to-be-signed SEQUENCE must start at byte 4 and end exactly where the trailer begins: 4 +
    // 4 + (L - 284) = L - 276.
    if (der[4] != 0x30 || der[5] != 0x82 || (size_t(der[6]) << 8 | der[7]) != L - 284)
        return "the to-be-signed part does not end 276 bytes before the end";
    const size_t trailer = L - kTrailerSize;
    if (std::memcmp(&der[trailer], kSignatureAlgorithm, sizeof kSignatureAlgorithm) != 0)
        return "the signature algorithm is not sha256WithRSAEncryption with NULL parameters";
    if (std::memcmp(&der[trailer + 15], kSignatureHeader, sizeof kSignatureHeader) != 0)
        return "the signature is not a 256-byte BIT STRING at the end";

    // Each placeholder is paired with the tag and length it must directly follow; a match preceded
    // by other bytes lies inside some other value, and overwriting it would damage the DER.
    const Placeholder placeholders[] = {
        {"MAC address placeholder", text(kMacPlaceholder), 17, {0x0C, 17}},
        {"hardware id placeholder", text(kHardwareIdPlaceholder), 20, {0x0C, 20}},
        {"serial number placeholder", text(kSerialPlaceholder), 20, {0x02, 20}},
        {"placeholder modulus",
         CERTTA_PLACEHOLDER_MODULUS,
         CERTTA_PLACEHOLDER_MODULUS_SIZE,
         {0x02, 0x82, 0x01, 0x01}},
        {"placeholder key identifier",
         CERTTA_PLACEHOLDER_KEY_ID,
         CERTTA_PLACEHOLDER_KEY_ID_SIZE,
         {0x04, 20}},
    };
    for (const Placeholder& p : placeholders) {
        const std::vector<size_t> found = occurrences(der, p.bytes, p.size);
        // Exactly one occurrence is required because certta patches the first match, and a second
        // copy would stay unpatched.
        if (found.empty()) return "the " + std::string(p.name) + " is missing";
        if (found.size() > 1)
            return "the " + std::string(p.name) + " occurs " + std::to_string(found.size()) +
                   " times; certta replaces only the first";
        const size_t at = found[0];
        // The match must start after the outer and to-be-signed headers, with room for its own
        // header before it, and must end before the trailer.
        if (at < 8 + p.header.size() || at + p.size > trailer ||
            !std::equal(p.header.begin(), p.header.end(), der.begin() + long(at - p.header.size())))
            return "the " + std::string(p.name) +
                   " is not a whole value of its own in the "
                   "to-be-signed part";
    }

    // Only the first prefix match is used, as certta does; keyAt then points at the RSAPublicKey
    // inside the BIT STRING.
    const std::vector<size_t> spki = occurrences(der, kSpkiPrefix, sizeof kSpkiPrefix);
    if (spki.empty())
        return "no RSA-2048 SubjectPublicKeyInfo (30 82 01 22 30 0D ...) in the certificate";
    const size_t keyAt = spki[0] + sizeof kSpkiPrefix;
    const Bytes expectedKey = placeholderRsaPublicKey();
    // The key must lie wholly inside the to-be-signed part and equal the placeholder key byte for
    // byte.
    if (keyAt + kRsaPublicKeySize > trailer ||
        !std::equal(expectedKey.begin(), expectedKey.end(), der.begin() + long(keyAt)))
        return "the public key is not the placeholder RSA key with exponent 65537";
    uint8_t keyId[EVP_MAX_MD_SIZE];
    unsigned int keyIdSize = 0;
    // The placeholder key identifier must be the SHA-1 of these 270 bytes, so the identifier
    // certta computes for the device key follows the same rule.
    if (EVP_Digest(&der[keyAt], kRsaPublicKeySize, keyId, &keyIdSize, EVP_sha1(), nullptr) != 1 ||
        keyIdSize != CERTTA_PLACEHOLDER_KEY_ID_SIZE ||
        std::memcmp(keyId, CERTTA_PLACEHOLDER_KEY_ID, keyIdSize) != 0)
        return "the placeholder key identifier is not the SHA-1 of the placeholder key";

    const uint8_t* p = der.data();
    // The parse must also consume every byte, so trailing data after the certificate is rejected.
    X509Ptr cert(d2i_X509(nullptr, &p, long(L)));
    if (!cert || p != der.data() + L) return "not a DER X.509 certificate";
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
    // The byte search above finds the characters anywhere; this confirms they are the content of
    // the certificate's own serial number.
    if (ASN1_STRING_length(serial) != 20 ||
        std::memcmp(ASN1_STRING_get0_data(serial), kSerialPlaceholder, 20) != 0)
        return "the serial number is not the 20 bytes \"<CERT SERIAL NUMBER>\"";

    // What certta does before it patches anything: sign bytes 4 to L - 277 and compare.
    const std::string keyProblem = checkIssuerKey(issuerKey);
    // An RSA-2048 issuer key gives the 256-byte signature the trailer layout assumes.
    if (!keyProblem.empty()) return keyProblem;
    Bytes signature(kSignatureSize);
    size_t signatureSize = signature.size();
    MdCtxPtr md(EVP_MD_CTX_new());
    // RSA PKCS#1 v1.5 signing with SHA-256 is deterministic, so re-signing the same L - 280 bytes
    // must reproduce the stored signature exactly; another key or altered bytes give a mismatch.
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, issuerKey) != 1 ||
        EVP_DigestSign(md.get(), signature.data(), &signatureSize, &der[4], L - 280) != 1 ||
        signatureSize != kSignatureSize)
        return "cannot sign with the issuer key (" + opensslError() + ")";
    // The stored signature occupies the last 256 bytes, right after the BIT STRING header.
    if (!std::equal(signature.begin(), signature.end(), der.begin() + long(L - kSignatureSize)))
        return "the signature is not the issuer key's signature of bytes 4 to L - 277";
    return {};
}

// Checks, builds, encodes and verifies in that order; *der is cleared at the start and filled only
// when every step passes.
bool makeTemplate(const TemplateRequest& request, Bytes* der, std::string* error) {
    der->clear();
    *error = checkIssuerKey(request.issuerKey);
    if (!error->empty()) return false;
    // Confirms the private key matches the issuer certificate; ERR_clear_error drops the queued
    // error so it cannot appear in a later message.
    if (X509_check_private_key(request.issuerCert, request.issuerKey) != 1) {
        ERR_clear_error();
        *error = "the issuer key does not belong to the issuer certificate";
        return false;
    }
    // X509_check_ca returns 0 for a certificate that cannot act as a CA; any nonzero value is
    // accepted.
    if (X509_check_ca(request.issuerCert) == 0) {
        *error =
            "the issuer certificate is not a CA certificate (no CA:TRUE or keyCertSign), "
            "so nothing would accept the device certificates";
        return false;
    }
    X509Ptr cert(X509_new());
    if (!cert) {
        *error = "out of memory";
        return false;
    }
    *error = buildTemplate(request, cert.get());
    if (!error->empty()) return false;

    // The first i2d_X509 call, with a null output, only measures; the second writes into out and
    // advances p.
    const int size = i2d_X509(cert.get(), nullptr);
    if (size <= 0) {
        *error = "cannot encode the certificate (" + opensslError() + ")";
        return false;
    }
    Bytes out(size_t(size), 0);
    uint8_t* p = out.data();
    i2d_X509(cert.get(), &p);
    *error = checkTemplate(out, request.issuerKey);
    if (!error->empty()) return false;
    *der = std::move(out);
    return true;
}

// Reads the first PEM certificate in the buffer; the caller owns and frees the returned X509.
X509* certificateFromPem(const Bytes& pem, const std::string& name, std::string* error) {
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!cert) *error = name + " holds no PEM certificate (" + opensslError() + ")";
    return cert;
}

}  // namespace certta
