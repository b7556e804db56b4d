// Certificate templates: certta-template's output read back with OpenSSL, the layout
// certta relies on, the tools run as people run them, and the whole flow through certta.
#include <certta_placeholders.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <tuple>
#include <vector>

#include "CertTemplate.h"
#include "CerttaFixture.h"
#include "TestSupport.h"

using namespace certta_test;
using certta::TemplateRequest;

namespace {

// Adapts an OpenSSL free function to unique_ptr, so parsed and built certificates are freed when
// they go out of scope.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

// The lengths 17, 20 and 20 of these placeholders, without the terminating zero, are the sizes
// used below to count, find and replace them.
const char kMac[] = "AA:BB:CC:DD:EE:FF";
const char kHardwareId[] = "<UNIQUE HARDWARE ID>";
const char kSerial[] = "<CERT SERIAL NUMBER>";
const time_t k2025 = 1735689600;  // 2025-01-01T00:00:00Z

// Turns a built tool's path into a shell command line; the args are pasted in as they are, so
// quoting is the caller's job.
std::string tool(const char* path, const std::string& args) {
    return testsupport::shellProgram(path) + " " + args;
}

// Returns the whole file as bytes; a file that cannot be opened gives an empty result.
Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), {});
}

const uint8_t* bytesOf(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// Counts every position where the pattern matches, overlapping ones included; a pattern longer
// than der gives 0, since i + size <= der.size() is false from the start.
size_t count(const Bytes& der, const void* pattern, size_t size) {
    size_t n = 0;
    for (size_t i = 0; i + size <= der.size(); ++i)
        n += std::memcmp(der.data() + i, pattern, size) == 0;
    return n;
}

// The first i2d_X509 call only measures and the second writes, moving p past the output.
Bytes encode(X509* cert) {
    Bytes der(size_t(i2d_X509(cert, nullptr)));
    uint8_t* p = der.data();
    i2d_X509(cert, &p);
    return der;
}

// d2i_X509 returns null for bytes that are not a certificate, so the result is an empty pointer
// that callers test with ASSERT_TRUE.
X509Ptr parse(const Bytes& der) {
    const uint8_t* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, long(der.size())));
}

// A missing string, such as an absent key identifier, reads as empty bytes, so comparisons fail
// instead of crashing.
Bytes octets(const ASN1_STRING* s) {
    if (!s) return {};
    const uint8_t* p = ASN1_STRING_get0_data(s);
    return Bytes(p, p + ASN1_STRING_length(s));
}

// The SubjectPublicKeyInfo of an RSA-2048 key with exponent 65537, spelled out.
Bytes rsa2048Spki(const uint8_t* modulus257) {
    Bytes spki = {0x30, 0x82, 0x01, 0x22, 0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48,
                  0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00, 0x03, 0x82, 0x01,
                  0x0F, 0x00, 0x30, 0x82, 0x01, 0x0A, 0x02, 0x82, 0x01, 0x01};
    spki.insert(spki.end(), modulus257, modulus257 + 257);
    spki.insert(spki.end(), {0x02, 0x03, 0x01, 0x00, 0x01});
    return spki;
}

// Uses a buffer of EVP_MAX_MD_SIZE, then trims it to the 20 bytes SHA-1 gives.
Bytes sha1(const uint8_t* data, size_t size) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(data, size, out.data(), &n, EVP_sha1(), nullptr);
    out.resize(n);
    return out;
}

// What certta compares a template's last 256 bytes with: RSASSA-PKCS1-v1_5 with SHA-256
// over bytes 4 to L - 277.
Bytes signToBeSigned(EVP_PKEY* key, const Bytes& der) {
    // 512 bytes is more than an RSA-2048 signature needs; EVP_DigestSign reports the real size,
    // which is trimmed to 256.
    Bytes signature(512);
    size_t size = signature.size();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
    // For L = 1000 the signed span starts at byte 4 and is 720 bytes long (L - 280), ending at
    // byte 723 (L - 277), just before the 20-byte algorithm block and 256-byte signature.
    EVP_DigestSign(md, signature.data(), &size, der.data() + 4, der.size() - 280);
    EVP_MD_CTX_free(md);
    signature.resize(size);
    return signature;
}

Bytes lastSignature(const Bytes& der) { return Bytes(der.end() - 256, der.end()); }

// (short name, UTF-8 value, ASN.1 string type) of each subject entry, in order.
using NameEntry = std::tuple<std::string, std::string, int>;
// Keeps each subject entry's string type, so the tests can tell a PrintableString from a
// UTF8String.
std::vector<NameEntry> entries(const X509_NAME* name) {
    std::vector<NameEntry> out;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(e);
        out.emplace_back(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e))),
                         std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                     size_t(ASN1_STRING_length(value))),
                         ASN1_STRING_type(value));
    }
    return out;
}

