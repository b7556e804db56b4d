// certta and sealta against a client that changes its shared memory during a call. On
// OP-TEE a client's registered memory is mapped into the TA, and another thread of the
// client may write it at any moment; here a host TEE hook does that write at a chosen
// Internal API call, so each case hits the same moment every run. Each TA must work on
// copies of what it checks and write to the client only its results.
#include <certta_ta.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sealta_ta.h>
#include <tee_client_api.h>
#include <tee_host.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "CertTemplate.h"
#include "CerttaClient.h"
#include "FactoryBlob.h"
#include "RsaKeyBlob.h"
#include "SealtaSession.h"
#include "TestCertificates.h"
#include "TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

const TEEC_UUID kCertta = TA_CERTTA_UUID;
const TEEC_UUID kSealta = TA_SEALTA_UUID;
const char kMac[] = "00:11:22:33:44:55";

// What a hook does: writes `bytes` at `offset` into the client's buffer, once.
struct Rewrite {
    uint8_t* buffer = nullptr;
    size_t offset = 0;
    Bytes bytes;
    int calls = 0;
};

void rewrite(void* context) {
    auto* r = static_cast<Rewrite*>(context);
    if (r->calls++ == 0) std::memcpy(r->buffer + r->offset, r->bytes.data(), r->bytes.size());
}

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Fresh storage, one context, and no hook left behind.
class ClientMemory : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TEE_HOST_STORAGE_DIR", (m_folder / "storage").c_str(), 1);
        ::setenv("TEE_HOST_DEVICE_ID", "12345678-9abc-def0-0102-030405060708", 1);
        m_panics = teehost_panic_count();
        m_leaks = teehost_leak_count();
        ASSERT_EQ(TEEC_InitializeContext(nullptr, &m_context), TEEC_SUCCESS);
    }
    void TearDown() override {
        teehost_clear_api_hooks();
        for (auto& shm : m_shared) TEEC_ReleaseSharedMemory(shm.get());
        TEEC_FinalizeContext(&m_context);
        EXPECT_EQ(teehost_leak_count(), m_leaks);
        EXPECT_EQ(teehost_panic_count(), m_panics);
        ::unsetenv("TEE_HOST_DEVICE_ID");
        ::unsetenv("TEE_HOST_STORAGE_DIR");
    }

    void open(TEEC_Session* session, const TEEC_UUID& uuid) {
        ASSERT_EQ(TEEC_OpenSession(&m_context, session, &uuid, TEEC_LOGIN_PUBLIC, nullptr, nullptr,
                                   nullptr),
                  TEEC_SUCCESS);
    }

    // The client's own buffer, registered as shared memory.
    TEEC_SharedMemory* share(Bytes& buffer, uint32_t flags) {
        m_shared.push_back(std::make_unique<TEEC_SharedMemory>());
        TEEC_SharedMemory* shm = m_shared.back().get();
        shm->buffer = buffer.data();
        shm->size = buffer.size();
        shm->flags = flags;
        EXPECT_EQ(TEEC_RegisterSharedMemory(&m_context, shm), TEEC_SUCCESS);
        return shm;
    }

    testsupport::TempDir m_folder{"client-memory"};
    TEEC_Context m_context{};
    std::vector<std::unique_ptr<TEEC_SharedMemory>> m_shared;
    uint64_t m_panics = 0;
    uint64_t m_leaks = 0;
};

// make-cert with the template in registered memory, rewritten once certta has checked
// its signature (it reads the device id next): the certificate is the one of the template
// as the issuer signed it, never of the rewritten bytes.
TEST_F(ClientMemory, ATemplateRewrittenAfterItsCheckIsNotWhatGetsSigned) {
    KeyPtr issuer(EVP_RSA_gen(2048)), device(EVP_RSA_gen(2048));
    const testsupport::CertPtr issuerCert = testsupport::issuerCertificate(issuer.get());
    certta::CerttaClient client;
    ASSERT_EQ(client.open(), TEEC_SUCCESS);
    ASSERT_EQ(client.provision(certta::keyBlobFromKey(issuer.get()),
                               certta::keyBlobFromKey(device.get())),
              TEEC_SUCCESS);
    certta::TemplateRequest request;
    request.issuerKey = issuer.get();
    request.issuerCert = issuerCert.get();
    request.notBefore = std::time(nullptr) - 3600;
    request.notAfter = std::time(nullptr) + 3600;
    Bytes templ;
    std::string error;
    ASSERT_TRUE(certta::makeTemplate(request, &templ, &error)) << error;
    Bytes reference = templ;
    ASSERT_EQ(client.makeDeviceCert(kMac, &reference), TEEC_SUCCESS);
    client.close();

    // The issuer's name in the to-be-signed part becomes another's.
    const char name[] = "Test Issuer";
    const auto at = std::search(templ.begin(), templ.end(), name, name + sizeof name - 1);
    ASSERT_NE(at, templ.end());
    Bytes buffer = templ;
    Rewrite change{buffer.data(), size_t(at - templ.begin()), Bytes{'E', 'v', 'i', 'l'}};
    teehost_set_api_hook("TEE_GetPropertyAsUUID", rewrite, &change);

    TEEC_Session session{};
    open(&session, kCertta);
    TEEC_SharedMemory* shm = share(buffer, TEEC_MEM_INPUT | TEEC_MEM_OUTPUT);
    char mac[] = "00:11:22:33:44:55";
    Bytes echo(200, 0);
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_WHOLE,
                                     TEEC_MEMREF_TEMP_INOUT, TEEC_NONE);
    op.params[0].tmpref = {mac, 17};
    op.params[1].memref = {shm, 0, 0};
    op.params[2].tmpref = {echo.data(), echo.size()};
    const TEEC_Result res = TEEC_InvokeCommand(&session, CERT_CMD_MAKE_DEVICE_CERT, &op, nullptr);
    TEEC_CloseSession(&session);
    EXPECT_EQ(change.calls, 1) << "the hook's moment never came";
    ASSERT_EQ(res, TEEC_SUCCESS);
    EXPECT_EQ(buffer, reference);
}

