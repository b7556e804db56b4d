// sealta-client as a person runs it.  The seal and unseal round trips need the sealta TA
// in the build's TA folder and skip until it is there.
#include <tee_client_api.h>

#include "SealtaClient.h"
#include "ToolRun.h"

using namespace sealta_tools_test;

namespace {

// Fixture for sealta-client: every run goes through ToolTest::run, so argv[0] is the program path
// and the host TEE storage lives in this test's temporary folder, which starts out empty for each
// test.
class SealtaClientToolTest : public ToolTest {
protected:
    // Arguments are moved on to run(), which puts the program path in front and adds
    // TEE_HOST_STORAGE_DIR to the environment.
    testsupport::RunResult client(std::vector<std::string> args,
                                  std::vector<std::string> env = {}) {
        return run(SEALTA_CLIENT_PATH, std::move(args), std::move(env));
    }

    // Runs the client and returns what it wrote to --out.
    ByteArray through(const std::string& command, const ByteArray& input, bool foreign = false) {
        // Input and output always use the fixed names "in" and "out" in the temporary folder, so a
        // later call overwrites what an earlier one left.
        const std::string in = file("in", input), out = m_dir / "out";
        std::vector<std::string> args{command, "--in", in, "--out", out};
        if (foreign) args.push_back("--foreign");
        const auto r = client(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // A successful run prints nothing on either stream: all its data goes to the --out file.
        EXPECT_EQ(r.out + r.err, "");
        const ByteArray result = read(out);
        // The output file is removed after reading, so a later expectFailure that checks "no
        // output file" sees only what its own run wrote.
        std::remove(out.c_str());
        return result;
    }

    // A failing run: exit 1, one line naming the reason, no output file.
    void expectFailure(const std::vector<std::string>& args, const std::string& message,
                       const std::vector<std::string>& env = {}) {
        // Any "out" left by an earlier step is removed first; otherwise the check at the end could
        // not tell whether this run wrote it.
        std::remove((m_dir / "out").c_str());
        const auto r = client(args, env);
        EXPECT_EQ(r.status, 1) << r.err;
        // Only a substring is matched, so the message may carry more text, such as the file name,
        // before or after it.
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        expectOneLineError(r, "sealta-client");
        EXPECT_FALSE(testsupport::exists(m_dir / "out"));
    }

    // The round-trip tests call this first and skip when the sealta TA file is absent from the
    // build.
    bool sealtaBuilt() const { return testsupport::exists(SEALTA_TA_FILE); }
};

}  // namespace

// Usage errors exit with status 2, not 1. Each message also points at --help, and none of them
// creates the output file.
TEST_F(SealtaClientToolTest, ReportsMisuseInOneLine) {
    const std::string in = file("in", bytesOf("data")), out = m_dir / "out";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // --foreign is accepted only by unseal, so seal reports it as unknown. A leading option such
    // as --frob is read as the command name, and its message lists the valid commands.
    const Case cases[] = {
        {{}, "no command given"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"seal", "--in", in}, "--out is required"},
        {{"unseal", "--out", out}, "--in is required"},
        {{"unseal", "--in"}, "--in needs a value"},
        {{"seal", "--in", in, "--out", out, "--foreign"}, "unknown option --foreign"},
        {{"unseal", "--in", in, "--out", out, "--verbose"}, "unknown option --verbose"},
        {{"unseal", in}, "unexpected argument '" + in + "'"},
        {{"seal", "--in", in, "--in", in, "--out", out}, "--in given twice"},
        {{"--frob", "x"}, "unknown command '--frob' (commands: seal, unseal)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto r = client(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(see sealta-client --help)"), std::string::npos) << r.err;
        expectOneLineError(r, "sealta-client");
    }
    // No usage error may create the output file, even in the cases where --out was given.
    EXPECT_FALSE(testsupport::exists(out));
}

