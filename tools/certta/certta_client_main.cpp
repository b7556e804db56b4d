// certta-client: provisions certta's keys, asks whether the device is provisioned, signs
// digests with the device key and prints the device public key, through the TEE Client
// API, and turns certificate templates into the device's certificate.  It also turns a
// PEM RSA private key into certta's key-blob form.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <string>

#include <openssl/pem.h>
#include <tee_client_api.h>

#include <certta_ta.h>

#include "CerttaClient.h"
#include "RsaKeyBlob.h"

using namespace certta;

namespace {

const char kUsage[] =
    "Usage: certta-client COMMAND [OPTIONS]\n"
    "\n"
    "Talks to the certta trusted application through the TEE Client API.\n"
    "\n"
    "Commands:\n"
    "  provision --issuer-key PEM [--device-key PEM]\n"
    "        store the issuer key and the device key (RSA private keys in PEM form,\n"
    "        at most 2048 bits); without --device-key the TA generates a 2048-bit key\n"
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
    "COMMAND --help prints this text; --version prints the version.\n"
    "The host TEE reads TEE_HOST_TA_DIR, TEE_HOST_STORAGE_DIR and TEE_HOST_DEVICE_ID.\n"
    "Exit status: 0 on success, 1 on failure, 2 on a usage error.\n";

struct UsageError {
    std::string message;
};
struct Failure {
    std::string message;
};

// Options take a value, except the flags, which read as "1" when given.
std::map<std::string, std::string> parseOptions(int argc, char **argv, int first)
{
    std::map<std::string, std::string> options;
    for (int i = first; i < argc; ++i) {
        std::string name = argv[i];
        if (name.rfind("--", 0) != 0) throw UsageError{"unexpected argument '" + name + "'"};
        if (name == "--pem") {
            options[name.substr(2)] = "1";
            continue;
        }
        if (i + 1 >= argc) throw UsageError{name + " needs a value"};
        options[name.substr(2)] = argv[++i];
    }
    return options;
}

std::string take(std::map<std::string, std::string> &options, const std::string &name,
                 bool required)
{
    auto it = options.find(name);
    if (it == options.end()) {
        if (required) throw UsageError{"--" + name + " is required"};
        return {};
    }
    std::string value = it->second;
    options.erase(it);
    return value;
}

void noMore(const std::map<std::string, std::string> &options)
{
    if (!options.empty()) throw UsageError{"unknown option --" + options.begin()->first};
}

std::string reason(int error)
{
    return error == EISDIR ? "it is a folder" : std::strerror(error);
}

// Reads a whole input file; a folder, a missing or unreadable file is a Failure.
Bytes readFile(const std::string &path, const char *cannotOpen = "cannot read ")
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Failure{cannotOpen + path + ": " + reason(errno)};
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw Failure{"cannot read " + path + ": " + reason(EISDIR)};
    }
    Bytes data;
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            throw Failure{"cannot read " + path + ": " + reason(error)};
        }
        data.insert(data.end(), chunk, chunk + n);
    }
    ::close(fd);
    return data;
}

// The same checks for a file OpenSSL will read, so that its message is not the first.
void checkReadable(const std::string &path)
{
    Bytes ignored = readFile(path, "cannot open ");
    (void)ignored;
}

void writeOutput(const std::string &path, const void *data, size_t size)
{
    if (path.empty() || path == "-") {
        if (std::fwrite(data, 1, size, stdout) != size || std::fflush(stdout) != 0)
            throw Failure{"cannot write to standard output"};
        return;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw Failure{"cannot write " + path + ": " + reason(errno)};
    const auto *p = static_cast<const uint8_t *>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            ::close(fd);
            throw Failure{"cannot write " + path + ": " + reason(error)};
        }
        p += n;
        size -= size_t(n);
    }
    if (::close(fd) != 0) throw Failure{"cannot write " + path + ": " + reason(errno)};
}

Bytes blobFromPem(const std::string &path)
{
    checkReadable(path);
    std::string error;
    EVP_PKEY *key = loadPrivateKeyPem(path, &error);
    if (!key) throw Failure{error};
    Bytes blob = keyBlobFromKey(key);
    EVP_PKEY_free(key);
    if (blob.empty()) throw Failure{path + " lacks the CRT parts of an RSA private key"};
    return blob;
}

void check(TEEC_Result res, const char *what)
{
    if (res != TEEC_SUCCESS) throw Failure{std::string(what) + ": " + resultName(res)};
}

// Six two-digit hex groups joined by colons: the 17 bytes certta copies into the subject.
bool isMacText(const std::string &mac)
{
    if (mac.size() != 17) return false;
    for (size_t i = 0; i < mac.size(); ++i) {
        const bool colon = i % 3 == 2;
        if (colon ? mac[i] != ':' : !std::isxdigit(static_cast<unsigned char>(mac[i])))
            return false;
    }
    return true;
}

