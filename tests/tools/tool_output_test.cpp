// How the TA tools replace their output files, run as a person runs them with umask 022:
// a secret comes out 0600 and a public file 0644, a symbolic link at the target is refused
// (neither written through nor replaced), and a write that fails part way (the file size
// limit) leaves the folder exactly as it was, with no temporary file behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using testsupport::RunResult;

// Everything in a folder as lstat and a read see it, one short line an entry: a file's
// mode, size and a hash of its contents, or where a link points.
std::map<std::string, std::string> snapshot(const std::string& folder) {
    std::map<std::string, std::string> entries;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return entries;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = folder + "/" + name;
        struct stat st {};
        ::lstat(path.c_str(), &st);
        char state[4200];
        if (S_ISLNK(st.st_mode)) {
            char link[4096];
            const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
            link[n > 0 ? n : 0] = '\0';
            std::snprintf(state, sizeof state, "link to %s", link);
        } else {
            const std::string contents = testsupport::readFile(path);
            std::snprintf(state, sizeof state, "mode %o, %zu bytes, hash %zx", unsigned(st.st_mode),
                          contents.size(), std::hash<std::string>()(contents));
        }
        entries[name] = state;
    }
    ::closedir(dir);
    return entries;
}

enum class Target { Absent, ExistingFile, LinkToAnotherFile };
const char* const kTargetNames[] = {"absent", "an existing file", "a link to another file"};

class ToolOutputTest : public ::testing::Test {
protected:
    // A provisioned certta with a template of its issuer, and data sealed by sealta (which
    // makes sealta's key, so that the runs below write nothing but their output).
    void SetUp() override {
        RunResult r = testsupport::shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout " +
                                         (m_dir / "issuer.key") + " -out " +
                                         (m_dir / "issuer.pem") + " -subj /CN=Issuer -days 2 2>&1");
        ASSERT_EQ(r.status, 0) << r.out;
        expectRuns({CERTTA_CLIENT_PATH, "provision", "--issuer-key", m_dir / "issuer.key"});
        expectRuns({CERTTA_TEMPLATE_PATH, "--issuer-key", m_dir / "issuer.key", "--issuer-cert",
                    m_dir / "issuer.pem", "--out", m_dir / "template"});
        testsupport::writeFile(m_dir / "plain", std::string(3000, 'p'));
        expectRuns(
            {SEALTA_CLIENT_PATH, "seal", "--in", m_dir / "plain", "--out", m_dir / "sealed"});
    }

    // The program with its arguments, under umask 022 and, when limited, a file size limit
    // of one block that makes a longer write fail (EFBIG: SIGXFSZ is ignored).
    RunResult run(const std::vector<std::string>& argv, bool limited = false) {
        const std::string script = std::string("umask 022; ") +
                                   (limited ? "trap '' XFSZ; ulimit -f 1; " : "") + "exec " +
                                   testsupport::shellProgram(argv[0]) + " \"$@\"";
        std::vector<std::string> args{"sh", "-c", script};
        args.insert(args.end(), argv.begin(), argv.end());
        return testsupport::runAs("/bin/sh", args, "",
                                  {"TEE_HOST_STORAGE_DIR=" + (m_dir / "storage"),
                                   "TEE_HOST_DEVICE_ID=12345678-9abc-def0-0102-030405060708"});
    }

    void expectRuns(const std::vector<std::string>& argv) {
        const RunResult r = run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
    }

    // What a command writes to a fresh file.
    std::string outputOf(std::vector<std::string> argv) {
        const std::string path = m_dir / "reference";
        argv.insert(argv.end(), {"--out", path});
        expectRuns(argv);
        const std::string output = testsupport::readFile(path);
        ::unlink(path.c_str());
        return output;
    }

    testsupport::TempDir m_dir{"tool-output"};
};

}  // namespace

TEST_F(ToolOutputTest, ReplacesTheTargetWholeOrNotAtAll) {
    struct Command {
        const char* name;
        std::vector<std::string> argv;  // --out TARGET follows
        mode_t mode;
        std::string output;  // for seal, what the output unseals to
    };
    const std::vector<std::string> keyBlob{CERTTA_CLIENT_PATH, "key-blob", "--key",
                                           m_dir / "issuer.key"};
    const std::vector<std::string> makeCert{
        CERTTA_CLIENT_PATH, "make-cert",        "--mac", "00:11:22:33:44:55",
        "--template",       m_dir / "template", "--pem"};
    const std::string plain = testsupport::readFile(m_dir / "plain");
    const Command commands[] = {
        {"key-blob", keyBlob, 0600, outputOf(keyBlob)},
        {"unseal", {SEALTA_CLIENT_PATH, "unseal", "--in", m_dir / "sealed"}, 0600, plain},
        {"seal", {SEALTA_CLIENT_PATH, "seal", "--in", m_dir / "plain"}, 0644, plain},
        {"make-cert", makeCert, 0644, outputOf(makeCert)},
    };
    const auto holds = [&](const Command& c, const std::string& path) {
        if (std::string(c.name) != "seal") return testsupport::readFile(path);
        return outputOf({SEALTA_CLIENT_PATH, "unseal", "--in", path});
    };

    int n = 0;
    for (const Command& c : commands) {
        // The limit is one block (512 or 1024 bytes): a longer output fails part way.
        ASSERT_GT(c.output.size(), 1024u) << c.name;
        for (const Target target :
             {Target::Absent, Target::ExistingFile, Target::LinkToAnotherFile}) {
            for (const bool fails : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + ", target " + kTargetNames[int(target)] +
                             (fails ? ", failing mid-write" : ""));
                const std::string folder = m_dir / ("case" + std::to_string(++n));
                ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
                const std::string path = folder + "/target";
                testsupport::writeFile(folder + "/other", "another file\n", 0644);
                if (target == Target::ExistingFile)
                    testsupport::writeFile(path, "old output\n", 0644);
                if (target == Target::LinkToAnotherFile) {
                    ASSERT_EQ(::symlink("other", path.c_str()), 0);
                }
                std::map<std::string, std::string> before = snapshot(folder);

                std::vector<std::string> argv = c.argv;
                argv.insert(argv.end(), {"--out", path});
                const RunResult r = run(argv, fails);

                std::map<std::string, std::string> after = snapshot(folder);
                if (target == Target::LinkToAnotherFile) {
                    EXPECT_EQ(r.status, 1) << r.err;
                    EXPECT_NE(r.err.find("cannot write " + path +
                                         ": it is a symbolic link, which is not followed\n"),
                              std::string::npos)
                        << r.err;
                    EXPECT_EQ(after, before);
                    continue;
                }
                if (fails) {
                    EXPECT_EQ(r.status, 1) << r.err;
                    EXPECT_NE(r.err.find("cannot write " + path + ": File too large"),
                              std::string::npos)
                        << r.err;
                    EXPECT_EQ(after, before);
                    continue;
                }
                EXPECT_EQ(r.status, 0) << r.err;
                struct stat st {};
                ASSERT_EQ(::lstat(path.c_str(), &st), 0);
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(st.st_mode & 07777, c.mode)
                    << std::oct << "mode " << (st.st_mode & 07777);
                EXPECT_TRUE(holds(c, path) == c.output);
                // Nothing else in the folder changed, and nothing was left behind.
                before.erase("target");
                after.erase("target");
                EXPECT_EQ(after, before);
            }
        }
    }
}