// Help exits 0, writes only to standard output, and wins over any other option on the line.
TEST_F(SealtaClientToolTest, HelpForTheProgramAndEachCommand) {
    struct Case {
        std::vector<std::string> args;
        const char* usage;
    };
    const Case cases[] = {
        {{"--help"}, "Usage: sealta-client COMMAND [OPTIONS]\n"},
        {{"seal", "--help"}, "Usage: sealta-client seal --in FILE --out FILE\n"},
        {{"unseal", "-h"}, "Usage: sealta-client unseal --in FILE --out FILE [--foreign]\n"},
        // Help wins over whatever else is on the line.
        {{"unseal", "--in", "x", "--help"}, "Usage: sealta-client unseal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto r = client(c.args);
        EXPECT_EQ(r.status, 0);
        // rfind(usage, 0) returns 0 only when the output starts with the usage line, so text that
        // follows the usage line is allowed.
        EXPECT_EQ(r.out.rfind(c.usage, 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
    // The limit of foreign data is in the help.
    EXPECT_NE(client({"--help"}).out.find("(at most 33040 bytes: 32768 bytes of data)"),
              std::string::npos);
}

// Runtime failures exit with 1, not the usage status 2. None of these cases needs the TA to be
// built: each fails before sealta is reached, or fails because the TA is not found.
TEST_F(SealtaClientToolTest, FailsInOneLineWithoutWritingOutput) {
    const std::string out = m_dir / "out", missing = m_dir / "missing";
    const std::string empty = file("empty", {}), data = file("data", bytesOf("data"));
    // This is an empty folder passed as TEE_HOST_TA_DIR, so the host TEE finds no TA there and the
    // message must name the path it looked up.
    testsupport::TempDir noTas("sealta-no-tas");

    expectFailure({"seal", "--in", missing, "--out", out},
                  "cannot read " + missing + ": No such file or directory");
    expectFailure({"unseal", "--in", missing, "--out", out, "--foreign"}, "cannot read " + missing);
    // The temporary folder itself is passed as the input, to check that a directory is refused by
    // name rather than read.
    expectFailure({"seal", "--in", m_dir.path(), "--out", out},
                  "cannot read " + m_dir.path() + ": it is a folder");
    expectFailure({"seal", "--in", empty, "--out", out}, "is empty");
    // Without the TA the result is named in words.
    expectFailure({"seal", "--in", data, "--out", out},
                  "cannot open a session with sealta: TEE_ERROR_ITEM_NOT_FOUND (the TA is not "
                  "there: the host TEE looked for " +
                      noTas.path() +
                      "/84a205f9-fdc1-46cd-820c-0f9638e1e11e.ta; TEE_HOST_TA_DIR names the "
                      "folder of the TAs)",
                  {"TEE_HOST_TA_DIR=" + noTas.path()});
}

// Each failure a person meets says what went wrong and what to do, in one line.
TEST_F(SealtaClientToolTest, FailuresSayTheCauseAndWhatToDo) {
    // Everything below needs the real TA: the key and storage messages come from a session that
    // opened.
    if (!sealtaBuilt()) GTEST_SKIP() << "the sealta TA is not built yet: " << SEALTA_TA_FILE;
    const std::string out = m_dir / "out";
    const std::string data = file("data", bytesOf("some data"));
    // unwrap-blob makes a genuine factory blob. It is reused below as the input that looks valid
    // but lacks --foreign.
    const auto blob = run(UNWRAP_BLOB_PATH, {"--in", data, "--out", m_dir / "blob"});
    ASSERT_EQ(blob.status, 0) << blob.err;
    const std::string factoryBlob = m_dir / "blob";

    // Nothing sealed yet: no key, and unsealing never makes one.
    expectFailure({"unseal", "--in", file("early", ByteArray(48, 1)), "--out", out},
                  "TEE_ERROR_ITEM_NOT_FOUND (this device has no sealing key: nothing was sealed "
                  "here yet; sealta keeps it in the host TEE's storage folder " +
                      (m_dir / "storage") + " (TEE_HOST_STORAGE_DIR names another))");
    // A storage folder that cannot be made: a plain file stands where it would go.
    file("storage", bytesOf("not a folder"));
    // A plain file named "storage" stands where the storage folder would go, so sealta cannot
    // create its key there and the message must name that folder.
    expectFailure({"seal", "--in", data, "--out", out},
                  "TEE_ERROR_STORAGE_NOT_AVAILABLE (sealta keeps its key in the host TEE's "
                  "storage folder " +
                      (m_dir / "storage") +
                      " (TEE_HOST_STORAGE_DIR names another), which cannot be written)");
    // The blocking file is removed so that the next seal can create the storage folder and a key.
    std::remove((m_dir / "storage").c_str());

    // One seal and unseal round trip creates this device's key. Without it, the factory-blob case
    // below would fail with "no sealing key" instead of reaching decryption.
    ASSERT_EQ(through("unseal", through("seal", bytesOf("x"))), bytesOf("x"));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string message;
    };
    // The limits come from the messages: sealed data needs at least 32 bytes, a factory blob at
    // least the 272-byte head, and 33041 is one byte over the 33040 maximum (272 + 32768).
    const Case cases[] = {
        {"text",
         {"unseal", "--in", file("text", bytesOf("hello\n")), "--out", out},
         "text is not sealed data: sealed data is a 16-byte IV and whole 16-byte blocks, 32 "
         "bytes or more (it is 6 bytes)"},
        {"too short for a factory blob",
         {"unseal", "--in", file("short", ByteArray(271, 1)), "--out", out, "--foreign"},
         "short is not a factory blob: it is 271 bytes, less than the 272-byte head"},
        {"too long for sealta",
         {"unseal", "--in", file("long", ByteArray(33041, 1)), "--out", out, "--foreign"},
         "long is 33041 bytes: sealta unseals factory blobs of at most 33040 bytes (32768 "
         "bytes of data)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectFailure(c.args, c.message);
    }

    // A factory blob without --foreign. Without a MAC, about one blob in 256 decrypts to
    // valid padding by chance and "unseals" to garbage; fresh blobs are drawn until one
    // does not.
    testsupport::RunResult r;
    // Each try writes a fresh blob with a new IV. The loop stops at the first run that exits 1, so
    // eight tries all decrypting to valid padding would be needed for a false failure.
    for (int tries = 0; tries < 8 && r.status != 1; ++tries) {
        ASSERT_EQ(run(UNWRAP_BLOB_PATH, {"--in", data, "--out", factoryBlob}).status, 0);
        r = client({"unseal", "--in", factoryBlob, "--out", out});
    }
    EXPECT_EQ(r.status, 1);
    // The message lists the possible causes together, because without --foreign the tool cannot
    // tell them apart.
    EXPECT_NE(r.err.find("(it does not unseal with this device's key: sealed on another "
                         "device, damaged, or a factory blob, which needs --foreign)"),
              std::string::npos)
        << r.err;
}

// '-' is standard input and output, and the largest factory blob unseals.
TEST_F(SealtaClientToolTest, DashIsStandardInputAndOutput) {
    // The largest accepted factory blob is used: 32768 data bytes give a blob of 33040 bytes, the
    // 272-byte head plus a body with no partial block.
    if (!sealtaBuilt()) GTEST_SKIP() << "the sealta TA is not built yet: " << SEALTA_TA_FILE;
    const ByteArray plain = patterned(32768);
    const auto blob = run(UNWRAP_BLOB_PATH, {"--in", file("plain", plain), "--out", "-"});
    ASSERT_EQ(blob.status, 0) << blob.err;
    ASSERT_EQ(blob.out.size(), 33040u);
    // runAs is called directly so the blob can be fed on standard input. The storage variable that
    // run() would add is therefore given by hand, and argv[0] is the bare program name.
    const auto r = testsupport::runAs(
        SEALTA_CLIENT_PATH, {"sealta-client", "unseal", "--foreign", "--in", "-", "--out", "-"},
        blob.out, {"TEE_HOST_STORAGE_DIR=" + (m_dir / "storage")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(bytesOf(r.out), plain);
    // This guards against the tool creating a file literally named "-" in the working directory
    // instead of using the standard streams.
    EXPECT_FALSE(testsupport::exists("-"));
}

// Memory that runs out while the input is read is a failure like any other, not an abort.
TEST_F(SealtaClientToolTest, RunningOutOfMemoryIsAFailure) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Under a sanitizer the tools could not start at all inside the address-space limit.
    GTEST_SKIP() << "a sanitizer's runtime needs more address space than the limit leaves";
#endif
    // Under an emulator the limit would fall on the emulator, not on the tool.
    if (!testsupport::emulatorWords().empty())
        GTEST_SKIP() << "the emulator needs the address space";
    // Both tools read /dev/zero, which never ends, so the input buffer keeps growing until an
    // allocation fails.
    for (const auto& [program, args] :
         {std::pair<std::string, std::string>{SEALTA_CLIENT_PATH, " seal --in /dev/zero --out "},
          {UNWRAP_BLOB_PATH, " --in /dev/zero --out "}}) {
        // The program name is the part after the last '/', which is how each tool prefixes its own
        // messages.
        const std::string name = program.substr(program.rfind('/') + 1);
        SCOPED_TRACE(name);
        // ulimit -v caps virtual memory for the shell. exec replaces the shell with the tool, so
        // the status returned is the tool's own.
        const auto r =
            testsupport::shell("ulimit -v 262144; exec " + testsupport::shellProgram(program) +
                               args + (m_dir / "out"));
        EXPECT_EQ(r.status, 1) << r.err;
        // The whole of stderr is compared, so exactly one line with exactly this wording is
        // required.
        EXPECT_EQ(r.err, name + ": cannot read /dev/zero: out of memory\n");
        EXPECT_FALSE(testsupport::exists(m_dir / "out"));
    }
}

// The first unseal fails because no key exists yet. Sealing then creates the key, and each size is
// sealed twice to show that the two outputs differ yet both unseal.
TEST_F(SealtaClientToolTest, SealsAndUnsealsFiles) {
    if (!sealtaBuilt()) GTEST_SKIP() << "the sealta TA is not built yet: " << SEALTA_TA_FILE;
    const std::string out = m_dir / "out";

    // Nothing sealed yet: no key, and unsealing never makes one.
    expectFailure({"unseal", "--in", file("early", ByteArray(48, 1)), "--out", out},
                  "TEE_ERROR_ITEM_NOT_FOUND");

    // The sizes are: less than one block, exactly one block, and many blocks with a remainder.
    for (size_t n : {1, 16, 1000}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        const ByteArray plain = patterned(n, unsigned(n));
        const ByteArray first = through("seal", plain);
        const ByteArray second = through("seal", plain);
        // sealta::sealedSize is the client library's own size rule, so the tool's output is
        // checked against the library.
        EXPECT_EQ(first.size(), sealta::sealedSize(n));
        EXPECT_NE(first, second) << "each seal draws a fresh IV";
        EXPECT_EQ(through("unseal", first), plain);
        EXPECT_EQ(through("unseal", second), plain);
    }
}

// unwrap-blob makes factory blobs of 0, 1 and 300 bytes, and sealta unseals each one with
// --foreign through the unwrap TA. One changed byte must then be refused.
TEST_F(SealtaClientToolTest, UnsealsForeignBlobsThroughTheUnwrapTa) {
    if (!sealtaBuilt()) GTEST_SKIP() << "the sealta TA is not built yet: " << SEALTA_TA_FILE;
    const std::string out = m_dir / "out";
    for (size_t n : {0, 1, 300}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        const ByteArray plain = patterned(n, unsigned(n));
        const std::string blob = m_dir / "blob";
        const auto r = run(UNWRAP_BLOB_PATH, {"--in", file("plain", plain), "--out", blob});
        ASSERT_EQ(r.status, 0) << r.err;
        // true adds --foreign. Without it, the data would be treated as something this device
        // sealed.
        EXPECT_EQ(through("unseal", read(blob), true), plain);
    }

    // sealta reports any refusal of the unwrap TA as TEE_ERROR_GENERIC.
    ByteArray blob = read(m_dir / "blob");
    // Flipping one bit of the body's last byte leaves the size valid, so only the unwrap TA's tag
    // check can refuse the blob.
    blob.back() ^= 1;
    expectFailure({"unseal", "--in", file("changed", blob), "--out", out, "--foreign"},
                  "TEE_ERROR_GENERIC");
}
