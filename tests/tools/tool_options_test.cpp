// The programs for people as a person starts them: every one answers --help and --version
// on standard output with status 0 and does nothing else, and hostlink-tour, which takes
// no arguments, refuses any.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using testsupport::RunResult;
using testsupport::TempDir;

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::runAs(program, argv, "", env);
}

struct Program {
    std::string name;
    std::string path;
    std::string helpFirstLine;
    bool versionAlone;  // --version prints its one line and nothing more (else: first)
};

std::vector<Program> programs() {
    std::vector<Program> list;
#ifdef HOSTLINK_PATH
    list.push_back(
        {"hostlink", HOSTLINK_PATH, "Usage: hostlink [OPTIONS] COMMAND [ARGS...]", true});
#endif
#ifdef HOSTSIM_PATH
    list.push_back(
        {"hostsim", HOSTSIM_PATH, "usage: hostsim (--pty | --device PATH) [options]", true});
#endif
#ifdef HOSTLINK_TOUR_PATH
    list.push_back({"hostlink-tour", HOSTLINK_TOUR_PATH, "Usage: hostlink-tour", true});
#endif
#ifdef CERTTA_CLIENT_PATH
    list.push_back(
        {"certta-client", CERTTA_CLIENT_PATH, "Usage: certta-client COMMAND [OPTIONS]", true});
#endif
#ifdef CERTTA_TEMPLATE_PATH
    list.push_back({"certta-template", CERTTA_TEMPLATE_PATH,
                    "Usage: certta-template --issuer-key PEM --issuer-cert PEM --out FILE "
                    "[OPTIONS]",
                    true});
#endif
#ifdef SEALTA_CLIENT_PATH
    list.push_back(
        {"sealta-client", SEALTA_CLIENT_PATH, "Usage: sealta-client COMMAND [OPTIONS]", true});
#endif
#ifdef UNWRAP_BLOB_PATH
    list.push_back(
        {"unwrap-blob", UNWRAP_BLOB_PATH, "Usage: unwrap-blob --in PLAIN --out BLOB", true});
#endif
#ifdef FW_PRINTCONST_PATH
    list.push_back({"fw_printconst", FW_PRINTCONST_PATH, "Usage: fw_printconst [NAME...]", true});
#endif
#ifdef FW_SETCONST_PATH
    list.push_back({"fw_setconst", FW_SETCONST_PATH, "Usage: fw_setconst NAME [VALUE...]", true});
#endif
#ifdef KEEPMOUNT_PATH
    // libfuse's layout: the usage names the program as started, and the version line comes
    // first, followed by the FUSE library's and fusermount3's.
    list.push_back({"keepmount", KEEPMOUNT_PATH,
                    std::string("usage: ") + KEEPMOUNT_PATH + " [options] <mountpoint>", false});
#endif
    return list;
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

std::vector<std::string> folderEntries(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = ::opendir(path.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.push_back(e->d_name);
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Each program runs against a const partition and a TEE storage folder of the test's own:
// an answer to --help or --version must leave the partition as it was, take no lock beside
// it and create no storage.
TEST(ToolOptions, HelpAndVersionAnswerAndDoNothingElse) {
    const std::vector<Program> list = programs();
    ASSERT_GE(list.size(), 3u) << "the programs were not passed to the test";
    TempDir dir{"tool-options"};
    const std::string partition = dir / "variables";
    const std::string variables = "SERIAL=0042\nTEE_/=.\n";
    testsupport::writeFile(partition, variables);
    const std::vector<std::string> env{"CONSTPART_FILE=" + partition,
                                       "TEE_HOST_STORAGE_DIR=" + (dir / "storage")};
    for (const Program& p : list) {
        for (const std::string option : {"--help", "--version"}) {
            SCOPED_TRACE(p.name + " " + option);
            const RunResult r = runProgram(p.path, {option}, env);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            const std::string version = p.name + " version " TETHRA_VERSION;
            if (option == "--help") {
                EXPECT_EQ(firstLine(r.out), p.helpFirstLine) << r.out;
                EXPECT_EQ(r.out.empty() ? '\0' : r.out.back(), '\n');
            } else if (p.versionAlone) {
                EXPECT_EQ(r.out, version + "\n");
            } else {
                EXPECT_EQ(firstLine(r.out), version) << r.out;
            }
            EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"variables"});
            EXPECT_EQ(testsupport::readFile(partition), variables);
        }
    }
}

#ifdef HOSTLINK_TOUR_PATH
TEST(ToolOptions, HostlinkTourTakesNoArguments) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string start;  // of standard output, or of the one line on standard error
    };
    const Case cases[] = {
        {{}, 0, "message:"},
        {{"now"}, 2, "hostlink-tour: unexpected argument 'now' (see hostlink-tour --help)\n"},
        {{"--verbose"}, 2, "hostlink-tour: unknown option --verbose"},
        {{"-v"}, 2, "hostlink-tour: unknown option -v"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const RunResult r = runProgram(HOSTLINK_TOUR_PATH, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.out.rfind(c.start, 0), 0u) << r.out;
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err.rfind(c.start, 0), 0u) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
    }
}
#endif

}  // namespace
