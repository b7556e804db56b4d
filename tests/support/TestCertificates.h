// Certificates for certta's tests, made with OpenSSL: an issuer's self-signed CA
// certificate, a certificate an attacker makes up in the issuer's name, and a search for
// issuer signatures in a buffer.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct X509Free {
    void operator()(X509* c) const { X509_free(c); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;

// A CA certificate for key, named commonName, issued by issuerName and signed by signer;
// with a subject key identifier.
inline CertPtr caCertificate(EVP_PKEY* key, const std::string& commonName, X509_NAME* issuerName,
                             EVP_PKEY* signer) {
    CertPtr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), issuerName ? issuerName : name);
    X509_set_pubkey(cert.get(), key);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (const auto& ext :
         {std::pair<const char*, const char*>{"basicConstraints", "critical,CA:TRUE"},
          {"keyUsage", "critical,keyCertSign"},
          {"subjectKeyIdentifier", "hash"}}) {
        X509_EXTENSION* e = X509V3_EXT_conf(nullptr, &ctx, ext.first, ext.second);
        X509_add_ext(cert.get(), e, -1);
        X509_EXTENSION_free(e);
    }
    X509_sign(cert.get(), signer, EVP_sha256());
    return cert;
}

// The issuer's own self-signed CA certificate.
inline CertPtr issuerCertificate(EVP_PKEY* key, const std::string& commonName = "Test Issuer") {
    return caCertificate(key, commonName, nullptr, key);
}

inline std::vector<uint8_t> derOf(X509* cert) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    std::vector<uint8_t> out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    return out;
}

// The offset of the first 256-byte window of buffer that is an RSASSA-PKCS1-v1_5
// signature by key (of any message), or -1: what a refused call must never hand out.
inline long issuerSignatureIn(const std::vector<uint8_t>& buffer, EVP_PKEY* key) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    long found = -1;
    if (ctx && EVP_PKEY_verify_recover_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1) {
        unsigned char recovered[256];
        for (size_t at = 0; found < 0 && at + 256 <= buffer.size(); ++at) {
            size_t length = sizeof recovered;
            if (EVP_PKEY_verify_recover(ctx, recovered, &length, buffer.data() + at, 256) == 1)
                found = long(at);
        }
    }
    EVP_PKEY_CTX_free(ctx);
    ERR_clear_error();  // each refused window queues its reason
    return found;
}

}  // namespace testsupport
