// certta's device certificate through the Client API: a template made by the template
// maker becomes a certificate that the openssl command accepts against the issuer, with
// the device's key, MAC, hardware id and serial number, all read back with OpenSSL
// rather than with certta's own code; and every way a template can be refused.
#include <certta_placeholders.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <fstream>

#include "CertTemplate.h"
#include "CerttaFixture.h"
#include "TestCertificates.h"
#include "TestSupport.h"

namespace certta_test {
namespace {

const char kDeviceId[] = "12345678-9abc-def0-0102-030405060708";
const char kHardwareId[] = "123456789abc01020304";
const char kMac[] = "00:11:22:33:44:55";

using testsupport::CertPtr;
using testsupport::issuerCertificate;

// The 270-byte DER RSAPublicKey of a key, as certta hashes it for the key identifier.
Bytes rsaPublicKeyDer(const Bytes& modulus257, const Bytes& exponent3) {
    static const uint8_t head[] = {0x30, 0x82, 0x01, 0x0A, 0x02, 0x82, 0x01, 0x01};
    static const uint8_t exponentHead[] = {0x02, 0x03};
    Bytes der;
    der.reserve(270);
    der.insert(der.end(), head, head + sizeof head);
    der.insert(der.end(), modulus257.begin(), modulus257.end());
    der.insert(der.end(), exponentHead, exponentHead + sizeof exponentHead);
    der.insert(der.end(), exponent3.begin(), exponent3.end());
    return der;
}

Bytes bigEndian(EVP_PKEY* key, const char* param, size_t size) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, param, &bn);
    Bytes out(size);
    BN_bn2binpad(bn, out.data(), int(size));
    BN_free(bn);
    return out;
}

// Hardware id XOR key identifier, positive, first byte never zero.
Bytes expectedSerial(const Bytes& keyId) {
    Bytes serial(20);
    for (size_t i = 0; i < 20; ++i) serial[i] = uint8_t(kHardwareId[i]) ^ keyId[i];
    serial[0] &= 0x7F;
    if (serial[0] == 0) serial[0] = 1;
    return serial;
}

long find(const Bytes& haystack, const void* needle, size_t length) {
    auto it = std::search(haystack.begin(), haystack.end(), static_cast<const uint8_t*>(needle),
                          static_cast<const uint8_t*>(needle) + length);
    return it == haystack.end() ? -1 : long(it - haystack.begin());
}

class DeviceCertTest : public CerttaTest {
protected:
    void SetUp() override {
        setenv("TEE_HOST_DEVICE_ID", kDeviceId, 1);
        CerttaTest::SetUp();
        if (!s_issuerCert) s_issuerCert = issuerCertificate(s_issuer.get());
    }
    void TearDown() override {
        CerttaTest::TearDown();
        unsetenv("TEE_HOST_DEVICE_ID");
    }

    static Bytes makeTemplateFor(EVP_PKEY* issuer) {
        certta::TemplateRequest request;
        request.issuerKey = issuer;
        request.issuerCert = s_issuerCert.get();
        request.organization = "Tethra test devices";
        request.notBefore = time(nullptr) - 3600;
        request.notAfter = time(nullptr) + 3650L * 24 * 3600;
        Bytes der;
        std::string error;
        EXPECT_TRUE(certta::makeTemplate(request, &der, &error)) << error;
        return der;
    }

    // Signs bytes 4..L-277 with SHA-256 into the last 256 bytes, as the issuer would.
    static void signAsIssuer(Bytes& cert, EVP_PKEY* issuer) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t length = 256;
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, issuer);
        EVP_DigestSign(ctx, cert.data() + cert.size() - 256, &length, cert.data() + 4,
                       cert.size() - 280);
        EVP_MD_CTX_free(ctx);
    }

    TEEC_Result makeCert(Bytes* cert, Bytes* echo = nullptr, size_t echoCapacity = 200) {
        return m_client.makeDeviceCert(kMac, cert, echo, echoCapacity);
    }

    static CertPtr parsedCertificate(const Bytes& der) {
        const unsigned char* p = der.data();
        return CertPtr(d2i_X509(nullptr, &p, long(der.size())));
    }

    static inline CertPtr s_issuerCert;
};

