// The certta-client program, run as its own process against the same storage: keys
// persist across client processes.
#include "CerttaFixture.h"
#include "TestSupport.h"

#include <sys/wait.h>

#include <cstdio>

#include <openssl/pem.h>

using namespace certta_test;

namespace {


} // namespace

TEST_F(CerttaTest, KeysPersistAcrossClientProcesses)
{
    const std::string issuerPem = m_folder / "issuer.pem";
    const std::string devicePem = m_folder / "device.pem";
    {
        FILE *f = std::fopen(issuerPem.c_str(), "w");
        PEM_write_PrivateKey(f, s_issuer.get(), nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
        f = std::fopen(devicePem.c_str(), "w");
        PEM_write_PrivateKey(f, s_device.get(), nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
    }
    const std::string out = m_folder / "out";
    EXPECT_EQ(runTool("is-provisioned", out).output, "not provisioned\n");

    // Another process provisions; this one signs with what it stored.
    RunResult r = runTool("provision --issuer-key " + issuerPem + " --device-key " + devicePem, out);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(provisioned());
    const Bytes digest = sha("SHA256", "across processes");
    Bytes signature;
    ASSERT_EQ(m_client.sign(digest, &signature), TEEC_SUCCESS);
    EXPECT_TRUE(opensslVerifies(certta::publicKeyPem(s_device.get()), digest, signature, "sha256"));

    // And the other way round: the program signs, its public key matches ours.
    writeFile(m_folder / "digest.bin", digest.data(), digest.size());
    r = runTool("sign --digest " + (m_folder / "digest.bin") + " --out " + (m_folder / "tool.sig"), out);
    ASSERT_EQ(r.status, 0) << r.output;
    std::ifstream sigFile(m_folder / "tool.sig", std::ios::binary);
    const Bytes toolSignature((std::istreambuf_iterator<char>(sigFile)), {});
    EXPECT_EQ(toolSignature, signature);
    r = runTool("public-key", out);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output, certta::publicKeyPem(s_device.get()));
    EXPECT_EQ(runTool("is-provisioned", out).output, "provisioned\n");
}

TEST_F(CerttaTest, ToolReportsMisuseAndFailuresClearly)
{
    const std::string out = m_folder / "out";
    writeFile(m_folder / "notakey.pem", "hello\n");
    writeFile(m_folder / "digest33", std::string(33, 'x'));
    struct Case {
        std::string args;
        int status;
        const char *message;
    };
    const Case cases[] = {
        {"--help", 0, "Usage: certta-client"},
        {"", 2, "no command given"},
        {"frobnicate", 2, "unknown command 'frobnicate'"},
        {"provision", 2, "--issuer-key is required"},
        {"sign --digest", 2, "--digest needs a value"},
        {"is-provisioned --verbose yes", 2, "unknown option --verbose"},
        {"provision --issuer-key " + (m_folder / "missing.pem"), 1, "cannot open"},
        {"provision --issuer-key " + (m_folder / "notakey.pem"), 1, "holds no PEM private key"},
        {"sign --digest " + (m_folder / "digest33"), 1, "CERT_ERR_NO_DEVICE_KEY"},
        {"public-key", 1, "no device key: TEE_ERROR_ITEM_NOT_FOUND"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const RunResult r = runTool(c.args, out);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
}
