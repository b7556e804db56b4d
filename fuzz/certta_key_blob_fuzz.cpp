// certta's key-blob reader, reached as a client reaches it: CERT_CMD_PROVISION_KEYS
// through the Client API, with the TA running in this process under the host TEE.  The
// input is a 16-bit little-endian length of the issuer blob, the issuer blob, then the
// device blob.  Bad blobs must be refused with an error, never panic the TA.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "certta_ta.h"
#include "tee_client_api.h"

namespace {

// Eight records of at most a 2048-bit number each fit in a few KiB.
constexpr size_t kMaxInput = 8192;

struct Certta {
    std::filesystem::path storage;
    TEEC_Context context{};
    TEEC_Session session{};

    Certta() {
        // Keys go to a private folder, made once and removed at a normal exit (libFuzzer
        // may end with _exit, so scripts/fuzz.sh points TMPDIR at a folder it cleans).
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/certta-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        storage = pattern;
        ::setenv("TEE_HOST_STORAGE_DIR", pattern.c_str(), 1);
        if (TEEC_InitializeContext(nullptr, &context) != TEEC_SUCCESS) std::abort();
        const TEEC_UUID uuid = TA_CERTTA_UUID;
        if (TEEC_OpenSession(&context, &session, &uuid, TEEC_LOGIN_PUBLIC, nullptr, nullptr,
                             nullptr) != TEEC_SUCCESS)
            std::abort();  // TA not built: build the certta target first
    }
    // The session stays open until the process ends: the host TEE's per-thread state is
    // gone by the time static objects are destroyed, so closing here would use it freed.
    ~Certta() {
        std::error_code ec;
        std::filesystem::remove_all(storage, ec);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Certta certta;
    if (size < 2 || size > kMaxInput) return 0;
    size_t issuerSize = data[0] | (size_t{data[1]} << 8);
    if (issuerSize > size - 2) issuerSize = size - 2;
    // An empty device blob asks certta to generate a 2048-bit key: slow, and no outside
    // bytes are read on that path.
    if (issuerSize == size - 2) return 0;
    std::vector<uint8_t> issuer(data + 2, data + 2 + issuerSize);
    std::vector<uint8_t> device(data + 2 + issuerSize, data + size);

    TEEC_Operation op{};
    op.paramTypes =
        TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_INPUT, TEEC_NONE, TEEC_NONE);
    op.params[0].tmpref.buffer = issuer.data();
    op.params[0].tmpref.size = issuer.size();
    op.params[1].tmpref.buffer = device.data();
    op.params[1].tmpref.size = device.size();
    uint32_t origin = 0;
    const TEEC_Result res =
        TEEC_InvokeCommand(&certta.session, CERT_CMD_PROVISION_KEYS, &op, &origin);
    if (res == TEEC_ERROR_TARGET_DEAD) __builtin_trap();  // the TA panicked
    return 0;
}
