// Signs per second through certta over the Client API (open a session, sign a SHA-256
// digest with command 0, close) beside OpenSSL RSA-2048 signing alone with the same key,
// and their ratio: the TEE's share (key loading from storage, parameter copies) should
// stay small beside the private-key operation.
//
// Likewise device certificates per second (open, command 1 on a fresh copy of a template,
// close) beside what they essentially cost: verifying the template's RSA-2048 signature,
// one RSA-2048 signature of the certificate, and a SHA-256 over the template for each.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "CertTemplate.h"
#include "CerttaClient.h"
#include "RatioReporter.h"
#include "RsaKeyBlob.h"

namespace {

// Made once per process by setUpOnce, whose check of the device key serves as its run-once guard.
EVP_PKEY* g_deviceKey = nullptr;
EVP_PKEY* g_issuerKey = nullptr;
certta::Bytes g_template;
// Temporary storage folder for the TEE host; main removes it after the run.
std::string g_storage;
// A fixed 32-byte input, the size of a SHA-256 digest, signed by both signing benchmarks.
const certta::Bytes g_digest(32, 0x5A);

// Every benchmark calls this first. The first call sets up storage, keys, provisioning and the
// template; later calls return at once. Any setup failure ends the process.
void setUpOnce() {
    if (g_deviceKey) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "certta-bench-XXXXXX").string();
    g_storage = mkdtemp(pattern.data());
    // Set before the first client opens, so the provisioned keys land in the new folder.
    setenv("TEE_HOST_STORAGE_DIR", g_storage.c_str(), 1);
    g_deviceKey = EVP_RSA_gen(2048);
    g_issuerKey = EVP_RSA_gen(2048);
    certta::CerttaClient client;
    if (client.open() != TEEC_SUCCESS ||
        client.provision(certta::keyBlobFromKey(g_issuerKey),
                         certta::keyBlobFromKey(g_deviceKey)) != TEEC_SUCCESS) {
        std::fprintf(stderr, "certta_sign_bench: cannot provision certta\n");
        std::exit(1);
    }
    // A self-signed issuer certificate, and a template under it.
    X509* issuerCert = X509_new();
    // Version value 2 is X.509 v3, which the extensions below require.
    X509_set_version(issuerCert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(issuerCert), 1);
    X509_gmtime_adj(X509_getm_notBefore(issuerCert), 0);
    X509_gmtime_adj(X509_getm_notAfter(issuerCert), 3650L * 24 * 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(issuerCert), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Bench Issuer"), -1, -1, 0);
    X509_set_issuer_name(issuerCert, X509_get_subject_name(issuerCert));
    X509_set_pubkey(issuerCert, g_issuerKey);
    X509V3_CTX ctx;
    // The certificate is both issuer and subject, so the extensions, the key identifier hash among
    // them, come from its own key.
    X509V3_set_ctx(&ctx, issuerCert, issuerCert, nullptr, nullptr, 0);
    for (const auto& ext :
         {std::pair<const char*, const char*>{"basicConstraints", "critical,CA:TRUE"},
          {"keyUsage", "critical,keyCertSign"},
          {"subjectKeyIdentifier", "hash"}}) {
        X509_EXTENSION* e = X509V3_EXT_conf(nullptr, &ctx, ext.first, ext.second);
        X509_add_ext(issuerCert, e, -1);
        X509_EXTENSION_free(e);
    }
    X509_sign(issuerCert, g_issuerKey, EVP_sha256());
    certta::TemplateRequest request;
    request.issuerKey = g_issuerKey;
    request.issuerCert = issuerCert;
    request.organization = "Bench";
    request.notBefore = time(nullptr);
    request.notAfter = time(nullptr) + 3650L * 24 * 3600;
    std::string error;
    // makeTemplate fills g_template or sets error; the issuer certificate is freed before the
    // result is checked.
    const bool made = certta::makeTemplate(request, &g_template, &error);
    X509_free(issuerCert);
    if (!made) {
        std::fprintf(stderr, "certta_sign_bench: %s\n", error.c_str());
        std::exit(1);
    }
}

void BM_CerttaSignThroughClientApi(benchmark::State& state) {
    setUpOnce();
    certta::Bytes signature;
    for (auto _ : state) {
        // A fresh client each iteration puts session opening and closing inside each timed sign; a
        // failure marks the run and stops the loop.
        certta::CerttaClient client;
        if (client.open() != TEEC_SUCCESS || client.sign(g_digest, &signature) != TEEC_SUCCESS) {
            state.SkipWithError("signing through certta failed");
            break;
        }
        benchmark::DoNotOptimize(signature.data());
    }
    // Items processed let the report give signs per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CerttaSignThroughClientApi)->Unit(benchmark::kMicrosecond);

void BM_CerttaDeviceCertThroughClientApi(benchmark::State& state) {
    setUpOnce();
    setenv("TEE_HOST_DEVICE_ID", "12345678-9abc-def0-0102-030405060708", 1);
    for (auto _ : state) {
        // A fresh copy each time, since makeDeviceCert works on the bytes it is given.
        certta::Bytes cert = g_template;
        certta::CerttaClient client;
        if (client.open() != TEEC_SUCCESS ||
            client.makeDeviceCert("00:11:22:33:44:55", &cert) != TEEC_SUCCESS) {
            state.SkipWithError("certificate through certta failed");
            break;
        }
        benchmark::DoNotOptimize(cert.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CerttaDeviceCertThroughClientApi)->Unit(benchmark::kMicrosecond);

// The essential work of one device certificate: the template's signature verified with
// the issuer's public key and the certificate signed with its private key, each over a
// SHA-256 of the template's signed part.
void BM_OpensslVerifyAndSign(benchmark::State& state) {
    setUpOnce();
    unsigned char digest[32];
    unsigned char signature[256];
    // Both contexts use the issuer key and are set up once, so each iteration times only the two
    // digests, the verification and the signature.
    EVP_PKEY_CTX* sign = EVP_PKEY_CTX_new(g_issuerKey, nullptr);
    EVP_PKEY_CTX* verify = EVP_PKEY_CTX_new(g_issuerKey, nullptr);
    EVP_PKEY_sign_init(sign);
    EVP_PKEY_verify_init(verify);
    for (EVP_PKEY_CTX* ctx : {sign, verify}) {
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    }
    // The template's last 256 bytes, the length of an RSA-2048 signature, serve as its signature.
    const unsigned char* templateSignature = g_template.data() + g_template.size() - 256;
    for (auto _ : state) {
        // Hashes from the template's fifth byte up to 280 bytes before its end; the hash is
        // repeated before signing, so each operation pays for its own digest.
        EVP_Digest(g_template.data() + 4, g_template.size() - 280, digest, nullptr, EVP_sha256(),
                   nullptr);
        // A failure marks the run but does not stop the loop.
        if (EVP_PKEY_verify(verify, templateSignature, 256, digest, sizeof digest) != 1)
            state.SkipWithError("OpenSSL verification failed");
        EVP_Digest(g_template.data() + 4, g_template.size() - 280, digest, nullptr, EVP_sha256(),
                   nullptr);
        size_t length = sizeof signature;
        if (EVP_PKEY_sign(sign, signature, &length, digest, sizeof digest) != 1)
            state.SkipWithError("OpenSSL signing failed");
        benchmark::DoNotOptimize(signature);
    }
    EVP_PKEY_CTX_free(sign);
    EVP_PKEY_CTX_free(verify);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpensslVerifyAndSign)->Unit(benchmark::kMicrosecond);

void BM_OpensslRsa2048Sign(benchmark::State& state) {
    setUpOnce();
    unsigned char signature[256];
    for (auto _ : state) {
        // Unlike the verify-and-sign benchmark, this context is made and freed in each iteration,
        // so its setup is timed with each sign.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(g_deviceKey, nullptr);
        size_t length = sizeof signature;
        const bool ok =
            ctx && EVP_PKEY_sign_init(ctx) > 0 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
            EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) > 0 &&
            EVP_PKEY_sign(ctx, signature, &length, g_digest.data(), g_digest.size()) > 0;
        EVP_PKEY_CTX_free(ctx);
        if (!ok) {
            state.SkipWithError("OpenSSL signing failed");
            break;
        }
        benchmark::DoNotOptimize(signature);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpensslRsa2048Sign)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // Pairs each Client-API benchmark with its OpenSSL baseline and a label for the reported
    // ratio.
    RatioReporter reporter(
        {{"BM_CerttaSignThroughClientApi", "BM_OpensslRsa2048Sign",
          "certta signs (OpenSSL RSA-2048 signing as baseline)", 0.8},
         {"BM_CerttaDeviceCertThroughClientApi", "BM_OpensslVerifyAndSign",
          "certta device certificates (an OpenSSL verification and signature as baseline)", 0.8}});
    const int status = reporter.run(argc, argv);
    // Storage is removed only if setUpOnce ran; EVP_PKEY_free accepts null, so the keys are freed
    // either way.
    if (!g_storage.empty()) std::filesystem::remove_all(g_storage);
    EVP_PKEY_free(g_deviceKey);
    EVP_PKEY_free(g_issuerKey);
    return status;
}