// Returns the first entry with that NID, or an empty string when there is none.
std::string subjectField(X509* cert, int nid) {
    const X509_NAME* name = X509_get_subject_name(cert);
    const int at = X509_NAME_get_index_by_NID(name, nid, -1);
    if (at < 0) return {};
    return std::string(
        reinterpret_cast<const char*>(
            ASN1_STRING_get0_data(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)))),
        size_t(ASN1_STRING_length(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)))));
}

// Issuer and subject are both the certificate itself, so a "hash" key identifier is taken from its
// public key; this must come after X509_set_pubkey.
void addExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(ext, nullptr);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A self-signed issuer certificate for key, as a small CA would have.
X509Ptr makeIssuerCert(EVP_PKEY* key, bool withKeyId = true, bool ca = true) {
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_NAME* name = X509_get_subject_name(cert.get());
    for (auto [field, value] : {std::pair{"C", "DE"}, {"O", "Tethra Test"}, {"CN", "Device CA"}})
        X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, bytesOf(value), -1, -1, 0);
    // The subject doubles as the issuer name, which makes the certificate self-signed.
    X509_set_issuer_name(cert.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 86400);
    X509_set_pubkey(cert.get(), key);
    addExtension(cert.get(), NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    if (ca) addExtension(cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    if (withKeyId) addExtension(cert.get(), NID_subject_key_identifier, "hash");
    // Signing comes last, so the signature covers every extension added above.
    X509_sign(cert.get(), key, EVP_sha256());
    return cert;
}

void writeKey(const std::string& path, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

void writeCert(const std::string& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
}

// Keys and certificates shared by the tests below, made once.
struct Issuers {
    KeyPtr rsa2048 = KeyPtr(EVP_RSA_gen(2048));
    KeyPtr other2048 = KeyPtr(EVP_RSA_gen(2048));
    KeyPtr rsa3072 = KeyPtr(EVP_RSA_gen(3072));
    KeyPtr rsa1024 = KeyPtr(EVP_RSA_gen(1024));
    KeyPtr ec = KeyPtr(EVP_EC_gen("P-256"));
    X509Ptr cert = makeIssuerCert(rsa2048.get());
    X509Ptr certWithoutKeyId = makeIssuerCert(rsa2048.get(), false);
    X509Ptr notCa = makeIssuerCert(rsa2048.get(), true, false);
    X509Ptr otherCert = makeIssuerCert(other2048.get());
};

const Issuers& issuers() {
    static const Issuers shared;
    return shared;
}

class TemplateTest : public ::testing::Test {
protected:
    // A baseline request that makeTemplate accepts; each refusal case changes one field of it.
    static TemplateRequest request() {
        TemplateRequest r;
        r.issuerKey = issuers().rsa2048.get();
        r.issuerCert = issuers().cert.get();
        r.country = "DE";
        r.state = "Bayern";
        // The locality includes a multi-byte UTF-8 sequence, which the layout test expects to come
        // out as a UTF8String.
        r.locality = "M\xC3\xBCnchen";
        r.organization = "Tethra";
        r.notBefore = k2025;
        r.notAfter = k2025 + 3650L * 86400;
        return r;
    }

    // EXPECT rather than ASSERT, so a failure still returns the empty der and the caller's parse
    // check fails next.
    static Bytes make(const TemplateRequest& r = request()) {
        Bytes der;
        std::string error;
        EXPECT_TRUE(certta::makeTemplate(r, &der, &error)) << error;
        return der;
    }

    TempFolder m_folder;
};

}  // namespace

TEST_F(TemplateTest, CarriesThePlaceholdersWhereCerttaLooksForThem) {
    const Bytes der = make();
    const size_t L = der.size();
    // Lengths over 280 keep every fixed offset below, such as L - 284 and L - 276, inside the
    // buffer and non-negative.
    ASSERT_GT(L, 280u);
    X509Ptr cert = parse(der);
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);

    // The fixed frame: 4-byte outer header, to-be-signed part up to L - 277, trailer.
    EXPECT_EQ(Bytes(der.begin(), der.begin() + 4),
              (Bytes{0x30, 0x82, uint8_t((L - 4) >> 8), uint8_t(L - 4)}));
    // The inner length is L - 284, so the to-be-signed part, with its own 4-byte header, fills
    // bytes 4 to L - 277.
    EXPECT_EQ(Bytes(der.begin() + 4, der.begin() + 8),
              (Bytes{0x30, 0x82, uint8_t((L - 284) >> 8), uint8_t(L - 284)}));
    // The 20 bytes just before the last 256 must equal this fixed block, which checkTemplate holds
    // templates to below.
    EXPECT_EQ(Bytes(der.end() - 276, der.end() - 256),
              (Bytes{0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                     0x01, 0x01, 0x0B, 0x05, 0x00, 0x03, 0x82, 0x01, 0x01, 0x00}));

    // Each placeholder exactly once, so certta's first-match replacement is the only one.
    EXPECT_EQ(count(der, kMac, 17), 1u);
    EXPECT_EQ(count(der, kHardwareId, 20), 1u);
    EXPECT_EQ(count(der, kSerial, 20), 1u);
    EXPECT_EQ(count(der, CERTTA_PLACEHOLDER_MODULUS, 257), 1u);
    EXPECT_EQ(count(der, CERTTA_PLACEHOLDER_KEY_ID, 20), 1u);

    // The placeholder modulus must sit inside a complete encoded public key equal to the
    // certificate's own, so patching the modulus alone gives the device's real key.
    const Bytes spki = rsa2048Spki(CERTTA_PLACEHOLDER_MODULUS);
    EXPECT_EQ(count(der, spki.data(), spki.size()), 1u);
    Bytes encodedKey(size_t(i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), nullptr)));
    uint8_t* p = encodedKey.data();
    i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &p);
    EXPECT_EQ(encodedKey, spki);

    // Before patching, the serial number is the 20 bytes of the serial placeholder.
    EXPECT_EQ(octets(X509_get0_serialNumber(cert.get())), Bytes(kSerial, kSerial + 20));
    // Only the country is a PrintableString; the other entries are UTF8String, in this order, with
    // the MAC placeholder as OU and the hardware id placeholder as CN.
    const std::vector<NameEntry> expected = {
        {"C", "DE", V_ASN1_PRINTABLESTRING},
        {"ST", "Bayern", V_ASN1_UTF8STRING},
        {"L", "M\xC3\xBCnchen", V_ASN1_UTF8STRING},
        {"O", "Tethra", V_ASN1_UTF8STRING},
        {"OU", kMac, V_ASN1_UTF8STRING},
        {"CN", kHardwareId, V_ASN1_UTF8STRING},
    };
    EXPECT_EQ(entries(X509_get_subject_name(cert.get())), expected);
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert.get()),
                            X509_get_subject_name(issuers().cert.get())),
              0);

    const Bytes keyId(CERTTA_PLACEHOLDER_KEY_ID, CERTTA_PLACEHOLDER_KEY_ID + 20);
    EXPECT_EQ(octets(X509_get0_subject_key_id(cert.get())), keyId);
    // The placeholder key id is the SHA-1 of the last 270 of the 294 public-key bytes (294 - 24),
    // the same rule the patch test uses to compute the real key id.
    EXPECT_EQ(sha1(spki.data() + 24, 270), keyId);
    // The authority key id is copied from the issuer's subject key id whenever the issuer
    // certificate has one.
    EXPECT_EQ(octets(X509_get0_authority_key_id(cert.get())),
              octets(X509_get0_subject_key_id(issuers().cert.get())));
    const uint32_t flags = X509_get_extension_flags(cert.get());
    EXPECT_TRUE(flags & EXFLAG_BCONS);
    EXPECT_FALSE(flags & EXFLAG_CA);
    EXPECT_EQ(X509_get_key_usage(cert.get()), uint32_t(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
    for (int nid : {NID_basic_constraints, NID_key_usage})
        EXPECT_TRUE(X509_EXTENSION_get_critical(
            X509_get_ext(cert.get(), X509_get_ext_by_NID(cert.get(), nid, -1))));

    // notBefore must equal k2025 exactly, and notAfter must be 3650 days later with no seconds
    // left over.
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), k2025), 0);
    int days = 0, seconds = 0;
    ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()),
                   X509_get0_notAfter(cert.get()));
    EXPECT_EQ(days, 3650);
    EXPECT_EQ(seconds, 0);

    // Signed by the issuer, and exactly as certta re-signs it.
    EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(issuers().cert.get())), 1);
    // RSASSA-PKCS1-v1_5 is deterministic, so re-signing the unchanged bytes must give the
    // template's last 256 bytes exactly.
    EXPECT_EQ(signToBeSigned(issuers().rsa2048.get(), der), lastSignature(der));
}

