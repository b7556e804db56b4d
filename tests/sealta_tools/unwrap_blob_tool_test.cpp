// unwrap-blob as a person runs it: its help, its usage errors and its failures.  That its
// blobs unwrap is in unwrapta_test.cpp.
#include "ToolRun.h"

using namespace sealta_tools_test;

namespace {

using UnwrapBlobToolTest = ToolTest;

}  // namespace

// Usage errors exit 2 and failures to read or write exit 1. Both kinds are a single "unwrap-blob:
// " line, and none leaves a blob behind.
TEST_F(UnwrapBlobToolTest, ReportsMisuseAndFailuresInOneLine) {
    const std::string plain = file("plain", bytesOf("data"));
    const std::string blob = m_dir / "blob";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // unwrap-blob has no command word, so a bare argument is unexpected. The missing-folder output
    // checks that the write error names the path and the system's reason.
    const Case cases[] = {
        {{}, 2, "--in is required"},
        {{"--in", plain}, 2, "--out is required"},
        {{"--out", blob}, 2, "--in is required"},
        {{"--in"}, 2, "--in needs a value"},
        {{"--in", plain, "--out", blob, "--foreign"}, 2, "unknown option --foreign"},
        {{"--in", plain, "--in", plain, "--out", blob}, 2, "--in given twice"},
        {{"--in", m_dir.path(), "--out", blob},
         1,
         "cannot read " + m_dir.path() + ": it is a folder"},
        {{"plain"}, 2, "unexpected argument 'plain'"},
        {{"--in", m_dir / "missing", "--out", blob}, 1, "cannot read"},
        {{"--in", plain, "--out", m_dir / "no/such/folder/blob"},
         1,
         "cannot write " + (m_dir / "no/such/folder/blob") + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto r = run(UNWRAP_BLOB_PATH, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        expectOneLineError(r, "unwrap-blob");
    }
    // This holds even for the case whose --in and --out were valid but whose output folder did not
    // exist.
    EXPECT_FALSE(testsupport::exists(blob));

    // Help writes the usage line to standard output and exits 0 with nothing on stderr.
    const auto help = run(UNWRAP_BLOB_PATH, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: unwrap-blob --in PLAIN --out BLOB\n", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
}
