// certta-client: provisions certta's keys, asks whether the device is provisioned, signs
// digests with the device key and prints the device public key, through the TEE Client
// API.  It also turns a PEM RSA private key into certta's key-blob form.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

#include <tee_client_api.h>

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
    "  key-blob --key PEM --out FILE\n"
    "        write the key blob that provisioning sends for an RSA private key\n"
    "\n"
    "The host TEE reads TEE_HOST_TA_DIR, TEE_HOST_STORAGE_DIR and TEE_HOST_DEVICE_ID.\n"
    "Exit status: 0 on success, 1 on failure, 2 on a usage error.\n";

struct UsageError {
    std::string message;
};
struct Failure {
    std::string message;
};

std::map<std::string, std::string> parseOptions(int argc, char **argv, int first)
{
    std::map<std::string, std::string> options;
    for (int i = first; i < argc; ++i) {
        std::string name = argv[i];
        if (name.rfind("--", 0) != 0) throw UsageError{"unexpected argument '" + name + "'"};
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

Bytes readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure{"cannot read " + path};
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeOutput(const std::string &path, const void *data, size_t size)
{
    if (path.empty() || path == "-") {
        if (std::fwrite(data, 1, size, stdout) != size || std::fflush(stdout) != 0)
            throw Failure{"cannot write to standard output"};
        return;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char *>(data), std::streamsize(size));
    out.close();
    if (!out) throw Failure{"cannot write " + path};
}

Bytes blobFromPem(const std::string &path)
{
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
        check(devicePublicKey(&modulus, &exponent), "no device key");
        const std::string pem = publicKeyPem(modulus, exponent);
        if (pem.empty()) throw Failure{"the stored device key is not an RSA key"};
        writeOutput(out, pem.data(), pem.size());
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
    }
}
