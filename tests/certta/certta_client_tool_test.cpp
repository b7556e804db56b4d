// The certta-client program, run as its own process against the same storage: keys
// persist across client processes.
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <sys/wait.h>

#include <cstdio>

#include "CerttaFixture.h"
#include "TestSupport.h"

using namespace certta_test;

namespace {

// Writes the key as unencrypted PEM and returns the path, so a call can sit inside an initialiser.
std::string writePem(const std::string& path, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    return path;
}

}  // namespace

// Keys that could never make a right certificate are refused before anything is stored,
// with the reason.
TEST_F(CerttaTest, ProvisionRefusesKeysThatCannotMakeARightCertificate) {
    const std::string out = m_folder / "out";
    const std::string issuer = writePem(m_folder / "issuer.pem", s_issuer.get());
    // According to the expected messages, the three keys differ from the issuer and device keys:
    // e3 has public exponent 3, small has 1024 bits, and large has 3072 bits.
    const KeyPtr e3 = rsaKey(2048, 3), small = rsaKey(1024, 65537), large = rsaKey(3072, 65537);
    ASSERT_TRUE(e3 && small && large);
    const std::string e3Pem = writePem(m_folder / "e3.pem", e3.get());
    const std::string smallPem = writePem(m_folder / "small.pem", small.get());
    const std::string largePem = writePem(m_folder / "large.pem", large.get());
    struct Case {
        std::string args;
        std::string message;
    };
    // The first two rows reject the device key; the last two give no --device-key and reject the
    // issuer key itself, so both keys are checked.
    const Case cases[] = {
        {"provision --issuer-key " + issuer + " --device-key " + e3Pem,
         e3Pem + ": the device key is RSA (2048 bits, public exponent 3); its certificate needs "
                 "RSA-2048 with public exponent 65537, the key the template's public key stands "
                 "for\n"},
        {"provision --issuer-key " + issuer + " --device-key " + smallPem,
         smallPem + ": the device key is RSA (1024 bits, public exponent 65537); its "
                    "certificate needs RSA-2048 with public exponent 65537"},
        {"provision --issuer-key " + largePem,
         largePem + ": the issuer key is RSA (3072 bits); certta signs with RSA-2048 keys only\n"},
        {"provision --issuer-key " + smallPem,
         smallPem + ": the issuer key is RSA (1024 bits); certta signs with RSA-2048 keys only\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const RunResult r = runTool(c.args, out);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_EQ(r.output.rfind("certta-client: " + c.message, 0), 0u) << r.output;
        // After every refusal storage still reports not provisioned, which shows that the checks
        // run before anything is stored.
        EXPECT_EQ(runTool("is-provisioned", out).output, "not provisioned\n");
    }
}

TEST_F(CerttaTest, KeysPersistAcrossClientProcesses) {
    const std::string issuerPem = m_folder / "issuer.pem";
    const std::string devicePem = m_folder / "device.pem";
    {
        FILE* f = std::fopen(issuerPem.c_str(), "w");
        PEM_write_PrivateKey(f, s_issuer.get(), nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
        f = std::fopen(devicePem.c_str(), "w");
        PEM_write_PrivateKey(f, s_device.get(), nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
    }
    const std::string out = m_folder / "out";
    // Storage starts empty, so the later "provisioned" state can only come from the tool's run.
    EXPECT_EQ(runTool("is-provisioned", out).output, "not provisioned\n");

    // Another process provisions; this one signs with what it stored.
    RunResult r =
        runTool("provision --issuer-key " + issuerPem + " --device-key " + devicePem, out);
    ASSERT_EQ(r.status, 0) << r.output;
    // The in-process fixture sees what the separate tool process stored, so both read the same
    // storage.
    EXPECT_TRUE(provisioned());
    const Bytes digest = sha("SHA256", "across processes");
    Bytes signature;
    // This signature is made in this process with the device key that the tool stored.
    ASSERT_EQ(m_client.sign(digest, &signature), TEEC_SUCCESS);
    // Verification against s_device's public key shows that the stored device key is the one read
    // from devicePem and not a generated one.
    EXPECT_TRUE(opensslVerifies(certta::publicKeyPem(s_device.get()), digest, signature, "sha256"));

    // And the other way round: the program signs, its public key matches ours.
    writeFile(m_folder / "digest.bin", digest.data(), digest.size());
    r = runTool("sign --digest " + (m_folder / "digest.bin") + " --out " + (m_folder / "tool.sig"),
                out);
    ASSERT_EQ(r.status, 0) << r.output;
    std::ifstream sigFile(m_folder / "tool.sig", std::ios::binary);
    const Bytes toolSignature((std::istreambuf_iterator<char>(sigFile)), {});
    // The two signatures must be equal byte for byte, not merely both valid, so signing the same
    // digest with the same stored key gives the same output in both processes.
    EXPECT_EQ(toolSignature, signature);
    r = runTool("public-key", out);
    ASSERT_EQ(r.status, 0);
    // The tool prints the device public key as PEM on standard output, in exactly the form
    // certta::publicKeyPem gives.
    EXPECT_EQ(r.output, certta::publicKeyPem(s_device.get()));
    EXPECT_EQ(runTool("is-provisioned", out).output, "provisioned\n");
}

TEST_F(CerttaTest, ToolReportsMisuseAndFailuresClearly) {
    const std::string out = m_folder / "out";
    writeFile(m_folder / "notakey.pem", "hello\n");
    // 33 bytes matches none of the lengths the tool accepts (20, 32, 35 or 51), so this file
    // passes the read and fails the size check.
    writeFile(m_folder / "digest33", std::string(33, 'x'));
    struct Case {
        std::string args;
        int status;
        std::string message;
    };
    // Status 2 marks usage errors found while parsing the command line, 1 marks failures while
    // running, and 0 marks help.
    const Case cases[] = {
        {"--help", 0, "Usage: certta-client"},
        {"", 2, "no command given"},
        {"frobnicate", 2, "unknown command 'frobnicate'"},
        {"provision", 2, "--issuer-key is required"},
        {"sign --digest", 2, "--digest needs a value"},
        {"is-provisioned --verbose yes", 2, "unknown option --verbose"},
        {"provision --issuer-key " + (m_folder / "missing.pem"), 1,
         "cannot read " + (m_folder / "missing.pem") + ": No such file or directory"},
        {"provision --issuer-key " + (m_folder / "notakey.pem"), 1, "holds no PEM private key"},
        {"sign --digest " + (m_folder / "digest33"), 1,
         "digest33 is 33 bytes; a digest is 20 or 32 bytes (SHA-1 or SHA-256), or 35 or 51 "
         "bytes with its DigestInfo prefix"},
        {"sign --digest " + (m_folder / "digest33") + " --digest x", 2, "--digest given twice"},
        {"--frob x", 2,
         "unknown command '--frob' (commands: provision, is-provisioned, sign, "
         "public-key, make-cert, key-blob)"},
        {"public-key", 1, "no device key: TEE_ERROR_ITEM_NOT_FOUND"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const RunResult r = runTool(c.args, out);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
}