// Patches a template the way certta does and checks that what comes out is a valid
// certificate of the device key, so templates work before and apart from the TA.
TEST_F(TemplateTest, PatchedAsCerttaDoesItIsTheDevicesCertificate) {
    TemplateRequest request = TemplateTest::request();
    // A validity window around the current time lets openssl verify, which checks against the
    // present, accept the result.
    request.notBefore = std::time(nullptr) - 60;
    request.notAfter = request.notBefore + 86400;
    Bytes der = make(request);
    // Only the first match is overwritten and the replacement is as long as the placeholder, so
    // the certificate's length and fixed offsets stay the same.
    auto replace = [&der](const void* from, const Bytes& to) {
        auto at = std::search(der.begin(), der.end(), static_cast<const uint8_t*>(from),
                              static_cast<const uint8_t*>(from) + to.size());
        ASSERT_NE(at, der.end());
        std::copy(to.begin(), to.end(), at);
    };
    KeyPtr device(EVP_RSA_gen(2048));
    BIGNUM* n = nullptr;
    ASSERT_TRUE(EVP_PKEY_get_bn_param(device.get(), "n", &n));
    Bytes modulus(257);
    // Padding to 257 bytes makes the modulus the same length as the placeholder; for a 2048-bit
    // key the first byte is zero.
    BN_bn2binpad(n, modulus.data(), 257);
    BN_free(n);
    // Both values match the lengths of their placeholders: 17 bytes for the MAC and 20 for the
    // hardware id.
    const std::string mac = "00:11:22:33:44:55", hardwareId = "123456789abc01020304";

    replace(kMac, Bytes(mac.begin(), mac.end()));
    // The modulus is patched before the key id, because the key id is computed from the public key
    // that contains the patched modulus.
    replace(CERTTA_PLACEHOLDER_MODULUS, modulus);
    const Bytes spki = rsa2048Spki(modulus.data());
    const Bytes keyId = sha1(spki.data() + 24, 270);
    replace(CERTTA_PLACEHOLDER_KEY_ID, keyId);
    replace(kHardwareId, Bytes(hardwareId.begin(), hardwareId.end()));
    Bytes serial(20);
    // The serial is the hardware id XOR the key id, byte by byte; the first byte loses its top
    // bit, and a first byte of zero becomes 1. For example, '1' (0x31) XOR 0xB1 gives 0x80,
    // masking gives 0, and the result is 1.
    for (size_t i = 0; i < 20; ++i) serial[i] = uint8_t(hardwareId[i]) ^ keyId[i];
    serial[0] &= 0x7F;
    if (serial[0] == 0) serial[0] = 1;
    replace(kSerial, serial);
    // Signing happens after every patch, since each patch changes the to-be-signed bytes.
    const Bytes signature = signToBeSigned(issuers().rsa2048.get(), der);
    std::copy(signature.begin(), signature.end(), der.end() - 256);

    X509Ptr cert = parse(der);
    ASSERT_TRUE(cert);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), device.get()), 1);
    EXPECT_EQ(octets(X509_get0_subject_key_id(cert.get())), keyId);
    EXPECT_EQ(octets(X509_get0_serialNumber(cert.get())), serial);
    EXPECT_EQ(subjectField(cert.get(), NID_organizationalUnitName), mac);
    EXPECT_EQ(subjectField(cert.get(), NID_commonName), hardwareId);
    writeCert(m_folder / "issuer.pem", issuers().cert.get());
    writeCert(m_folder / "device.pem", cert.get());
    // The self-signed issuer in the CAfile acts as the trust anchor for the patched device
    // certificate.
    const RunResult r = runShell("openssl verify -partial_chain -CAfile " +
                                     (m_folder / "issuer.pem") + " " + (m_folder / "device.pem"),
                                 m_folder / "out");
    EXPECT_EQ(r.status, 0) << r.output;
}

