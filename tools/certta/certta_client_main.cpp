// certta-client: provisions certta's keys, asks whether the device is provisioned, signs
// digests with the device key and prints the device public key, through the TEE Client
// API, and turns certificate templates into the device's certificate.  It also turns a
// PEM RSA private key into certta's key-blob form.
#include <certta_ta.h>
#include <openssl/pem.h>
#include <tee_client_api.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>

#include "CertTemplate.h"
#include "CerttaClient.h"
#include "RsaKeyBlob.h"
#include "ToolFiles.h"
#include "ToolMain.h"

using namespace certta;
using namespace toolcli;

namespace {

// Frees a key held in KeyPtr when a command returns or throws.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

const char kUsage[] =
    "Usage: certta-client COMMAND [OPTIONS]\n"
    "\n"
    "Talks to the certta trusted application through the TEE Client API.\n"
    "\n"
    "Commands:\n"
    "  provision --issuer-key PEM [--device-key PEM]\n"
    "        store the issuer key and the device key (RSA-2048 private keys in PEM form;\n"
    "        the device key with public exponent 65537, as its certificate needs);\n"
    "        without --device-key the TA generates one\n"
    "  is-provisioned\n"
    "        print \"provisioned\" or \"not provisioned\"\n"
    "  sign --digest FILE [--out FILE]\n"
    "        sign the digest in FILE (20 or 32 bytes: SHA-1 or SHA-256, or 35/51 bytes:\n"
    "        the same behind its DigestInfo prefix) with the device key; the 256-byte\n"
    "        RSASSA-PKCS1-v1_5 signature goes to FILE or standard output\n"
    "  public-key [--out FILE]\n"
    "        print the device public key as PEM (read from the host TEE's storage;\n"
    "        host only)\n"
    "  make-cert --mac MAC --template FILE --out FILE [--pem]\n"
    "        turn a certificate template (see certta-template), signed by the provisioned\n"
    "        issuer key, into this device's certificate: certta writes MAC (17 characters,\n"
    "        like 00:11:22:33:44:55), the device public key, its key identifier, the\n"
    "        hardware id and a serial number into it and signs it; written as DER, or PEM\n"
    "        with --pem\n"
    "  key-blob --key PEM --out FILE\n"
    "        write the key blob that provisioning sends for an RSA private key\n"
    "\n"
    "'-' for a file is standard input or output; --out of sign and public-key defaults\n"
    "to standard output.\n"
    "COMMAND --help (or help COMMAND) prints that command's help; --version prints the\n"
    "version.\n"
    "The host TEE reads TEE_HOST_TA_DIR, TEE_HOST_STORAGE_DIR and TEE_HOST_DEVICE_ID.\n"
    "Exit status: 0 on success, 1 on failure, 2 on a usage error.\n";

// Each command's own help: its usage line, then what it does.
const char kProvisionUsage[] =
    "Usage: certta-client provision --issuer-key PEM [--device-key PEM]\n"
    "\n"
    "Stores the issuer key and the device key in certta (RSA-2048 private keys in PEM\n"
    "form; the device key with public exponent 65537, as its certificate needs). Without\n"
    "--device-key the TA generates one. '-' for PEM is standard input.\n";

const char kIsProvisionedUsage[] =
    "Usage: certta-client is-provisioned\n"
    "\n"
    "Prints \"provisioned\" or \"not provisioned\".\n";

const char kSignUsage[] =
    "Usage: certta-client sign --digest FILE [--out FILE]\n"
    "\n"
    "Signs the digest in FILE (20 or 32 bytes: SHA-1 or SHA-256, or 35/51 bytes: the same\n"
    "behind its DigestInfo prefix) with the device key. The 256-byte RSASSA-PKCS1-v1_5\n"
    "signature goes to --out FILE, or standard output. '-' for FILE is standard input or\n"
    "output.\n";

const char kPublicKeyUsage[] =
    "Usage: certta-client public-key [--out FILE]\n"
    "\n"
    "Prints the device public key as PEM to --out FILE, or standard output (read from the\n"
    "host TEE's storage; host only).\n";

const char kMakeCertUsage[] =
    "Usage: certta-client make-cert --mac MAC --template FILE --out FILE [--pem]\n"
    "\n"
    "Turns a certificate template (see certta-template), signed by the provisioned issuer\n"
    "key, into this device's certificate: certta writes MAC (17 characters, like\n"
    "00:11:22:33:44:55), the device public key, its key identifier, the hardware id and a\n"
    "serial number into it and signs it. Written as DER, or PEM with --pem. '-' for FILE\n"
    "is standard input or output.\n";

const char kKeyBlobUsage[] =
    "Usage: certta-client key-blob --key PEM --out FILE\n"
    "\n"
    "Writes the key blob that provisioning sends for an RSA private key (readable by its\n"
    "owner only: it holds the key in the clear). '-' for PEM or FILE is standard input or\n"
    "output.\n";

// Used only to describe a failed session open.
const TEEC_UUID kCerttaUuid = TA_CERTTA_UUID;

// A private key read from a PEM file ('-': standard input).
KeyPtr privateKey(const std::string& path) {
    // Throws Failure with privateKeyFromPem's message when the file holds no key; otherwise the
    // caller owns the returned key.
    std::string error;
    Bytes pem = readInput(path);
    const Wiped wipePem(pem);
    KeyPtr key(privateKeyFromPem(pem, inputName(path), &error));
    if (!key) throw Failure{error};
    return key;
}

// Refuses non-RSA keys first; an RSA key whose CRT parts cannot be read gets an empty blob from
// keyBlobFromKey, which is reported here.
Bytes blobOf(EVP_PKEY* key, const std::string& path) {
    if (!EVP_PKEY_is_a(key, "RSA")) throw Failure{inputName(path) + " is not an RSA key"};
    Bytes blob = keyBlobFromKey(key);
    if (blob.empty()) throw Failure{inputName(path) + " lacks the CRT parts of an RSA private key"};
    return blob;
}

// Turns any unsuccessful result into a Failure made of the caller's wording and the result name,
// adding where certta keeps its keys when the error is a storage failure.
void check(TEEC_Result res, const char* what) {
    if (res == TEEC_SUCCESS) return;
    std::string hint;
    if (teeclient::isStorageFailure(res))
        hint =
            " (certta keeps its keys in " + teeclient::storagePlace() + ", which cannot be used)";
    throw Failure{std::string(what) + ": " + resultName(res) + hint};
}

// Six two-digit hex groups joined by colons: the 17 bytes certta copies into the subject.
bool isMacText(const std::string& mac) {
    // Example "00:11:22:33:44:55": positions 2, 5, 8, 11 and 14 must be colons and the other
    // twelve characters hex digits; "00-11-..." fails at position 2, and any length other than 17
    // fails at once.
    if (mac.size() != 17) return false;
    for (size_t i = 0; i < mac.size(); ++i) {
        const bool colon = i % 3 == 2;
        if (colon ? mac[i] != ':' : !std::isxdigit(static_cast<unsigned char>(mac[i])))
            return false;
    }
    return true;
}

// PEM_write_bio base64-encodes the DER bytes under the certificate label with no extra header
// lines; an empty result means the encoding failed.
std::string pemCertificate(const Bytes& der) {
    BIO* bio = BIO_new(BIO_s_mem());
    std::string text;
    if (bio && PEM_write_bio(bio, PEM_STRING_X509, "", der.data(), long(der.size())) > 0) {
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        text.assign(data, size_t(n));
    }
    BIO_free(bio);
    if (text.empty()) throw Failure{"cannot encode the certificate as PEM"};
    return text;
}

// Adds a hint for the certta errors a user can act on; every unsuccessful result still throws.
void checkMakeCert(TEEC_Result res) {
    if (res == TEEC_SUCCESS) return;
    std::string hint;
    switch (res) {
        case CERT_ERR_NO_ISSUER_KEY:
            hint = " (not provisioned)";
            break;
        case CERT_ERR_TEMPLATE_SIGNATURE:
            hint = " (the template is not signed by the provisioned issuer key)";
            break;
        case CERT_ERR_TEMPLATE:
            hint = " (a placeholder is missing from the template)";
            break;
        case CERT_ERR_DEVICE_KEY_MISFIT:
            hint =
                " (the provisioned device key is not RSA-2048 with public exponent 65537, the "
                "key the template's public key stands for: provision another)";
            break;
        case CERT_ERR_NO_DEVICE_ID:
#ifdef TETHRA_TEE_CLIENT_OPTEE
            hint = " (the TEE gives no device id, gpd.tee.deviceID)";
#else
            hint =
                " (the TEE gives no device id: the host TEE takes it from TEE_HOST_DEVICE_ID, "
                "which is missing its UUID or malformed (like "
                "01234567-89ab-cdef-0123-456789abcdef), or from /etc/machine-id when it is "
                "unset)";
#endif
            break;
        default:
            break;
    }
    throw Failure{"making the certificate failed: " + resultName(res) + hint};
}

void openSession(CerttaClient& client) {
    TEEC_Result res = client.open();
    if (res != TEEC_SUCCESS) throw Failure{teeclient::openFailure("certta", kCerttaUuid, res)};
}

// Both keys are validated and converted to blobs before the session opens, so a bad PEM file fails
// without contacting the TA; without --device-key, deviceBlob stays empty and the TA generates the
// key.
int provision(const Options& options) {
    const std::string issuerPath = options.required("--issuer-key");
    const KeyPtr issuer = privateKey(issuerPath);
    std::string problem = checkIssuerKey(issuer.get());
    if (!problem.empty()) throw Failure{inputName(issuerPath) + ": " + problem};
    Bytes issuerBlob = blobOf(issuer.get(), issuerPath);
    const Wiped wipeIssuerBlob(issuerBlob);
    Bytes deviceBlob;
    const Wiped wipeDeviceBlob(deviceBlob);
    if (options.has("--device-key")) {
        const std::string devicePath = options.get("--device-key");
        const KeyPtr device = privateKey(devicePath);
        // The device key must have the shape of the template's placeholder key (RSA-2048, exponent
        // 65537), or make-cert could not produce a certificate for it.
        problem = checkDeviceKey(device.get());
        if (!problem.empty()) throw Failure{inputName(devicePath) + ": " + problem};
        deviceBlob = blobOf(device.get(), devicePath);
    }
    CerttaClient client;
    openSession(client);
    check(client.provision(issuerBlob, deviceBlob), "provisioning failed");
    std::printf("provisioned (device key %s)\n", deviceBlob.empty() ? "generated" : "stored");
    return 0;
}

int isProvisioned(const Options&) {
    CerttaClient client;
    openSession(client);
    bool provisioned = false;
    check(client.isProvisioned(&provisioned), "query failed");
    std::puts(provisioned ? "provisioned" : "not provisioned");
    return 0;
}

int sign(const Options& options) {
    const std::string digestPath = options.required("--digest");
    const Bytes digest = readInput(digestPath, 4096);
    const size_t n = digest.size();
    // Accepts a bare SHA-1 or SHA-256 digest, or either one behind its DigestInfo prefix: 15 + 20
    // = 35 and 19 + 32 = 51.
    if (n != 20 && n != 32 && n != 35 && n != 51)
        throw Failure{inputName(digestPath) + " is " + std::to_string(n) +
                      " bytes; a digest is 20 or 32 bytes (SHA-1 or SHA-256), or 35 or 51 "
                      "bytes with its DigestInfo prefix"};
    CerttaClient client;
    openSession(client);
    Bytes signature;
    check(client.sign(digest, &signature), "signing failed");
    // --out defaults to "-", standard output.
    writeOutput(options.get("--out", "-"), signature.data(), signature.size(), Secrecy::Public);
    return 0;
}

int publicKey(const Options& options) {
    Bytes modulus, exponent;
    const TEEC_Result res = devicePublicKey(&modulus, &exponent);
    // devicePublicKey returns NOT_SUPPORTED under OP-TEE, so that case gets its own advice instead
    // of a result name.
    if (res == TEEC_ERROR_NOT_SUPPORTED)
        throw Failure{
            "public-key reads the host TEE's storage; under OP-TEE take the key from "
            "the device certificate (openssl x509 -pubkey -noout -in device.pem)"};
    check(res, "no device key");
    const std::string pem = publicKeyPem(modulus, exponent);
    if (pem.empty()) throw Failure{"the stored device key is not an RSA key"};
    writeOutput(options.get("--out", "-"), pem.data(), pem.size(), Secrecy::Public);
    return 0;
}

int makeCert(const Options& options) {
    const std::string mac = options.required("--mac");
    const std::string templatePath = options.required("--template");
    const std::string out = options.required("--out");
    if (!isMacText(mac))
        throw UsageError{"--mac '" + mac + "' is not a MAC address like 00:11:22:33:44:55"};
    Bytes certificate = readInput(templatePath, 1 << 20);
    // The lower bound matches checkTemplate's and the upper bound is certta's own limit, both
    // checked before a session is opened.
    if (certificate.size() <= 280)
        throw Failure{inputName(templatePath) + " is " + std::to_string(certificate.size()) +
                      " bytes, too short for a certificate template"};
    if (certificate.size() > CERT_MAX_TEMPLATE_SIZE)
        throw Failure{inputName(templatePath) + " is " + std::to_string(certificate.size()) +
                      " bytes; certta takes templates of at most " +
                      std::to_string(CERT_MAX_TEMPLATE_SIZE) + " bytes"};
    CerttaClient client;
    openSession(client);
    // makeDeviceCert rewrites certificate in place, and checkMakeCert throws on any failure, so
    // only a finished certificate reaches writeOutput.
    checkMakeCert(client.makeDeviceCert(mac, &certificate));
    if (options.has("--pem")) {
        const std::string text = pemCertificate(certificate);
        writeOutput(out, text.data(), text.size(), Secrecy::Public);
    } else {
        writeOutput(out, certificate.data(), certificate.size(), Secrecy::Public);
    }
    return 0;
}

int keyBlob(const Options& options) {
    const std::string keyPath = options.required("--key");
    const std::string out = options.required("--out");
    const KeyPtr key = privateKey(keyPath);
    Bytes blob = blobOf(key.get(), keyPath);
    const Wiped wipeBlob(blob);
    writeOutput(out, blob.data(), blob.size(), Secrecy::Secret);  // a private key in the clear
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Each command entry holds its name, options, help text and handler; the flag beside each
    // option marks whether it takes a value, as only --pem takes none.
    return runTool({"certta-client",
                    kUsage,
                    {
                        {"provision",
                         {{"--issuer-key", true}, {"--device-key", true}},
                         kProvisionUsage,
                         provision},
                        {"is-provisioned", {}, kIsProvisionedUsage, isProvisioned},
                        {"sign", {{"--digest", true}, {"--out", true}}, kSignUsage, sign},
                        {"public-key", {{"--out", true}}, kPublicKeyUsage, publicKey},
                        {"make-cert",
                         {{"--mac", true}, {"--template", true}, {"--out", true}, {"--pem", false}},
                         kMakeCertUsage,
                         makeCert},
                        {"key-blob", {{"--key", true}, {"--out", true}}, kKeyBlobUsage, keyBlob},
                    }},
                   argc, argv);
}