TEST_F(DeviceCertTest, TemplateBecomesACertificateOpensslAccepts) {
    provision();
    const Bytes templ = makeTemplateFor(s_issuer.get());
    ASSERT_FALSE(templ.empty());
    Bytes cert = templ;
    Bytes echo;
    ASSERT_EQ(makeCert(&cert, &echo, 300), TEEC_SUCCESS)
        << certta::resultName(m_client.lastOrigin());
    EXPECT_EQ(cert.size(), templ.size());
    EXPECT_EQ(std::string(echo.begin(), echo.end()), kMac);

    // openssl verify against the issuer certificate.
    const unsigned char* p = cert.data();
    CertPtr parsed(d2i_X509(nullptr, &p, long(cert.size())));
    ASSERT_TRUE(parsed);
    const std::string issuerPem = m_folder / "issuer.pem", devicePem = m_folder / "device.pem";
    FILE* f = fopen(issuerPem.c_str(), "w");
    PEM_write_X509(f, s_issuerCert.get());
    fclose(f);
    f = fopen(devicePem.c_str(), "w");
    PEM_write_X509(f, parsed.get());
    fclose(f);
    const testsupport::RunResult verify =
        testsupport::run({"/usr/bin/openssl", "verify", "-CAfile", issuerPem, devicePem});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    EXPECT_EQ(verify.out, devicePem + ": OK\n");

    // The device's public key, MAC and hardware id, as OpenSSL reads them.
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(parsed.get()), s_device.get()), 1);
    char subject[512];
    X509_NAME_oneline(X509_get_subject_name(parsed.get()), subject, sizeof subject);
    EXPECT_NE(std::string(subject).find(std::string("OU=") + kMac), std::string::npos) << subject;
    EXPECT_NE(std::string(subject).find(std::string("CN=") + kHardwareId), std::string::npos)
        << subject;

    // Serial number and subject key identifier from the device key, computed here.
    Bytes modulus(1, 0);
    const Bytes n = bigEndian(s_device.get(), OSSL_PKEY_PARAM_RSA_N, 256);
    modulus.insert(modulus.end(), n.begin(), n.end());
    const Bytes publicDer =
        rsaPublicKeyDer(modulus, bigEndian(s_device.get(), OSSL_PKEY_PARAM_RSA_E, 3));
    Bytes keyId(20);
    SHA1(publicDer.data(), publicDer.size(), keyId.data());
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(parsed.get());
    ASSERT_TRUE(ski);
    EXPECT_EQ(Bytes(ski->data, ski->data + ski->length), keyId);
    BIGNUM* serialBn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(parsed.get()), nullptr);
    Bytes serial(20);
    BN_bn2binpad(serialBn, serial.data(), 20);
    BN_free(serialBn);
    EXPECT_EQ(serial, expectedSerial(keyId));
}

