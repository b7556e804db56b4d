// The stand-in partition tools, run as programs against a partition file of their own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <dirent.h>

#include "TestSupport.h"

namespace {

using testsupport::RunResult;
using testsupport::TempDir;

const std::string kPrint = std::string(CONSTPART_TOOL_DIR) + "/fw_printconst";
const std::string kSet = std::string(CONSTPART_TOOL_DIR) + "/fw_setconst";

class ConstTools : public ::testing::Test {
protected:
    TempDir dir{"constpart"};
    std::string file = dir / "variables";

    std::vector<std::string> env() const { return {"CONSTPART_FILE=" + file}; }
    RunResult print(std::vector<std::string> names = {}) {
        names.insert(names.begin(), kPrint);
        return testsupport::run(names, "", env());
    }
    RunResult setScript(const std::string& script) {
        return testsupport::run({kSet, "-s", "-"}, script, env());
    }
    std::vector<std::string> folderEntries() {
        std::vector<std::string> names;
        DIR* d = ::opendir(dir.path().c_str());
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        ::closedir(d);
        return names;
    }
};

TEST_F(ConstTools, MissingPartitionIsEmpty) {
    RunResult r = print();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST_F(ConstTools, ScriptSetsAndRemovesAndKeepsOtherVariables) {
    testsupport::writeFile(file, "BOOT=1\nTEE_/=.\nTEE_/old=YQ==\nSERIAL=a b=c\n");
    RunResult r = setScript("TEE_/ .\nTEE_/d .\nTEE_/d/f YWJj\nTEE_/empty \nTEE_/old\nTEE_/gone\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Order kept, new names last, an empty value is a variable too, a removal of a
    // missing name is no error.
    EXPECT_EQ(testsupport::readFile(file),
              "BOOT=1\nTEE_/=.\nSERIAL=a b=c\nTEE_/d=.\nTEE_/d/f=YWJj\nTEE_/empty=\n");
    r = print();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, testsupport::readFile(file));
    r = print({"TEE_/d/f", "SERIAL"});
    EXPECT_EQ(r.out, "TEE_/d/f=YWJj\nSERIAL=a b=c\n");
    EXPECT_EQ(print({"NOPE"}).status, 1);
}

TEST_F(ConstTools, ScriptWithoutFinalLineBreakAndValuesWithBlanks) {
    RunResult r = setScript("A x y  z\nB");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testsupport::readFile(file), "A=x y  z\n");
}

TEST_F(ConstTools, CommandLineForm) {
    EXPECT_EQ(testsupport::run({kSet, "NAME", "two", "words"}, "", env()).status, 0);
    EXPECT_EQ(testsupport::run({kSet, "OTHER", ""}, "", env()).status, 0);
    EXPECT_EQ(testsupport::readFile(file), "NAME=two words\nOTHER=\n");
    EXPECT_EQ(testsupport::run({kSet, "NAME"}, "", env()).status, 0);
    EXPECT_EQ(testsupport::readFile(file), "OTHER=\n");
}

TEST_F(ConstTools, BadInputChangesNothing) {
    const std::string before = "KEEP=1\nTEE_/=.\n";
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string message;
    };
    const Case cases[] = {
        {{"-s", "-"}, "TEE_/a .\n value\n", "script line 2: no variable name"},
        {{"-s", "-"}, "TEE_/a .\n\n", "script line 2: no variable name"},
        {{"-s", "-"}, "A=B value\n", "script line 1: bad variable name \"A=B\""},
        {{"-s", "-"}, "=\n", "script line 1: bad variable name \"=\""},
        {{"-s", "/nonexistent/script"}, "", "cannot open /nonexistent/script"},
        {{"A=B", "x"}, "", "bad variable name"},
        {{}, "", "usage"},
        {{"-s"}, "", "usage"},
    };
    for (const Case& c : cases) {
        testsupport::writeFile(file, before);
        std::vector<std::string> argv = {kSet};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = testsupport::run(argv, c.input, env());
        SCOPED_TRACE(c.input + " / " + c.message);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("fw_setconst: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(testsupport::readFile(file), before);
    }
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"variables"});  // no temporary left
}

TEST_F(ConstTools, MalformedPartitionIsReportedAndNotOverwritten) {
    const std::string broken = "GOOD=1\nno equals sign\n";
    testsupport::writeFile(file, broken);
    RunResult r = print();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(file + ":2: not a name=value line"), std::string::npos) << r.err;
    r = setScript("X 1\n");
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(testsupport::readFile(file), broken);
}

TEST_F(ConstTools, WriteReplacesTheFileAtomically) {
    testsupport::writeFile(file, "A=1\n");
    struct stat before, after;
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    ASSERT_EQ(setScript("B 2\n").status, 0);
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // A new file renamed into place: a reader holding the old one never sees half of it.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(testsupport::readFile(file), "A=1\nB=2\n");
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"variables"});
}

TEST_F(ConstTools, MissingFolderIsAnError) {
    RunResult r = testsupport::run({kSet, "-s", "-"}, "A 1\n",
                                   {"CONSTPART_FILE=" + dir.path() + "/no/such/variables"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("cannot create a temporary file beside"), std::string::npos) << r.err;
}

}  // namespace
