// Signs per second through certta over the Client API (open a session, sign a SHA-256
// digest with command 0, close) beside OpenSSL RSA-2048 signing alone with the same key,
// and their ratio: the TEE's share (key loading from storage, parameter copies) should
// stay small beside the private-key operation.
#include <benchmark/benchmark.h>

#include "RatioReporter.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "CerttaClient.h"
#include "RsaKeyBlob.h"

namespace {

// Also serves as the flag that setUpOnce has already run; main frees it after all benchmarks
// finish.
EVP_PKEY *g_deviceKey = nullptr;
std::string g_storage;
// 32 bytes, the SHA-256 digest size; both benchmarks sign this same input.
const certta::Bytes g_digest(32, 0x5A);

void setUpOnce()
{
    // Both benchmarks call this, but only the first call creates storage, keys and the provisioned
    // state.
    if (g_deviceKey) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "certta-bench-XXXXXX").string();
    g_storage = mkdtemp(pattern.data());
    // Exported before any CerttaClient exists, so provisioning and every later client in this
    // process see the same directory.
    setenv("TEE_HOST_STORAGE_DIR", g_storage.c_str(), 1);
    g_deviceKey = EVP_RSA_gen(2048);
    // The issuer key is only needed to provision, so it is freed right after.
    EVP_PKEY *issuer = EVP_RSA_gen(2048);
    certta::CerttaClient client;
    if (client.open() != TEEC_SUCCESS ||
        client.provision(certta::keyBlobFromKey(issuer), certta::keyBlobFromKey(g_deviceKey)) !=
            TEEC_SUCCESS) {
        std::fprintf(stderr, "certta_sign_bench: cannot provision certta\n");
        // Without a provisioned key neither benchmark can run, so the process stops.
        std::exit(1);
    }
    EVP_PKEY_free(issuer);
}

void BM_CerttaSignThroughClientApi(benchmark::State &state)
{
    setUpOnce();
    certta::Bytes signature;
    for (auto _ : state) {
        // Built inside the loop, so each timed sign also pays for opening a session and for the
        // client's teardown at scope end.
        certta::CerttaClient client;
        if (client.open() != TEEC_SUCCESS || client.sign(g_digest, &signature) != TEEC_SUCCESS) {
            state.SkipWithError("signing through certta failed");
            break;
        }
        benchmark::DoNotOptimize(signature.data());
    }
    // One item per iteration turns the rate into signs per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CerttaSignThroughClientApi)->Unit(benchmark::kMicrosecond);

void BM_OpensslRsa2048Sign(benchmark::State &state)
{
    setUpOnce();
    unsigned char signature[256];
    for (auto _ : state) {
        // Created per iteration so the baseline also pays per-sign setup, as the certta path does.
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(g_deviceKey, nullptr);
        // Reset each time, since EVP_PKEY_sign overwrites it with the written length.
        size_t length = sizeof signature;
        const bool ok = ctx && EVP_PKEY_sign_init(ctx) > 0 &&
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

} // namespace

int main(int argc, char **argv)
{
    // The ratio is OpenSSL time over certta time; 0.8 means certta may take at most 1.25 times as
    // long.
    RatioReporter reporter({{"BM_CerttaSignThroughClientApi", "BM_OpensslRsa2048Sign",
                             "certta signs (OpenSSL RSA-2048 signing as baseline)", 0.8}});
    const int status = reporter.run(argc, argv);
    // Empty when setUpOnce never ran, for example when a filter selected no benchmark.
    if (!g_storage.empty()) std::filesystem::remove_all(g_storage);
    EVP_PKEY_free(g_deviceKey);
    return status;
}