// An RSA-2048 key (exponent 65537) whose key identifier starts with 0x31, so that the
// first serial byte, '1' of the hardware id XOR 0x31, is 0. A throwaway test key, drawn
// until one had such an identifier.
const char kKeyIdStarting31[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvAIBADANBgkqhkiG9w0BAQEFAASCBKYwggSiAgEAAoIBAQCKagEOSncDfora\n"
    "zyem6n0titDluvEdvxpQKeniz0wgqbDRr06BkKaAQ64Kj/RQ5Q0R26n8PjguswgZ\n"
    "krOVOrvP/jbfsuJ9d0Vv5CthjxxQ9MngUm8IwlRcILY/bPZBZg4VszxPq1dJaLMk\n"
    "SB0YwgWQW/q0rUf5CJQEhO/H+T9xcP/cpz+rHHGByB8KvGwyQXy+8S9fJ9twdsI2\n"
    "Tcmb1CBjAk/y4XpaK4iIV3sxfJMsO1KiEwMYnX5dFYepgTZNJIR2C7rLgpLO3+ZC\n"
    "4qLYmOR10IX/+MJZaXbx15GbQZWtsYFwMwpg/sDbqNB6nVwVpV31vAdLre9bvVxo\n"
    "9rTed3k5AgMBAAECggEAHx6HHz3ptRzpvhkuCo6U1zzrC4N0u2HgWh6aSZaewIc2\n"
    "TGZ0KZgqfxL4WcKUxO1Ce33eIWqhugoha5J6krYSTMiUcMXouxmqQGZVxIjm7mKi\n"
    "0q7l7Nu4GMB4CRmH4hs+Vm2mRSk6JjSGdkVKWWsh0huD6cQ9tsVRdhSnTlgBBhFz\n"
    "pHlrhEhWAbGrDxb9lwRO3EYh8GDt1VAGx+5TXCczcpFbeYtbetOzDjznVQLzOtaH\n"
    "2tey50nkYbzKN/cYwAanTg1WzCGoA+2KXEEhBix8uEdlr/cMPKRBM+WKELgsge4I\n"
    "ZQnH6wzjjKcD2UFkTn0d7kJa+aAWJVqp8GI/+zhY0wKBgQC/y1JcXp06uq+SpjKg\n"
    "7IDxDKcGPeSOoXcqsTxoOtgXOC2ftI+9Y2rrFbVo56tWfvY6Cdb9wYgWHtQdS9g+\n"
    "8R0NzQPuPhyJDvSxgbfmbEE1MGpMKzxKYNWrmbYFaGTBJfyky7h/h+3ZOE6yitXz\n"
    "uzh0zGzN2D7Rmpg6TBpXaRjTjwKBgQC4wAcqI3hoLkLDZ1NxxyO2BL9qVcdXFwRQ\n"
    "5zRDQJtNomLROKq6czoHJQ7b1Ja5qWiHAoUnOo8Keyqc1Vza2KfojZ7EF3Rna9Fq\n"
    "8r6POkmLPbfH62WRcDLiP99aRzQhrasb/NCQECd9UyAl3zeXeV7FBDpc1XMQa7po\n"
    "Pinxc8zitwKBgFvfKD+o7sXwISQtSnk9cPKGrgdWZIJSJAQmTBpdfZ95wJkM5AHD\n"
    "erbLek+bEb7oKEha6Eo7h1WZROAXsalM1C8FMsnPpNmeeWYCDjZpSr8Qxwpfd4zl\n"
    "X9TIV6G1hPXknWXPVDx6v1tbFo9948jRuNRyC/h6inTbCep7A+81H7hPAoGAB+M6\n"
    "6xOkml4PP6RzrZHg9m5xdaq/3fn/lyyn0I87ki7ypRgUQe2VdqSgY8ZJwRd4fPsg\n"
    "kDIx1TK4+QUq97T0Rjt1oc2WjKvPvw8qD5dfeHBkHkbwiSsPIRW1BXewxBdUDNfY\n"
    "V6444WLhJnzHNNJbt3GcxEXgqbzPso+k3sgg4TUCgYArRJD/RZv8lFPsJfLKMpit\n"
    "UblJEMW4bKiILKLliLNH7FDDWGJs6fQx66ha2TTRgboVdvw4qoMLRgki/R3o/U5T\n"
    "+mdqLwoMEci+10rVxc3CNBQE/Fnex1yR9oe4V6A/GG+ALP9lpLRsaIWKGKt/Bp/s\n"
    "FnFS+YR2rqcK8y3r5Yh4pw==\n"
    "-----END PRIVATE KEY-----\n";

// The serial number is the hardware id XOR the key identifier, and never starts with 0.
TEST_F(DeviceCertTest, TheSerialNumberNeverStartsWithZero) {
    BIO* bio = BIO_new_mem_buf(kKeyIdStarting31, -1);
    KeyPtr device(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    ASSERT_TRUE(device);
    Bytes modulus(1, 0), keyId(20);
    const Bytes n = bigEndian(device.get(), OSSL_PKEY_PARAM_RSA_N, 256);
    modulus.insert(modulus.end(), n.begin(), n.end());
    const Bytes der = rsaPublicKeyDer(modulus, bigEndian(device.get(), OSSL_PKEY_PARAM_RSA_E, 3));
    SHA1(der.data(), der.size(), keyId.data());
    ASSERT_EQ(keyId[0] & 0x7F, 0x31);
    ASSERT_EQ(provisionWith(blobOf(s_issuer.get()), blobOf(device.get())), TEEC_SUCCESS);

    const Bytes templ = makeTemplateFor(s_issuer.get());
    const long modulusAt = find(templ, CERTTA_PLACEHOLDER_MODULUS, 257);
    const long serialAt = find(templ, "<CERT SERIAL NUMBER>", 20);
    ASSERT_GE(modulusAt, 0);
    ASSERT_GE(serialAt, 0);
    Bytes cert = templ;
    ASSERT_EQ(makeCert(&cert), TEEC_SUCCESS);
    EXPECT_EQ(Bytes(cert.begin() + modulusAt, cert.begin() + modulusAt + 257), modulus);
    const Bytes serial(cert.begin() + serialAt, cert.begin() + serialAt + 20);
    EXPECT_EQ(serial[0], 0x01);
    EXPECT_EQ(serial, expectedSerial(keyId));
}

// The template's public key is RSA-2048 with exponent 65537: a device key of another size
// or exponent would give a certificate whose key is not the device's (a wrong exponent, or
// a modulus padded with zero bytes, which is not DER). Provisioning refuses such a key, so
// no certificate can be made for it. (make-cert still refuses one with
// CERT_ERR_DEVICE_KEY_MISFIT, for a key an older build stored.)
TEST_F(DeviceCertTest, DeviceKeysThatDoNotFitTheTemplateAreRefused) {
    const struct {
        int bits;
        unsigned exponent;
    } cases[] = {{2048, 3}, {2048, 17}, {1024, 65537}, {2047, 65537}, {1536, 3}};
    provision();
    const Bytes templ = makeTemplateFor(s_issuer.get());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, exponent " + std::to_string(c.exponent));
        KeyPtr device = rsaKey(c.bits, c.exponent);
        ASSERT_TRUE(device);
        EXPECT_EQ(provisionWith(blobOf(s_issuer.get()), blobOf(device.get())),
                  CERT_ERR_BAD_DEVICE_KEY_BLOB);
        Bytes cert = templ;
        ASSERT_EQ(makeCert(&cert), TEEC_SUCCESS) << "the stored device key changed";
        EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(parsedCertificate(cert).get()), s_device.get()), 1);
    }
}

