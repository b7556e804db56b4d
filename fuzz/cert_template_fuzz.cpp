// certta making the device certificate from a template: CERT_CMD_MAKE_DEVICE_CERT through
// the Client API, with the TA running in this process under the host TEE.  The input is
// the template.  certta is provisioned once with an issuer and a device key made here;
// an input longer than 280 bytes is signed as the issuer would sign it (SHA-256 over
// bytes 4..L-277, RSASSA-PKCS1-v1_5, into the last 256 bytes), so that it passes the
// signature check and reaches the patching code.  Shorter inputs go as they are.  A bad
// template must be refused with an error, never panic the TA.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "RsaKeyBlob.h"
#include "certta_ta.h"
#include "tee_client_api.h"

namespace {

constexpr size_t kMaxInput = 4096;
constexpr size_t kSignedPart = 280;  // 4-byte header + 276-byte trailer
constexpr char kMac[] = "00:11:22:33:44:55";

struct Certta {
    std::filesystem::path storage;
    TEEC_Context context{};
    TEEC_Session session{};
    EVP_PKEY* issuer = nullptr;

    Certta() {
        // Keys go to a private folder, made once and removed at a normal exit (libFuzzer
        // may end with _exit, so scripts/fuzz.sh points TMPDIR at a folder it cleans).
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp && *tmp ? tmp : "/tmp") + "/certta-template-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        storage = pattern;
        ::setenv("TEE_HOST_STORAGE_DIR", pattern.c_str(), 1);
        // The hardware id that goes into the certificate comes from the device id.
        ::setenv("TEE_HOST_DEVICE_ID", "12345678-9abc-def0-0102-030405060708", 1);
        if (TEEC_InitializeContext(nullptr, &context) != TEEC_SUCCESS) std::abort();
        const TEEC_UUID uuid = TA_CERTTA_UUID;
        if (TEEC_OpenSession(&context, &session, &uuid, TEEC_LOGIN_PUBLIC, nullptr, nullptr,
                             nullptr) != TEEC_SUCCESS)
            std::abort();  // TA not built: build the certta target first

        issuer = EVP_RSA_gen(2048);
        EVP_PKEY* device = EVP_RSA_gen(2048);
        if (!issuer || !device) std::abort();
        certta::Bytes issuerBlob = certta::keyBlobFromKey(issuer);
        certta::Bytes deviceBlob = certta::keyBlobFromKey(device);
        EVP_PKEY_free(device);
        if (issuerBlob.empty() || deviceBlob.empty()) std::abort();
        TEEC_Operation op{};
        op.paramTypes =
            TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_INPUT, TEEC_NONE, TEEC_NONE);
        op.params[0].tmpref.buffer = issuerBlob.data();
        op.params[0].tmpref.size = issuerBlob.size();
        op.params[1].tmpref.buffer = deviceBlob.data();
        op.params[1].tmpref.size = deviceBlob.size();
        uint32_t origin = 0;
        if (TEEC_InvokeCommand(&session, CERT_CMD_PROVISION_KEYS, &op, &origin) != TEEC_SUCCESS)
            std::abort();
    }
    // The session stays open until the process ends: the host TEE's per-thread state is
    // gone by the time static objects are destroyed, so closing here would use it freed.
    ~Certta() {
        std::error_code ec;
        std::filesystem::remove_all(storage, ec);
    }

    void signAsIssuer(std::vector<uint8_t>& cert) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t length = 256;
        if (!ctx || EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, issuer) != 1 ||
            EVP_DigestSign(ctx, cert.data() + cert.size() - 256, &length, cert.data() + 4,
                           cert.size() - kSignedPart) != 1 ||
            length != 256)
            std::abort();
        EVP_MD_CTX_free(ctx);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Certta certta;
    if (size > kMaxInput) return 0;
    std::vector<uint8_t> cert(data, data + size);
    if (cert.size() > kSignedPart) certta.signAsIssuer(cert);
    std::vector<uint8_t> echo(200, 0);
    std::string mac = kMac;

    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_INOUT,
                                     TEEC_MEMREF_TEMP_INOUT, TEEC_NONE);
    op.params[0].tmpref.buffer = mac.data();
    op.params[0].tmpref.size = mac.size();
    op.params[1].tmpref.buffer = cert.empty() ? nullptr : cert.data();
    op.params[1].tmpref.size = cert.size();
    op.params[2].tmpref.buffer = echo.data();
    op.params[2].tmpref.size = echo.size();
    uint32_t origin = 0;
    const TEEC_Result res =
        TEEC_InvokeCommand(&certta.session, CERT_CMD_MAKE_DEVICE_CERT, &op, &origin);
    if (res == TEEC_ERROR_TARGET_DEAD) __builtin_trap();  // the TA panicked
    return 0;
}
