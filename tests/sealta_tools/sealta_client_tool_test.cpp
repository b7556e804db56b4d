// sealta-client as a person runs it.  The seal and unseal round trips need the sealta TA
// in the build's TA folder and skip until it is there.
#include <tee_client_api.h>

#include "SealtaClient.h"
#include "ToolRun.h"

using namespace sealta_tools_test;

namespace {

class SealtaClientToolTest : public ToolTest {
protected:
    testsupport::RunResult client(std::vector<std::string> args, std::vector<std::string> env = {})
    {
        return run(SEALTA_CLIENT_PATH, std::move(args), std::move(env));
    }

    // Runs the client and returns what it wrote to --out.
    ByteArray through(const std::string &command, const ByteArray &input, bool foreign = false)
    {
        const std::string in = file("in", input), out = m_dir / "out";
        std::vector<std::string> args{command, "--in", in, "--out", out};
        if (foreign) args.push_back("--foreign");
        const auto r = client(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");
        const ByteArray result = read(out);
        std::remove(out.c_str());
        return result;
    }

    // A failing run: exit 1, one line naming the reason, no output file.
    void expectFailure(const std::vector<std::string> &args, const std::string &message,
                       const std::vector<std::string> &env = {})
    {
        std::remove((m_dir / "out").c_str());
        const auto r = client(args, env);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        expectOneLineError(r, "sealta-client");
        EXPECT_FALSE(testsupport::exists(m_dir / "out"));
    }

    bool sealtaBuilt() const { return testsupport::exists(SEALTA_TA_FILE); }
};

} // namespace

TEST_F(SealtaClientToolTest, ReportsMisuseInOneLine)
{
    const std::string in = file("in", bytesOf("data")), out = m_dir / "out";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{}, "no command given"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"seal", "--in", in}, "--out is required"},
        {{"unseal", "--out", out}, "--in is required"},
        {{"unseal", "--in"}, "--in needs a value"},
        {{"seal", "--in", in, "--out", out, "--foreign"}, "unknown option --foreign"},
        {{"unseal", "--in", in, "--out", out, "--verbose"}, "unknown option --verbose"},
        {{"unseal", in}, "unexpected argument '" + in + "'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto r = client(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(see sealta-client --help)"), std::string::npos) << r.err;
        expectOneLineError(r, "sealta-client");
    }
    EXPECT_FALSE(testsupport::exists(out));
}

TEST_F(SealtaClientToolTest, HelpForTheProgramAndEachCommand)
{
    struct Case {
        std::vector<std::string> args;
        const char *usage;
    };
    const Case cases[] = {
        {{"--help"}, "Usage: sealta-client COMMAND [OPTIONS]\n"},
        {{"seal", "--help"}, "Usage: sealta-client seal --in FILE --out FILE\n"},
        {{"unseal", "-h"}, "Usage: sealta-client unseal --in FILE --out FILE [--foreign]\n"},
        // Help wins over whatever else is on the line.
        {{"unseal", "--in", "x", "--help"}, "Usage: sealta-client unseal"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto r = client(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind(c.usage, 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(SealtaClientToolTest, FailsInOneLineWithoutWritingOutput)
{
    const std::string out = m_dir / "out", missing = m_dir / "missing";
    const std::string empty = file("empty", {}), data = file("data", bytesOf("data"));
    testsupport::TempDir noTas("sealta-no-tas");

    expectFailure({"seal", "--in", missing, "--out", out}, "cannot read " + missing);
    expectFailure({"unseal", "--in", missing, "--out", out, "--foreign"}, "cannot read " + missing);
    expectFailure({"seal", "--in", empty, "--out", out}, "is empty");
    // Without the TA the result is named in words.
    expectFailure({"seal", "--in", data, "--out", out},
                  "cannot open a session with sealta: TEE_ERROR_ITEM_NOT_FOUND",
                  {"TEE_HOST_TA_DIR=" + noTas.path()});
}

TEST_F(SealtaClientToolTest, SealsAndUnsealsFiles)
{
    if (!sealtaBuilt()) GTEST_SKIP() << "the sealta TA is not built yet: " << SEALTA_TA_FILE;
    const std::string out = m_dir / "out";

    // Nothing sealed yet: no key, and unsealing never makes one.
    expectFailure({"unseal", "--in", file("early", ByteArray(48, 1)), "--out", out},
                  "TEE_ERROR_ITEM_NOT_FOUND");

    for (size_t n : {1, 16, 1000}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        const ByteArray plain = patterned(n, unsigned(n));
        const ByteArray first = through("seal", plain);
        const ByteArray second = through("seal", plain);
        EXPECT_EQ(first.size(), sealta::sealedSize(n));
        EXPECT_NE(first, second) << "each seal draws a fresh IV";
        EXPECT_EQ(through("unseal", first), plain);
        EXPECT_EQ(through("unseal", second), plain);
    }
    expectFailure({"unseal", "--in", file("short", ByteArray(31, 1)), "--out", out},
                  "TEE_ERROR_BAD_PARAMETERS");
}

TEST_F(SealtaClientToolTest, UnsealsForeignBlobsThroughTheUnwrapTa)
{
    if (!sealtaBuilt()) GTEST_SKIP() << "the sealta TA is not built yet: " << SEALTA_TA_FILE;
    const std::string out = m_dir / "out";
    for (size_t n : {0, 1, 300}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        const ByteArray plain = patterned(n, unsigned(n));
        const std::string blob = m_dir / "blob";
        const auto r = run(UNWRAP_BLOB_PATH, {"--in", file("plain", plain), "--out", blob});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(through("unseal", read(blob), true), plain);
    }

    // sealta reports any refusal of the unwrap TA as TEE_ERROR_GENERIC.
    ByteArray blob = read(m_dir / "blob");
    blob.back() ^= 1;
    expectFailure({"unseal", "--in", file("changed", blob), "--out", out, "--foreign"},
                  "TEE_ERROR_GENERIC");
    expectFailure({"unseal", "--in", file("short", ByteArray(271, 1)), "--out", out, "--foreign"},
                  "TEE_ERROR_GENERIC");
}