// make-cert as a person runs it: a missing device id is named, with what to do.
TEST_F(DeviceCertTest, ToolSaysWhyACertificateCannotBeMade) {
    const std::string templatePath = m_folder / "template.der";
    const Bytes templ = makeTemplateFor(s_issuer.get());
    std::ofstream(templatePath, std::ios::binary)
        .write(reinterpret_cast<const char*>(templ.data()), std::streamsize(templ.size()));
    const std::string makeCert = testsupport::shellProgram(CERTTA_CLIENT_PATH) +
                                 " make-cert --mac 00:11:22:33:44:55 --template " + templatePath +
                                 " --out " + (m_folder / "device.der");
    const std::string out = m_folder / "out";

    provision();
    RunResult r{};
    // (The TA's own trace line comes first on the host, as OP-TEE's goes to its console.)
    for (const char* id : {"", "not-a-uuid"}) {
        SCOPED_TRACE(std::string("TEE_HOST_DEVICE_ID='") + id + "'");
        r = runShell(std::string("TEE_HOST_DEVICE_ID='") + id + "' " + makeCert +
                         " 2>&1 | grep certta-client",
                     out);
        EXPECT_EQ(
            r.output.rfind("certta-client: making the certificate failed: CERT_ERR_NO_DEVICE_ID "
                           "(the TEE gives no device id: the host TEE takes it from "
                           "TEE_HOST_DEVICE_ID, which is missing its UUID or malformed",
                           0),
            0u)
            << r.output;
    }
    r = runShell(makeCert, out);
    EXPECT_EQ(r.status, 0) << r.output;
}

