// sealta's seal and unseal through the Client API (one session, as a client keeps it),
// beside OpenSSL's AES-256-CBC doing the same cipher work in the same run: encrypt with a
// fresh random IV and PKCS#7 padding, then decrypt. The ratio shows what sealta's
// per-call costs (key object, operations, parameter copies) add to the cipher.
//
//   build/bench/sealta_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sealta_ta.h>
#include <stdlib.h>
#include <tee_client_api.h>

#include <filesystem>
#include <string>
#include <vector>

#include "RatioReporter.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Holds the run's storage folder so that main can remove it once the benchmarks have finished.
std::string g_storage;

void BM_SealtaSealUnseal(benchmark::State& state) {
    const Bytes plain(static_cast<std::size_t>(state.range(0)), 0x5A);
    // The seal output gets the input rounded down to whole 16-byte blocks plus 32 bytes. For 64
    // bytes that is 16*4+32 = 96. The open buffer gets the same size.
    Bytes sealed(16 * (plain.size() / 16) + 32), opened(sealed.size());
    // This is a non-const copy because invoke takes its input by non-const reference, and plain is
    // const.
    Bytes input = plain;
    TEEC_Context context;
    TEEC_Session session;
    const TEEC_UUID uuid = TA_SEALTA_UUID;
    // The context and session are opened once, outside the timed loop, so each iteration pays only
    // for the two invocations. On failure the run is marked skipped and nothing is closed.
    if (TEEC_InitializeContext(nullptr, &context) != TEEC_SUCCESS ||
        TEEC_OpenSession(&context, &session, &uuid, TEEC_LOGIN_PUBLIC, nullptr, nullptr, nullptr) !=
            TEEC_SUCCESS) {
        state.SkipWithError("no session with sealta");
        return;
    }
    // The call returns the output size the TA reports in parameter 2, or 0 when the call fails. A
    // zero therefore means an error to the caller.
    auto invoke = [&](uint32_t command, Bytes& in, std::size_t inSize, Bytes& out) {
        TEEC_Operation op{};
        op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_VALUE_INPUT,
                                         TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE);
        op.params[0].tmpref = {in.data(), inSize};
        op.params[1].value.a = 1;
        op.params[2].tmpref = {out.data(), out.size()};
        const TEEC_Result res = TEEC_InvokeCommand(&session, command, &op, nullptr);
        return res == TEEC_SUCCESS ? op.params[2].tmpref.size : 0;
    };
    for (auto _ : state) {
        const std::size_t sealedSize = invoke(SEAL_CMD_SEAL, input, input.size(), sealed);
        // Unseal is given only the sealedSize bytes that seal wrote, not the whole buffer. The
        // round trip fails if the opened length differs from the plaintext.
        if (sealedSize == 0 || invoke(SEAL_CMD_UNSEAL, sealed, sealedSize, opened) != plain.size())
            state.SkipWithError("seal or unseal failed");
    }
    TEEC_CloseSession(&session);
    TEEC_FinalizeContext(&context);
    // The plaintext is counted once per iteration, even though each iteration both seals and
    // unseals it.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
}

void BM_OpensslAes256Cbc(benchmark::State& state) {
    const Bytes plain(static_cast<std::size_t>(state.range(0)), 0x5A);
    // PKCS#7 adds 1 to 16 bytes, so 16 extra bytes always fit. For 64 bytes of input the
    // ciphertext is 80 bytes.
    Bytes key(32), iv(16), sealed(plain.size() + 16), opened(sealed.size());
    RAND_bytes(key.data(), 32);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int n = 0, tail = 0;
        // A new IV is drawn inside the loop, so its cost is timed along with the cipher.
        RAND_bytes(iv.data(), 16);
        EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
        EVP_EncryptUpdate(ctx, sealed.data(), &n, plain.data(), static_cast<int>(plain.size()));
        EVP_EncryptFinal_ex(ctx, sealed.data() + n, &tail);
        const int sealedSize = n + tail;
        EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
        EVP_DecryptUpdate(ctx, opened.data(), &n, sealed.data(), sealedSize);
        // The final decrypt step checks the padding and fails on a bad one.
        if (EVP_DecryptFinal_ex(ctx, opened.data() + n, &tail) != 1 ||
            static_cast<std::size_t>(n + tail) != plain.size())
            state.SkipWithError("decryption failed");
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
}

BENCHMARK(BM_SealtaSealUnseal)->Arg(64)->Arg(64 * 1024);
BENCHMARK(BM_OpensslAes256Cbc)->Arg(64)->Arg(64 * 1024);

}  // namespace

int main(int argc, char** argv) {
    // A storage folder of the run's own: the key is made by the first seal.
    char folder[] = "/tmp/sealta-bench.XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, which is why the folder is a writable array.
    if (!mkdtemp(folder)) return 1;
    g_storage = folder;
    // The variable is set before any benchmark opens a session, so sealta keeps its key in this
    // folder.
    setenv("TEE_HOST_STORAGE_DIR", folder, 1);
    RatioReporter reporter({
        {"BM_SealtaSealUnseal/64", "BM_OpensslAes256Cbc/64",
         "sealta, 64 bytes (OpenSSL AES-256-CBC as baseline)", 0.0},
        {"BM_SealtaSealUnseal/65536", "BM_OpensslAes256Cbc/65536",
         "sealta, 64 KiB (OpenSSL AES-256-CBC as baseline)", 0.7},
    });
    const int status = reporter.run(argc, argv);
    std::filesystem::remove_all(g_storage);
    return status;
}