// seal with its output in registered memory, overwritten where the IV goes as the cipher
// starts: the IV is sealta's own, random, and the output unseals to the input.
TEST_F(ClientMemory, TheClientCannotChooseTheIv) {
    const Bytes plain = sealtasupport::pattern(100, 5);
    Bytes input = plain;
    Bytes sealed(SEAL_SEALED_SIZE(plain.size()), 0);
    const Bytes chosenIv(16, 0x11);
    Rewrite change{sealed.data(), 0, chosenIv};
    teehost_set_api_hook("TEE_CipherInit", rewrite, &change);

    TEEC_Session session{};
    open(&session, kSealta);
    TEEC_SharedMemory* in = share(input, TEEC_MEM_INPUT);
    TEEC_SharedMemory* out = share(sealed, TEEC_MEM_OUTPUT);
    TEEC_Operation op{};
    op.paramTypes =
        TEEC_PARAM_TYPES(TEEC_MEMREF_WHOLE, TEEC_VALUE_INPUT, TEEC_MEMREF_WHOLE, TEEC_NONE);
    op.params[0].memref = {in, 0, 0};
    op.params[1].value.a = 1;
    op.params[2].memref = {out, 0, 0};
    ASSERT_EQ(TEEC_InvokeCommand(&session, SEAL_CMD_SEAL, &op, nullptr), TEEC_SUCCESS);
    TEEC_CloseSession(&session);
    teehost_clear_api_hooks();
    EXPECT_EQ(change.calls, 1);
    EXPECT_NE(Bytes(sealed.begin(), sealed.begin() + 16), chosenIv);

    sealtasupport::SealtaSession check;
    ASSERT_TRUE(check.opened());
    const sealtasupport::SealtaSession::Result r = check.unseal(sealed);
    ASSERT_EQ(r.code, TEEC_SUCCESS);
    EXPECT_EQ(r.out, plain);
}

// A factory blob in registered memory whose body changes after the unwrap TA checked its
// tag (as it starts decrypting): the body that was checked is the one decrypted, so the
// data is the blob's own, never a decryption of bytes nobody vouched for.
TEST_F(ClientMemory, AFactoryBlobChangedAfterItsTagIsNotDecrypted) {
    const Bytes plain = sealtasupport::pattern(64, 7);
    Bytes blob = unwrapta::makeFactoryBlob(plain);
    ASSERT_EQ(blob.size(), size_t(SEAL_FOREIGN_HEAD_SIZE) + 64);
    Bytes output(64, 0);
    Rewrite change{blob.data(), SEAL_FOREIGN_HEAD_SIZE + 20,
                   Bytes{uint8_t(blob[SEAL_FOREIGN_HEAD_SIZE + 20] ^ 0x80)}};
    teehost_set_api_hook("TEE_CipherInit", rewrite, &change);

    TEEC_Session session{};
    open(&session, kSealta);
    TEEC_SharedMemory* in = share(blob, TEEC_MEM_INPUT);
    TEEC_Operation op{};
    op.paramTypes =
        TEEC_PARAM_TYPES(TEEC_MEMREF_WHOLE, TEEC_VALUE_INPUT, TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE);
    op.params[0].memref = {in, 0, 0};
    op.params[1].value.a = 0;
    op.params[2].tmpref = {output.data(), output.size()};
    const TEEC_Result res = TEEC_InvokeCommand(&session, SEAL_CMD_UNSEAL, &op, nullptr);
    TEEC_CloseSession(&session);
    EXPECT_EQ(change.calls, 1) << "the hook's moment never came";
    if (res == TEEC_SUCCESS) {
        EXPECT_EQ(output, plain) << "bytes decrypted that were not the ones checked";
    } else {
        EXPECT_EQ(output, Bytes(64, 0)) << "a refused blob left data with the caller";
    }
}

}  // namespace