// Templates refused past the signature check: certta works on a copy, so the caller's
// buffer comes back as it was sent, without any of the replacements made before the
// refusal. (Templates refused at the signature check are a table of the result tests,
// which also run on OP-TEE.)
TEST_F(DeviceCertTest, RefusedTemplatesAndTheirCodes) {
    // Before provisioning there is no issuer key.
    Bytes cert = makeTemplateFor(s_issuer.get());
    EXPECT_EQ(makeCert(&cert), CERT_ERR_NO_ISSUER_KEY);
    provision();
    const Bytes templ = makeTemplateFor(s_issuer.get());

    // Signed, but without "<CERT SERIAL NUMBER>": refused after the other replacements,
    // none of which reaches the caller.
    Bytes noSerial = templ;
    const long serialAt = find(noSerial, "<CERT SERIAL NUMBER>", 20);
    ASSERT_GE(serialAt, 0);
    noSerial[size_t(serialAt)] = '[';
    signAsIssuer(noSerial, s_issuer.get());
    cert = noSerial;
    Bytes echo;
    EXPECT_EQ(makeCert(&cert, &echo), CERT_ERR_TEMPLATE);
    EXPECT_EQ(cert, noSerial);
    EXPECT_EQ(echo, Bytes(200, 0)) << "the MAC was echoed for a refused template";

    // Too short to hold header, signed part and trailer: refused before anything past
    // its end could be read (AddressSanitizer watches the parameter copy).
    for (size_t length : {size_t(280), size_t(100), size_t(1)}) {
        cert.assign(templ.begin(), templ.begin() + long(length));
        EXPECT_EQ(makeCert(&cert), CERT_ERR_TEMPLATE) << length;
    }
    // Longer than certta copies.
    cert.assign(CERT_MAX_TEMPLATE_SIZE + 1, 0x30);
    EXPECT_EQ(makeCert(&cert), TEEC_ERROR_EXCESS_DATA);

    // A public key prefix whose 270 bytes would run past the end: its last 20 bytes sit
    // in the unsigned part of the trailer, so the template still passes the signature
    // check; the key identifier would be hashed past the end.
    const uint8_t prefix[24] = {0x30, 0x82, 0x01, 0x22, 0x30, 0x0D, 0x06, 0x09,
                                0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01,
                                0x01, 0x05, 0x00, 0x03, 0x82, 0x01, 0x0F, 0x00};
    const char macPlaceholder[] = "AA:BB:CC:DD:EE:FF";
    static const uint8_t outerHeader[] = {0x30, 0x82, 0x00, 0x00};
    Bytes lateKey;
    lateKey.reserve(600);
    lateKey.insert(lateKey.end(), outerHeader, outerHeader + sizeof outerHeader);
    lateKey.insert(lateKey.end(), macPlaceholder, macPlaceholder + 17);
    lateKey.insert(lateKey.end(), CERTTA_PLACEHOLDER_MODULUS, CERTTA_PLACEHOLDER_MODULUS + 257);
    lateKey.insert(lateKey.end(), prefix, prefix + 24);
    lateKey.insert(lateKey.end(), 256, 0);  // signature
    signAsIssuer(lateKey, s_issuer.get());
    const Bytes lateKeySent = lateKey;
    EXPECT_EQ(makeCert(&lateKey), CERT_ERR_TEMPLATE);
    EXPECT_EQ(lateKey, lateKeySent);

    // Without the device key.
    ASSERT_EQ(
        ::unlink(
            (m_folder / "storage/a0c8cf82-4352-40b5-a5c4-e864617cae38/o-1fb8e7b93aad6e48").c_str()),
        0);
    cert = templ;
    EXPECT_EQ(makeCert(&cert), CERT_ERR_NO_DEVICE_KEY);
}

// Without a device identifier there is no hardware id: certta says so in its one trace
// line and refuses.
TEST_F(DeviceCertTest, MissingDeviceIdIsTracedAndRefused) {
    provision();
    Bytes cert = makeTemplateFor(s_issuer.get());
    setenv("TEE_HOST_DEVICE_ID", "", 1);  // empty: the property is absent
    const std::string file = m_folder / "stderr";
    fflush(stderr);
    const int saved = dup(2);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    const TEEC_Result res = makeCert(&cert);
    dup2(saved, 2);
    close(saved);
    EXPECT_EQ(res, CERT_ERR_NO_DEVICE_ID);
    const std::string text = testsupport::readFile(file);
    EXPECT_EQ(text.rfind("E/TA a0c8cf82-4352-40b5-a5c4-e864617cae38 ", 0), 0u) << text;
    const std::string line =
        "loadUniqueHwId: TEE_GetPropertyAsUUID failed. property=gpd.tee.deviceID, "
        "ret=0xffff0008:\n";
    EXPECT_TRUE(text.size() > line.size() &&
                text.compare(text.size() - line.size(), line.size(), line) == 0)
        << text;
}

}  // namespace
}  // namespace certta_test