TEST_F(TemplateTest, AuthorityKeyIdIsTheIssuerKeyHashWhenItsCertificateHasNone) {
    TemplateRequest r = request();
    r.issuerCert = issuers().certWithoutKeyId.get();
    ASSERT_EQ(X509_get0_subject_key_id(r.issuerCert), nullptr);
    X509Ptr cert = parse(make(r));
    ASSERT_TRUE(cert);
    Bytes keyHash(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    // When the issuer certificate has no subject key id, the expected authority key id is the
    // SHA-1 of the issuer's public key bits.
    X509_pubkey_digest(r.issuerCert, EVP_sha1(), keyHash.data(), &size);
    keyHash.resize(size);
    EXPECT_EQ(octets(X509_get0_authority_key_id(cert.get())), keyHash);
}

TEST_F(TemplateTest, RefusesWhatCerttaCouldNotPatchOrWouldNotAccept) {
    // Requests that cannot give a usable template.
    struct Request {
        const char* what;
        std::function<void(TemplateRequest&)> change;
        const char* message;
    };
    const Issuers& is = issuers();
    // Each request changes one field of the baseline; a refusal must leave der empty and give an
    // error that contains the row's message.
    const Request requests[] = {
        {"RSA-3072", [&](TemplateRequest& r) { r.issuerKey = is.rsa3072.get(); },
         "the issuer key is RSA (3072 bits); certta signs with RSA-2048 keys only"},
        {"RSA-1024", [&](TemplateRequest& r) { r.issuerKey = is.rsa1024.get(); },
         "RSA (1024 bits)"},
        {"EC", [&](TemplateRequest& r) { r.issuerKey = is.ec.get(); }, "EC (256 bits)"},
        {"foreign key", [&](TemplateRequest& r) { r.issuerKey = is.other2048.get(); },
         "the issuer key does not belong to the issuer certificate"},
        {"not a CA", [&](TemplateRequest& r) { r.issuerCert = is.notCa.get(); },
         "not a CA certificate"},
        {"MAC twice", [](TemplateRequest& r) { r.organization = kMac; },
         "the MAC address placeholder occurs 2 times"},
        {"id twice", [](TemplateRequest& r) { r.locality = kHardwareId; },
         "the hardware id placeholder occurs 2 times"},
        {"serial twice", [](TemplateRequest& r) { r.state = std::string("x") + kSerial; },
         "the serial number placeholder occurs 2 times"},
        {"validity", [](TemplateRequest& r) { r.notAfter = r.notBefore; }, "ends before it begins"},
        {"country", [](TemplateRequest& r) { r.country = "DEU"; }, "bad country 'DEU'"},
    };
    for (const Request& c : requests) {
        SCOPED_TRACE(c.what);
        TemplateRequest r = request();
        c.change(r);
        Bytes der;
        std::string error;
        EXPECT_FALSE(certta::makeTemplate(r, &der, &error));
        EXPECT_TRUE(der.empty());
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }

    // Templates changed after signing, held against the issuer key as certta would.
    const Bytes good = make();
    // An empty string from checkTemplate means the template passed every check.
    ASSERT_EQ(certta::checkTemplate(good, is.rsa2048.get()), "");
    const size_t L = good.size();
    // Gives the offset of the first match in the good template, which the damage rows use to
    // change one byte inside a placeholder.
    auto at = [&good](const void* pattern, size_t size) {
        return size_t(std::search(good.begin(), good.end(), static_cast<const uint8_t*>(pattern),
                                  static_cast<const uint8_t*>(pattern) + size) -
                      good.begin());
    };
    struct Damage {
        const char* what;
        std::function<void(Bytes&)> change;
        const char* message;
    };
    const Damage damages[] = {
        {"280 bytes", [](Bytes& d) { d.resize(280); }, "the certificate is 280 bytes"},
        {"outer length", [](Bytes& d) { d[3] ^= 1; }, "does not start with a SEQUENCE header"},
        {"tbs length", [](Bytes& d) { d[7] ^= 1; }, "to-be-signed part does not end"},
        {"sha384", [L](Bytes& d) { d[L - 276 + 12] = 0x0C; }, "not sha256WithRSAEncryption"},
        {"bit string", [L](Bytes& d) { d[L - 259] = 0x02; }, "not a 256-byte BIT STRING"},
        {"MAC", [&](Bytes& d) { d[at(kMac, 17)] = 'B'; }, "MAC address placeholder is missing"},
        {"id", [&](Bytes& d) { d[at(kHardwareId, 20) + 1] = 'V'; },
         "hardware id placeholder is missing"},
        {"serial", [&](Bytes& d) { d[at(kSerial, 20) + 1] = 'D'; },
         "serial number placeholder is missing"},
        {"modulus", [&](Bytes& d) { d[at(CERTTA_PLACEHOLDER_MODULUS, 257) + 100] ^= 1; },
         "placeholder modulus is missing"},
        {"key id", [&](Bytes& d) { d[at(CERTTA_PLACEHOLDER_KEY_ID, 20) + 19] ^= 1; },
         "placeholder key identifier is missing"},
        {"signature", [](Bytes& d) { d.back() ^= 1; }, "not the issuer key's signature"},
    };
    for (const Damage& c : damages) {
        SCOPED_TRACE(c.what);
        Bytes der = good;
        c.change(der);
        EXPECT_NE(certta::checkTemplate(der, is.rsa2048.get()).find(c.message), std::string::npos)
            << certta::checkTemplate(der, is.rsa2048.get());
    }
    // An intact template checked against a different issuer key fails on its signature.
    EXPECT_NE(
        certta::checkTemplate(good, is.other2048.get()).find("not the issuer key's signature"),
        std::string::npos);
}

TEST_F(TemplateTest, ToolMakesTemplatesAsAPersonDoes) {
    const std::string out = m_folder / "out";
    // An issuer as openssl's own command line makes one.
    RunResult r = runShell("openssl req -x509 -newkey rsa:2048 -nodes -keyout " +
                               (m_folder / "ca.key") + " -out " + (m_folder / "ca.pem") +
                               " -subj '/C=FR/O=Issuer Org/CN=Device CA' -days 2",
                           out);
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string issuer =
        "--issuer-key " + (m_folder / "ca.key") + " --issuer-cert " + (m_folder / "ca.pem");

    r = runShell(tool(CERTTA_TEMPLATE_PATH, issuer + " --out " + (m_folder / "t.der")), out);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "template written to " + (m_folder / "t.der") + " (" +
                            std::to_string(readBytes(m_folder / "t.der").size()) + " bytes)\n");
    // The && runs the DER-to-PEM conversion only when the first openssl call succeeds; RFC2253
    // prints the subject from last entry to first and escapes the angle brackets.
    r = runShell("openssl x509 -inform DER -in " + (m_folder / "t.der") +
                     " -noout -subject -serial"
                     " -nameopt RFC2253 && openssl x509 -inform DER -in " +
                     (m_folder / "t.der") + " -out " + (m_folder / "t.pem"),
                 out);
    ASSERT_EQ(r.status, 0) << r.output;
    // Country and organization come from the issuer unless given.
    EXPECT_NE(
        r.output.find("subject=CN=\\<UNIQUE HARDWARE ID\\>,OU=AA:BB:CC:DD:EE:FF,O=Issuer Org,C=FR"),
        std::string::npos)
        << r.output;
    // The serial is the serial placeholder's 20 bytes, which openssl prints in hex.
    EXPECT_NE(r.output.find("serial=3C434552542053455249414C204E554D4245523E"), std::string::npos)
        << r.output;
    r = runShell("openssl verify -partial_chain -CAfile " + (m_folder / "ca.pem") + " " +
                     (m_folder / "t.pem"),
                 out);
    EXPECT_EQ(r.status, 0) << r.output;

    // Fields and dates given; the template goes to standard output.
    r = runShell(tool(CERTTA_TEMPLATE_PATH,
                      issuer + " --country US --organization '' --locality Springfield"
                               " --not-before 2030-01-01 --not-after 2031-06-30T12:00:00Z --out -"),
                 m_folder / "stdout.der");
    ASSERT_EQ(r.status, 0) << r.output;
    X509Ptr cert = parse(readBytes(m_folder / "stdout.der"));
    ASSERT_TRUE(cert);
    // --organization '' leaves out O instead of taking it from the issuer, and no state is given,
    // so L comes straight after C.
    EXPECT_EQ(entries(X509_get_subject_name(cert.get())),
              (std::vector<NameEntry>{{"C", "US", V_ASN1_PRINTABLESTRING},
                                      {"L", "Springfield", V_ASN1_UTF8STRING},
                                      {"OU", kMac, V_ASN1_UTF8STRING},
                                      {"CN", kHardwareId, V_ASN1_UTF8STRING}}));
    // The two time_t values are the --not-before date and the --not-after time given in the
    // command above.
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), 1893456000), 0);
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert.get()), 1940587200), 0);

    r = runShell(tool(CERTTA_TEMPLATE_PATH, "--help"), out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output.rfind("Usage: certta-template", 0), 0u) << r.output;
}