std::string pemCertificate(const Bytes &der)
{
    BIO *bio = BIO_new(BIO_s_mem());
    std::string text;
    if (bio && PEM_write_bio(bio, PEM_STRING_X509, "", der.data(), long(der.size())) > 0) {
        char *data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        text.assign(data, size_t(n));
    }
    BIO_free(bio);
    if (text.empty()) throw Failure{"cannot encode the certificate as PEM"};
    return text;
}

void checkMakeCert(TEEC_Result res)
{
    if (res == TEEC_SUCCESS) return;
    const char *hint = "";
    switch (res) {
    case CERT_ERR_NO_ISSUER_KEY: hint = " (not provisioned)"; break;
    case CERT_ERR_TEMPLATE_SIGNATURE:
        hint = " (the template is not signed by the provisioned issuer key)";
        break;
    case CERT_ERR_TEMPLATE: hint = " (a placeholder is missing from the template)"; break;
    default: break;
    }
    throw Failure{"making the certificate failed: " + resultName(res) + hint};
}

void openSession(CerttaClient &client)
{
    TEEC_Result res = client.open();
    if (res != TEEC_SUCCESS)
        throw Failure{"cannot open a session with certta: " + resultName(res)};
}

int run(int argc, char **argv)
{
    if (argc < 2) throw UsageError{"no command given"};
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == "--version" || command == "-V") {
        std::printf("certta-client version %s\n", TETHRA_VERSION);
        return 0;
    }
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    auto options = parseOptions(argc, argv, 2);
    CerttaClient client;
    if (command == "provision") {
        const std::string issuer = take(options, "issuer-key", true);
        const std::string device = take(options, "device-key", false);
        noMore(options);
        const Bytes issuerBlob = blobFromPem(issuer);
        const Bytes deviceBlob = device.empty() ? Bytes() : blobFromPem(device);
        openSession(client);
        check(client.provision(issuerBlob, deviceBlob), "provisioning failed");
        std::printf("provisioned (device key %s)\n", device.empty() ? "generated" : "stored");
    } else if (command == "is-provisioned") {
        noMore(options);
        openSession(client);
        bool provisioned = false;
        check(client.isProvisioned(&provisioned), "query failed");
        std::puts(provisioned ? "provisioned" : "not provisioned");
    } else if (command == "sign") {
        const Bytes digest = readFile(take(options, "digest", true));
        const std::string out = take(options, "out", false);
        noMore(options);
        openSession(client);
        Bytes signature;
        check(client.sign(digest, &signature), "signing failed");
        writeOutput(out, signature.data(), signature.size());
    } else if (command == "public-key") {
        const std::string out = take(options, "out", false);
        noMore(options);
        Bytes modulus, exponent;
        const TEEC_Result res = devicePublicKey(&modulus, &exponent);
        if (res == TEEC_ERROR_NOT_SUPPORTED)
            throw Failure{"public-key reads the host TEE's storage; under OP-TEE take the key from "
                          "the device certificate (openssl x509 -pubkey -noout -in device.pem)"};
        check(res, "no device key");
        const std::string pem = publicKeyPem(modulus, exponent);
        if (pem.empty()) throw Failure{"the stored device key is not an RSA key"};
        writeOutput(out, pem.data(), pem.size());
    } else if (command == "make-cert") {
        const std::string mac = take(options, "mac", true);
        const std::string templatePath = take(options, "template", true);
        const std::string out = take(options, "out", true);
        const bool pem = !take(options, "pem", false).empty();
        noMore(options);
        if (!isMacText(mac))
            throw UsageError{"--mac '" + mac + "' is not a MAC address like 00:11:22:33:44:55"};
        Bytes certificate = readFile(templatePath);
        if (certificate.size() <= 280)
            throw Failure{templatePath + " is " + std::to_string(certificate.size()) +
                          " bytes, too short for a certificate template"};
        openSession(client);
        checkMakeCert(client.makeDeviceCert(mac, &certificate));
        if (pem) {
            const std::string text = pemCertificate(certificate);
            writeOutput(out, text.data(), text.size());
        } else {
            writeOutput(out, certificate.data(), certificate.size());
        }
    } else if (command == "key-blob") {
        const Bytes blob = blobFromPem(take(options, "key", true));
        const std::string out = take(options, "out", true);
        noMore(options);
        writeOutput(out, blob.data(), blob.size());
    } else {
        throw UsageError{"unknown command '" + command + "'"};
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        return run(argc, argv);
    } catch (const UsageError &e) {
        std::fprintf(stderr, "certta-client: %s (see certta-client --help)\n", e.message.c_str());
        return 2;
    } catch (const Failure &e) {
        std::fprintf(stderr, "certta-client: %s\n", e.message.c_str());
        return 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "certta-client: %s\n", e.what());
        return 1;
    }
}
