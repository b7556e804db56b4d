// A fresh host TEE storage per test, a certta session, and OpenSSL keys made once.
#pragma once

#include <certta_ta.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <tee_client_api.h>
#include <tee_host.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "CerttaClient.h"
#include "RsaKeyBlob.h"
#include "RsaTestKeys.h"
#include "TestSupport.h"

namespace certta_test {

using certta::Bytes;

// Deleter letting KeyPtr free an OpenSSL key with EVP_PKEY_free.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// A fresh RSA key of the given size and public exponent.
inline KeyPtr rsaKey(int bits, unsigned exponent) {
    // Moves the key out of testsupport's pointer into a KeyPtr, so exactly one owner frees it.
    return KeyPtr(testsupport::rsaKey(bits, exponent).release());
}

inline void writeFile(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), std::streamsize(size));
}

inline void writeFile(const std::string& path, const std::string& text) {
    writeFile(path, text.data(), text.size());
}

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "certta-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, which is why it gets the string's writable buffer.
        m_path = mkdtemp(pattern.data());
    }
    // Removes the folder and everything in it, including the per-test TEE storage.
    ~TempFolder() { std::filesystem::remove_all(m_path); }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

class CerttaTest : public ::testing::Test {
protected:
    // Both 2048-bit keys are made once and shared by every test in the suite, since generating
    // them is slow. The s_issuer check skips regeneration on later calls.
    static void SetUpTestSuite() {
        if (s_issuer) return;
        s_issuer.reset(EVP_RSA_gen(2048));
        s_device.reset(EVP_RSA_gen(2048));
    }

    void SetUp() override {
        // Set before the session opens, so this test's TEE storage starts empty inside its own
        // temporary folder.
        setenv("TEE_HOST_STORAGE_DIR", (m_folder / "storage").c_str(), 1);
        // Baselines taken now, so TearDown counts only the panics and leaks of this test.
        m_panics = teehost_panic_count();
        m_leaks = teehost_leak_count();
        ASSERT_EQ(m_client.open(), TEEC_SUCCESS);
    }

    void TearDown() override {
        // Closing first, so whatever the session releases is freed before the leak count is read.
        m_client.close();
        // certta releases everything on every path and never panics on its own.
        EXPECT_EQ(teehost_leak_count(), m_leaks);
        EXPECT_EQ(teehost_panic_count(), m_panics);
        unsetenv("TEE_HOST_STORAGE_DIR");
    }

    void provision() {
        ASSERT_EQ(provisionWith(blobOf(s_issuer.get()), blobOf(s_device.get())), TEEC_SUCCESS);
    }
    TEEC_Result provisionWith(const Bytes& issuer, const Bytes& device) {
        return m_client.provision(issuer, device);
    }
    static Bytes blobOf(EVP_PKEY* key) { return certta::keyBlobFromKey(key); }

    bool provisioned() {
        bool yes = false;
        EXPECT_EQ(m_client.isProvisioned(&yes), TEEC_SUCCESS);
        return yes;
    }

    // Verifies with the openssl command line, as a relying party would.
    bool opensslVerifies(const std::string& publicPem, const Bytes& digest, const Bytes& signature,
                         const char* md) {
        writeFile(m_folder / "pub.pem", publicPem);
        writeFile(m_folder / "digest", digest.data(), digest.size());
        writeFile(m_folder / "sig", signature.data(), signature.size());
        const std::string cmd = "openssl pkeyutl -verify -pubin -inkey " + (m_folder / "pub.pem") +
                                " -in " + (m_folder / "digest") + " -sigfile " +
                                (m_folder / "sig") + " -pkeyopt digest:" + md + " >" +
                                (m_folder / "verify.out") + " 2>&1";
        return std::system(cmd.c_str()) == 0;
    }

    static Bytes sha(const char* md, const std::string& message) {
        // Sized for any digest, then cut to the length EVP_Digest reports; "sha256" gives 32
        // bytes.
        Bytes out(EVP_MAX_MD_SIZE);
        unsigned int n = 0;
        EVP_Digest(message.data(), message.size(), out.data(), &n, EVP_get_digestbyname(md),
                   nullptr);
        out.resize(n);
        return out;
    }

    static inline KeyPtr s_issuer;
    static inline KeyPtr s_device;
    TempFolder m_folder;
    certta::CerttaClient m_client;
    uint64_t m_panics = 0;
    uint64_t m_leaks = 0;
};

struct RunResult {
    int status;
    std::string output;
};

// Runs a shell command line (a list too); standard output and error go to outputFile, then
// come back in output.
inline RunResult runShell(const std::string& command, const std::string& outputFile) {
    // The parentheses make a command list redirect as a whole. A command that did not exit
    // normally (a signal) reports status -1.
    const int raw = std::system(("(" + command + ") >" + outputFile + " 2>&1").c_str());
    std::ifstream in(outputFile, std::ios::binary);
    std::string output((std::istreambuf_iterator<char>(in)), {});
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, output};
}

// certta-client with these arguments (through the emulator in a cross build).
inline RunResult runTool(const std::string& args, const std::string& outputFile) {
    // shellProgram gives the command line that starts certta-client, through the emulator in a
    // cross build.
    return runShell(testsupport::shellProgram(CERTTA_CLIENT_PATH) + " " + args, outputFile);
}

}  // namespace certta_test