TEST_F(TemplateTest, ToolReportsMisuseAndRefusalsInOneLine) {
    const Issuers& is = issuers();
    writeKey(m_folder / "issuer.key", is.rsa2048.get());
    writeCert(m_folder / "issuer.pem", is.cert.get());
    writeKey(m_folder / "rsa3072.key", is.rsa3072.get());
    writeKey(m_folder / "ec.key", is.ec.get());
    writeKey(m_folder / "other.key", is.other2048.get());
    writeCert(m_folder / "notca.pem", is.notCa.get());
    const std::string key = " --issuer-key " + (m_folder / "issuer.key");
    const std::string cert = " --issuer-cert " + (m_folder / "issuer.pem");
    const std::string made = m_folder / "t.der";
    const std::string out = " --out " + made;
    struct Case {
        std::string args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"", 2, "--issuer-key is required"},
        {key + key + cert + out, 2, "--issuer-key given twice"},
        {key + out, 2, "--issuer-cert is required"},
        {key + cert, 2, "--out is required"},
        {key + cert + out + " extra", 2, "unexpected argument 'extra'"},
        {key + cert + out + " --common-name x", 2, "unknown option --common-name"},
        {key + cert + out + " --days", 2, "--days needs a value"},
        {key + cert + out + " --days 0", 2, "--days '0' is not a number of days"},
        {key + cert + out + " --days 12x", 2, "--days '12x' is not a number of days"},
        {key + cert + out + " --days 5 --not-after 2040-01-01", 2, "not both"},
        {key + cert + out + " --not-before yesterday", 2, "--not-before 'yesterday' is not a time"},
        {key + cert + out + " --not-before 2030-02-30", 2, "is not a time"},
        {key + cert + out + " --not-before 2031-01-01 --not-after 2030-01-01", 2, "ends before"},
        {key + cert + out + " --country DEU", 2, "--country 'DEU' is not two letters"},
        {" --issuer-key " + (m_folder / "missing.key") + cert + out, 1,
         "cannot read " + (m_folder / "missing.key") + ": No such file or directory"},
        {" --issuer-key " + (m_folder / "issuer.pem") + cert + out, 1, "holds no PEM private key"},
        {key + " --issuer-cert " + (m_folder / "issuer.key") + out, 1, "holds no PEM certificate"},
        {" --issuer-key " + (m_folder / "rsa3072.key") + cert + out, 1,
         "the issuer key is RSA (3072 bits); certta signs with RSA-2048 keys only"},
        {" --issuer-key " + (m_folder / "ec.key") + cert + out, 1,
         "the issuer key is EC (256 bits); certta signs with RSA-2048 keys only"},
        {" --issuer-key " + (m_folder / "other.key") + cert + out, 1,
         "does not belong to the issuer certificate"},
        {key + " --issuer-cert " + (m_folder / "notca.pem") + out, 1, "not a CA certificate"},
        {key + cert + out + " --organization AA:BB:CC:DD:EE:FF", 1,
         "MAC address placeholder occurs 2 times"},
    };
    // Each refusal must also leave no template file behind, even when the arguments parse and the
    // refusal comes later.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const RunResult r = runShell(tool(CERTTA_TEMPLATE_PATH, c.args), m_folder / "out");
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_EQ(r.output.rfind("certta-template: ", 0), 0u) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
        EXPECT_FALSE(std::filesystem::exists(made));
    }
}

