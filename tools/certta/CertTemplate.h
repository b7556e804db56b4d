// Certificate templates for certta's CERT_CMD_MAKE_DEVICE_CERT: an X.509 v3 certificate
// signed by the issuer key and holding the placeholders certta replaces by byte search.
//
// certta never parses DER: it relies on a 4-byte outer header, a to-be-signed part from
// byte 4 to L - 277, a 276-byte trailer (sha256WithRSAEncryption, a 256-byte signature),
// each placeholder at its first occurrence, and the placeholder RSA-2048 key right after
// the SubjectPublicKeyInfo prefix. checkTemplate() holds a template to all of that.
//
// Subject of a template: the optional fields below, then
//   organizationalUnitName (2.5.4.11) = "AA:BB:CC:DD:EE:FF"     the device's MAC address
//   commonName (2.5.4.3)              = "<UNIQUE HARDWARE ID>"  its 20-character hardware id
// both UTF8String, so certta's same-length replacements keep the DER valid.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <string>

#include "RsaKeyBlob.h"

namespace certta {

// The text placeholders certta looks for (no terminator in the template).
extern const char kMacPlaceholder[];         // 17 bytes
extern const char kHardwareIdPlaceholder[];  // 20 bytes
extern const char kSerialPlaceholder[];      // 20 bytes, the serial number INTEGER's content

struct TemplateRequest {
    EVP_PKEY* issuerKey = nullptr;  // RSA-2048 private key of the issuer
    X509* issuerCert = nullptr;     // its certificate: issuer name and key identifier
    // Subject fields; an empty one is left out. The country is two letters.
    std::string country;
    std::string state;
    std::string locality;
    std::string organization;
    time_t notBefore = 0;
    time_t notAfter = 0;
};

// Makes and signs a template, then holds it to checkTemplate(). On failure *der is
// empty and *error says why in one line.
bool makeTemplate(const TemplateRequest& request, Bytes* der, std::string* error);

// Empty when certta can patch the template and will accept its signature under
// issuerKey; otherwise the first reason it cannot, in one line.
std::string checkTemplate(const Bytes& der, EVP_PKEY* issuerKey);

// Empty for an RSA-2048 key (the only size certta signs with), else why not.
std::string checkIssuerKey(EVP_PKEY* key);

// A certificate from PEM text, named `name` in messages; null with a one-line *error when
// the text holds none.
X509* certificateFromPem(const Bytes& pem, const std::string& name, std::string* error);

// Empty for a device key that fits the template's public key (RSA-2048, public exponent
// 65537), else why not.
std::string checkDeviceKey(EVP_PKEY* key);

}  // namespace certta