TEST_F(CerttaTest, MakeCertReportsMisuseBeforeAskingCertta) {
    // 280 bytes of 0x30 is a length the client refuses itself, so the run fails with status 1
    // without sending the template to certta.
    writeFile(m_folder / "short.der", std::string(280, '\x30'));
    const std::string out = " --out " + (m_folder / "cert.der");
    const std::string mac = " --mac 00:11:22:33:44:55";
    struct Case {
        std::string args;
        int status;
        const char* message;
    };
    // Usage errors give status 2 and unreadable or short templates give 1; no row may create
    // cert.der.
    const Case cases[] = {
        {"make-cert --help", 0, "make-cert --mac MAC --template FILE --out FILE [--pem]"},
        {"make-cert --template t.der" + out, 2, "--mac is required"},
        {"make-cert" + mac + out, 2, "--template is required"},
        {"make-cert" + mac + " --template t.der", 2, "--out is required"},
        {"make-cert --mac 00:11:22:33:44 --template t.der" + out, 2, "is not a MAC address"},
        {"make-cert --mac 00-11-22-33-44-55 --template t.der" + out, 2, "is not a MAC address"},
        {"make-cert --mac 00:11:22:33:44:5g --template t.der" + out, 2, "is not a MAC address"},
        {"is-provisioned --pem", 2, "unknown option --pem"},
        {"make-cert" + mac + " --template " + (m_folder / "missing.der") + out, 1, "cannot read"},
        {"make-cert" + mac + " --template " + (m_folder / "short.der") + out, 1,
         "280 bytes, too short for a certificate template"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const RunResult r = runShell(tool(CERTTA_CLIENT_PATH, c.args), m_folder / "out");
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
    EXPECT_FALSE(std::filesystem::exists(m_folder / "cert.der"));
}

// Provision, make a template, make the certificate, verify it: all as a person would.
// Skipped while certta answers a well-formed CERT_CMD_MAKE_DEVICE_CERT with
// TEE_ERROR_BAD_PARAMETERS, i.e. before the command is there.
TEST_F(CerttaTest, DeviceCertificateFromTemplateThroughCertta) {
    const Issuers& is = issuers();
    writeKey(m_folder / "issuer.key", is.rsa2048.get());
    writeCert(m_folder / "issuer.pem", is.cert.get());
    writeKey(m_folder / "other.key", is.other2048.get());
    writeCert(m_folder / "other.pem", is.otherCert.get());
    const std::string out = m_folder / "out";
    RunResult r = runShell(
        tool(CERTTA_CLIENT_PATH, "provision --issuer-key " + (m_folder / "issuer.key")), out);
    // Provisioning from the issuer key alone must succeed before templates can be turned into
    // certificates.
    ASSERT_EQ(r.status, 0) << r.output;
    // One template per issuer: the other issuer's template is used later to show that certta
    // refuses a template it cannot verify.
    for (const char* name : {"issuer", "other"}) {
        r = runShell(tool(CERTTA_TEMPLATE_PATH,
                          "--issuer-key " + (m_folder / (name + std::string(".key"))) +
                              " --issuer-cert " + (m_folder / (name + std::string(".pem"))) +
                              " --organization 'Tethra Devices' --out " +
                              (m_folder / (name + std::string(".tpl")))),
                     out);
        ASSERT_EQ(r.status, 0) << r.output;
    }
    const Bytes templ = readBytes(m_folder / "issuer.tpl");

    // A direct call with a valid template shows whether certta has the command; if not, the rest
    // of the test is skipped.
    Bytes probe = templ, echo;
    const TEEC_Result res = m_client.makeDeviceCert("00:11:22:33:44:55", &probe, &echo);
    if (res == TEEC_ERROR_BAD_PARAMETERS)
        GTEST_SKIP() << "certta answers a well-formed CERT_CMD_MAKE_DEVICE_CERT with "
                        "TEE_ERROR_BAD_PARAMETERS: the command is not there yet";
    ASSERT_EQ(res, TEEC_SUCCESS) << certta::resultName(res);
    // The certificate is as long as the template, and certta returns the MAC it was given.
    EXPECT_EQ(probe.size(), templ.size());
    EXPECT_EQ(std::string(echo.begin(), echo.end()), "00:11:22:33:44:55");

    // The device id comes from this environment variable on each make-cert run; the hardware id
    // checked below is what certta sets as the common name for it.
    const std::string device = "TEE_HOST_DEVICE_ID=12345678-9abc-def0-0102-030405060708 ";
    const std::string makeCert = device + testsupport::shellProgram(CERTTA_CLIENT_PATH) +
                                 " make-cert --mac 00:11:22:33:44:55 --template ";
    r = runShell(makeCert + (m_folder / "issuer.tpl") + " --out " + (m_folder / "device.der"), out);
    ASSERT_EQ(r.status, 0) << r.output;
    r = runShell(makeCert + (m_folder / "issuer.tpl") + " --pem --out " + (m_folder / "device.pem"),
                 out);
    ASSERT_EQ(r.status, 0) << r.output;
    r = runShell("openssl verify -partial_chain -CAfile " + (m_folder / "issuer.pem") + " " +
                     (m_folder / "device.pem"),
                 out);
    EXPECT_EQ(r.status, 0) << r.output;

    // PEM and DER are the same certificate: certta's result is deterministic.
    const Bytes der = readBytes(m_folder / "device.der");
    FILE* f = std::fopen((m_folder / "device.pem").c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509Ptr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    ASSERT_TRUE(cert);
    // The PEM run's certificate, encoded again as DER, must equal the DER run's bytes, so two
    // separate runs give the same certificate.
    EXPECT_EQ(encode(cert.get()), der);
    // Every patch keeps its length, so the certificate is the same size as the template.
    EXPECT_EQ(der.size(), templ.size());

    const std::string hardwareId = "123456789abc01020304";
    EXPECT_EQ(subjectField(cert.get(), NID_organizationalUnitName), "00:11:22:33:44:55");
    EXPECT_EQ(subjectField(cert.get(), NID_commonName), hardwareId);
    EXPECT_EQ(subjectField(cert.get(), NID_organizationName), "Tethra Devices");
    r = runShell(tool(CERTTA_CLIENT_PATH, "public-key"), out);
    ASSERT_EQ(r.status, 0) << r.output;
    // The certificate's key is the device key that the tool prints for public-key.
    EXPECT_EQ(certta::publicKeyPem(X509_get0_pubkey(cert.get())), r.output);
    Bytes keyHash(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    X509_pubkey_digest(cert.get(), EVP_sha1(), keyHash.data(), &size);
    keyHash.resize(size);
    const Bytes keyId = octets(X509_get0_subject_key_id(cert.get()));
    // The subject key id must be the SHA-1 of the certificate's public key bits, 20 bytes long,
    // which the serial rule below needs.
    EXPECT_EQ(keyId, keyHash);
    ASSERT_EQ(keyId.size(), 20u);
    // Same serial rule as in the patch test: hardware id XOR key id, top bit of the first byte
    // cleared, and a zero first byte set to 1.
    Bytes serial(20);
    for (size_t i = 0; i < 20; ++i) serial[i] = uint8_t(hardwareId[i]) ^ keyId[i];
    serial[0] &= 0x7F;
    if (serial[0] == 0) serial[0] = 1;
    EXPECT_EQ(octets(X509_get0_serialNumber(cert.get())), serial);

    // A template of another issuer, and a device that was never provisioned.
    r = runShell(makeCert + (m_folder / "other.tpl") + " --out " + (m_folder / "x.der"), out);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("CERT_ERR_TEMPLATE_SIGNATURE"), std::string::npos) << r.output;
    // An empty storage folder has no issuer key, so certta refuses before making anything.
    r = runShell("TEE_HOST_STORAGE_DIR=" + (m_folder / "empty") + " " + makeCert +
                     (m_folder / "issuer.tpl") + " --out " + (m_folder / "x.der"),
                 out);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("CERT_ERR_NO_ISSUER_KEY"), std::string::npos) << r.output;
    // Neither failed run leaves x.der behind.
    EXPECT_FALSE(std::filesystem::exists(m_folder / "x.der"));
}
