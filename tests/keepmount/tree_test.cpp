// The tree: loading, every operation with its errno results, the lock rules, descriptors
// and hard links. Each case runs in a process of its own (see TreeFixture.h).
#include <fcntl.h>

#include <climits>
#include <cstring>
#include <functional>
#include <sstream>

#include "Base64Text.h"
#include "SpawnFailure.h"
#include "TreeFixture.h"

namespace {

using Names = std::list<std::string>;

TEST_F(TreeTest, LoadBuildsTheTreeFromTheReaderOutput) {
    const std::string big(600, 'x');  // more than one 512-byte read of the reader's output
    const std::string bigValue = toBase64(big);
    start("", Reader::Text, Writer::Recorder,
          "BOOT=1\n"
          "TEE_/=.\n"
          "TEE_/d=.\n"
          "TEE_/d/f=YWJj\n"
          "TEE_/x=\n"
          "TEE_/dup=YQ==\n"
          "tee_/lower=.\n"
          "TEE_/nokey\n"
          "TEE_/big=" +
              bigValue +
              "\n"
              "TEE_/dup=YWI=\n"
              "TEE_/_lock=MA==\n"
              "TEE_orphan/y=.\n"
              "TEE_/last=YQ==");  // no final line break
    EXPECT_TRUE(fs->isFolder("/"));
    EXPECT_TRUE(fs->isFolder("/d"));
    EXPECT_FALSE(fs->pathExists("orphan/y"));  // not a tree path: another program's
    EXPECT_FALSE(fs->pathExists("/lower"));
    EXPECT_FALSE(fs->pathExists("/nokey"));
    EXPECT_EQ(contentOf("/d/f"), "abc");
    EXPECT_EQ(contentOf("/x"), "");
    EXPECT_EQ(contentOf("/dup"), "ab");  // the later line wins
    EXPECT_EQ(contentOf("/big"), big);
    EXPECT_EQ(contentOf("/last"), "a");
    EXPECT_EQ(contentOf("/_lock"), "1\n");  // the control file replaces a loaded one
    EXPECT_TRUE(fs->isReadOnly());
    EXPECT_EQ(ls("/"), (Names{"_lock", "big", "dup", "last", "x", "d"}));
    EXPECT_EQ(ls("/d"), (Names{"f"}));

    // Every loaded key is known to the partition: a sync after removing them writes one
    // removal line each. "/_lock" is never stored, so a stray variable of that name goes.
    unlock();
    for (const char* path : {"/big", "/dup", "/last", "/x", "/d/f"}) ASSERT_EQ(fs->unlink(path), 0);
    ASSERT_EQ(fs->rmdir("/d"), 0);
    fs->flush();
    ASSERT_EQ(scripts().size(), 1u);
    EXPECT_EQ(scripts()[0],
              "TEE_/ .\n"
              "TEE_/_lock\nTEE_/big\nTEE_/d\nTEE_/d/f\nTEE_/dup\nTEE_/last\nTEE_/x\n");
}

TEST_F(TreeTest, StoreTextOfTheWorkedExample) {
    start("BOOT=1\nTEE_/=.\nTEE_/old=YQ==\nSERIAL=42\n");
    unlock();
    ASSERT_EQ(fs->mkdir("/d"), 0);
    ASSERT_EQ(writeAt("/d/f", "abc"), 3);
    ASSERT_EQ(fs->unlink("/old"), 0);
    fs->flush();
    ASSERT_EQ(scripts(),
              (std::vector<std::string>{"TEE_/ .\nTEE_/d .\nTEE_/d/f YWJj\nTEE_/old\n"}));
    // The partition got it; variables that are not the tree's are untouched.
    EXPECT_EQ(testsupport::readFile(partition),
              "BOOT=1\nTEE_/=.\nSERIAL=42\nTEE_/d=.\nTEE_/d/f=YWJj\n");

    // The removal line goes out once; a rename stores the new name and removes the old.
    ASSERT_EQ(fs->rename("/d/f", "/g", 0), 0);
    fs->flush();
    ASSERT_EQ(scripts().size(), 2u);
    EXPECT_EQ(scripts()[1], "TEE_/ .\nTEE_/d .\nTEE_/g YWJj\nTEE_/d/f\n");
    EXPECT_EQ(testsupport::readFile(partition),
              "BOOT=1\nTEE_/=.\nSERIAL=42\nTEE_/d=.\nTEE_/g=YWJj\n");
}

TEST_F(TreeTest, OperationsAnswerWithTheirErrnoValues) {
    start(
        "TEE_/=.\nTEE_/d=.\nTEE_/d/e=.\nTEE_/d/f=YWJj\nTEE_/g=eHl6\nTEE_/empty=.\n"
        "TEE_/h=.\nTEE_/h/f=YQ==\n");
    unlock();
    ASSERT_EQ(fs->flush(), 0);
    ASSERT_EQ(scripts().size(), 0u);  // the partition holds what was loaded
    int fdG = fs->open("/g", 0);
    ASSERT_GE(fdG, 0);
    char buf[8];
    struct Case {
        const char* what;
        std::function<int()> call;
        int expected;
    };
    const Case cases[] = {
        {"open folder", [&] { return fs->open("/d", O_CREAT); }, -EISDIR},
        {"open root", [&] { return fs->open("/", 0); }, -EISDIR},
        {"open missing", [&] { return fs->open("/nope", O_RDWR); }, -ENOENT},
        {"read bad fd", [&] { return fs->read(99, buf, 1, 0); }, -ENOENT},
        {"write bad fd", [&] { return fs->write(99, "x", 1, 0); }, -ENOENT},
        {"write past int", [&] { return fs->write(fdG, "x", 1, INT_MAX); }, -EFBIG},
        {"write negative", [&] { return fs->write(fdG, "x", 1, -1); }, -EFBIG},
        {"read far out", [&] { return fs->read(fdG, buf, 1, 1L << 40); }, 0},
        {"close bad fd", [&] { return fs->close(99); }, -EBADF},
        {"truncate missing", [&] { return fs->truncate("/nope", 0); }, -ENOENT},
        {"truncate folder", [&] { return fs->truncate("/d", 0); }, -ENOENT},
        {"truncate past int", [&] { return fs->truncate("/g", 1L << 40); }, -EFBIG},
        {"unlink missing", [&] { return fs->unlink("/nope"); }, -ENOENT},
        {"unlink folder", [&] { return fs->unlink("/d"); }, -ENOENT},
        {"unlink lock", [&] { return fs->unlink("/_lock"); }, -EINVAL},
        {"rename noreplace", [&] { return fs->rename("/g", "/h", 1); }, -EINVAL},
        {"rename exchange", [&] { return fs->rename("/g", "/d/f", 2); }, -EINVAL},
        {"rename missing", [&] { return fs->rename("/nope", "/h", 0); }, -ENOENT},
        {"rename folder", [&] { return fs->rename("/d", "/h", 0); }, -ENOENT},
        {"rename lock", [&] { return fs->rename("/_lock", "/h", 0); }, -EINVAL},
        {"rename onto folder", [&] { return fs->rename("/g", "/d", 0); }, -EISDIR},
        {"rename onto lock", [&] { return fs->rename("/g", "/_lock", 0); }, -EPERM},
        {"link onto file", [&] { return fs->link("/g", "/d/f"); }, -EEXIST},
        {"link onto folder", [&] { return fs->link("/g", "/d"); }, -EEXIST},
        {"link missing", [&] { return fs->link("/nope", "/h2"); }, -ENOENT},
        {"link lock", [&] { return fs->link("/_lock", "/h2"); }, -EPERM},
        {"mkdir folder", [&] { return fs->mkdir("/d"); }, -EEXIST},
        {"mkdir file", [&] { return fs->mkdir("/g"); }, -EEXIST},
        {"rmdir missing", [&] { return fs->rmdir("/nope"); }, -ENOENT},
        {"rmdir root", [&] { return fs->rmdir("/"); }, -EEXIST},
        {"rmdir with folder", [&] { return fs->rmdir("/d"); }, -EEXIST},
        {"rmdir with file", [&] { return fs->rmdir("/h"); }, -EEXIST},
        {"rmdir file", [&] { return fs->rmdir("/g"); }, -ENOTDIR},
        {"rmdir file below", [&] { return fs->rmdir("/d/f"); }, -ENOTDIR},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
    // None of the refused calls changed anything or asked for a sync.
    EXPECT_FALSE(fs->syncPending());
    EXPECT_EQ(scripts().size(), 0u);
    EXPECT_EQ(contentOf("/g"), "xyz");
    EXPECT_EQ(contentOf("/d/f"), "abc");
    EXPECT_EQ(ls("/"), (Names{"_lock", "g", "d", "empty", "h"}));

    // The successful forms.
    EXPECT_EQ(fs->rename("/g", "/d/f", 0), 0);  // replaces the file there
    EXPECT_EQ(contentOf("/d/f"), "xyz");
    EXPECT_FALSE(fs->pathExists("/g"));
    EXPECT_EQ(fs->rename("/d/f", "/d/f", 0), 0);  // the same path: nothing happens
    EXPECT_EQ(contentOf("/d/f"), "xyz");
    EXPECT_EQ(fs->rmdir("/d/e"), 0);
    EXPECT_EQ(fs->rmdir("/empty"), 0);
    EXPECT_EQ(fs->rmdir("/d"), -EEXIST);    // /d/f is below it
    EXPECT_EQ(fs->mkdir("/no/parent"), 0);  // parents are not looked up
    EXPECT_TRUE(fs->isFolder("/no/parent"));
    EXPECT_EQ(ls("/"), (Names{"_lock", "d", "h"}));
    EXPECT_EQ(ls("/no"), Names{});   // not a folder
    EXPECT_EQ(ls("/d/f"), Names{});  // a file lists nothing
    fs->close(fdG);
}

TEST_F(TreeTest, ReadsAndWritesKeepTheirPositions) {
    start();
    unlock();
    int fd = fs->open("/f", O_CREAT | O_WRONLY);
    ASSERT_EQ(fd, 0);                         // unlock() closed "/_lock" again
    EXPECT_EQ(fs->write(fd, "ab", 2, 3), 2);  // the gap reads as zero bytes
    EXPECT_EQ(contentOf("/f"), std::string("\0\0\0ab", 5));
    EXPECT_EQ(fs->write(fd, "XY", 2, 1), 2);  // inside: the size stays
    FileOffset size = -1;
    EXPECT_TRUE(fs->fileStat("/f", &size));
    EXPECT_EQ(size, 5);
    char buf[8] = {};
    EXPECT_EQ(fs->read(fd, buf, 3, 0), 3);  // exactly what was asked
    EXPECT_EQ(std::string(buf, 3), std::string("\0XY", 3));
    EXPECT_EQ(fs->read(fd, buf, 8, 3), 2);  // across the end: up to the end
    EXPECT_EQ(fs->read(fd, buf, 8, 5), 0);  // at the end
    EXPECT_EQ(fs->read(fd, buf, 8, 50), 0);
    EXPECT_EQ(fs->truncate("/f", 7), 0);
    EXPECT_EQ(contentOf("/f"), std::string("\0XYab\0\0", 7));
    EXPECT_EQ(fs->truncate("/f", 2), 0);
    EXPECT_EQ(contentOf("/f"), std::string("\0X", 2));
    EXPECT_FALSE(fs->fileStat("/", &size));
    EXPECT_EQ(size, 5);  // left alone
    // Creating opens an existing file without emptying it.
    EXPECT_EQ(writeAt("/f", "", 0, O_CREAT | O_TRUNC), 0);
    EXPECT_EQ(contentOf("/f"), std::string("\0X", 2));
}

TEST_F(TreeTest, LockRules) {
    start();
    const std::pair<std::string, bool> cases[] = {
        {"1", true},       {"1\n", true},  {std::string("1\0", 2), true},
        {"1\nmore", true}, {"", false},    {"0", false},
        {"11", false},     {"1 ", false},  {"10", false},
        {"0\n", false},    {"\n1", false},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(fs->truncate("/_lock", 0), 0);
        ASSERT_EQ(writeAt("/_lock", c.first), static_cast<int>(c.first.size()));
        EXPECT_EQ(fs->isReadOnly(), c.second) << '"' << c.first << '"';
        EXPECT_EQ(fs->mkdir("/m"), c.second ? -EROFS : 0) << '"' << c.first << '"';
        fs->rmdir("/m");
    }
    // Writing "0" at position 0 turns "1\n" into "0\n"; "1" locks again.
    ASSERT_EQ(fs->truncate("/_lock", 0), 0);
    ASSERT_EQ(writeAt("/_lock", "1\n"), 2);
    EXPECT_TRUE(fs->isReadOnly());
    ASSERT_EQ(writeAt("/_lock", "0"), 1);
    EXPECT_EQ(contentOf("/_lock"), "0\n");
    EXPECT_FALSE(fs->isReadOnly());
    ASSERT_EQ(writeAt("/_lock", "1"), 1);
    EXPECT_TRUE(fs->isReadOnly());
}

TEST_F(TreeTest, LockedTreeRefusesChangesButTheControlFile) {
    start("TEE_/=.\nTEE_/d=.\nTEE_/f=YWJj\n");
    EXPECT_EQ(ls("/"), (Names{"_lock", "f", "d"}));
    int fd = fs->open("/f", O_RDWR);
    ASSERT_GE(fd, 0);  // opening an existing file is no change
    struct Case {
        const char* what;
        std::function<int()> call;
    };
    const Case refused[] = {
        {"create", [&] { return fs->open("/new", O_CREAT | O_WRONLY); }},
        {"write", [&] { return fs->write(fd, "x", 1, 0); }},
        {"truncate", [&] { return fs->truncate("/f", 0); }},
        {"unlink", [&] { return fs->unlink("/f"); }},
        {"rename", [&] { return fs->rename("/f", "/g", 0); }},
        {"link", [&] { return fs->link("/f", "/g"); }},
        {"mkdir", [&] { return fs->mkdir("/e"); }},
        {"rmdir", [&] { return fs->rmdir("/d"); }},
    };
    for (const Case& c : refused) EXPECT_EQ(c.call(), -EROFS) << c.what;
    EXPECT_EQ(fs->unlink("/_lock"), -EINVAL);
    EXPECT_EQ(fs->rename("/_lock", "/x", 0), -EINVAL);
    fs->flush();
    EXPECT_TRUE(scripts().empty());  // a refused change asks for no sync

    // A caller that the callback accepts is never held; the callback runs on every test.
    int calls = 0;
    bool accept = true;
    fs->setShallIgnoreLockCb(
        [&](void* data) {
            EXPECT_EQ(data, &calls);
            ++calls;
            return accept;
        },
        &calls);
    EXPECT_EQ(fs->mkdir("/e"), 0);
    EXPECT_EQ(fs->write(fd, "X", 1, 0), 1);
    EXPECT_EQ(calls, 2);
    accept = false;
    EXPECT_EQ(fs->rmdir("/e"), -EROFS);
    EXPECT_EQ(calls, 3);

    // Writing the control file is always allowed; truncating it to nothing unlocks.
    EXPECT_EQ(fs->truncate("/_lock", 0), 0);
    EXPECT_EQ(fs->rmdir("/e"), 0);
    EXPECT_EQ(contentOf("/f"), "Xbc");
    fs->close(fd);
}

// Numbers go to the lowest free one, as the kernel gives them, so they never run out.
TEST_F(TreeTest, DescriptorsTakeTheLowestFreeNumber) {
    start("TEE_/=.\nTEE_/f=YWJj\n");
    EXPECT_EQ(fs->open("/_lock", 0), 0);  // the control file opens while locked
    EXPECT_EQ(fs->open("/f", 0), 1);
    EXPECT_EQ(fs->open("/f", 0), 2);
    EXPECT_EQ(fs->close(0), 0);
    EXPECT_EQ(fs->close(0), -EBADF);
    char c;
    EXPECT_EQ(fs->read(0, &c, 1, 0), -ENOENT);
    EXPECT_EQ(fs->open("/missing", 0), -ENOENT);  // a failed open takes no number
    EXPECT_EQ(fs->open("/f", 0), 0);
    EXPECT_EQ(fs->open("/f", 0), 3);
    EXPECT_EQ(fs->read(0, &c, 1, 0), 1);
    for (int fd : {0, 1, 2, 3}) EXPECT_EQ(fs->close(fd), 0);
    // Far more opens than ever live at once.
    for (int i = 0; i < 100000; ++i) {
        const int fd = fs->open("/f", 0);
        ASSERT_EQ(fd, 0) << i;
        ASSERT_EQ(fs->close(fd), 0);
    }
}

TEST_F(TreeTest, HardLinksShareAFileAndDescriptorsOutliveUnlink) {
    start("TEE_/=.\nTEE_/a=YWJj\n");
    unlock();
    ASSERT_EQ(fs->link("/a", "/b"), 0);
    ASSERT_EQ(writeAt("/b", "X"), 1);
    EXPECT_EQ(contentOf("/a"), "Xbc");

    int fd = fs->open("/a", 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fs->unlink("/a"), 0);
    EXPECT_EQ(contentOf("/b"), "Xbc");  // the other name still reaches it
    ASSERT_EQ(fs->unlink("/b"), 0);
    EXPECT_FALSE(fs->pathExists("/b"));
    EXPECT_EQ(fs->write(fd, "yz", 2, 3), 2);  // the descriptor still writes ...
    char buf[8];
    EXPECT_EQ(fs->read(fd, buf, 8, 0), 5);  // ... and reads
    EXPECT_EQ(std::string(buf, 5), "Xbcyz");
    fs->flush();
    ASSERT_EQ(scripts().size(), 1u);
    // A file without a path is not stored; each name was its own variable.
    EXPECT_EQ(scripts()[0], "TEE_/ .\nTEE_/a\n");
    EXPECT_EQ(fs->close(fd), 0);
}

TEST_F(TreeTest, LinkedNamesLoadAsIndependentFiles) {
    start("TEE_/=.\nTEE_/a=YWJj\n");
    unlock();
    ASSERT_EQ(fs->link("/a", "/b"), 0);
    fs->flush();
    ASSERT_EQ(scripts().size(), 1u);
    EXPECT_EQ(scripts()[0], "TEE_/ .\nTEE_/a YWJj\nTEE_/b YWJj\n");
}

// A reader that fails gives no tree at all, not an empty one: serving an empty tree would
// let tee-supplicant write a fresh one over the stored objects.
struct FailingReader {
    const char* what;
    const char* script;  // null: no reader at all
    const char* stderrText;
};

void PrintTo(const FailingReader& reader, std::ostream* os) { *os << reader.what; }

class FailedReadTest : public TreeTest, public ::testing::WithParamInterface<FailingReader> {};

TEST_P(FailedReadTest, LoadsNothing) {
    const FailingReader& reader = GetParam();
    if (reader.script) tool("fw_printconst", reader.script);
    StderrCapture err(tmp / "stderr");
    start("TEE_/=.\nTEE_/f=YWJj\n", reader.script ? Reader::Custom : Reader::Missing);
    EXPECT_EQ(err.text(), said(reader.stderrText, "fw_printconst"));
    EXPECT_FALSE(loaded);
    EXPECT_EQ(ls("/"), Names{"_lock"});  // nothing of what the reader printed
    EXPECT_TRUE(fs->isReadOnly());
}

INSTANTIATE_TEST_SUITE_P(
    Readers, FailedReadTest,
    ::testing::Values(
        // No child is started, so there is no exit status to report.
        FailingReader{"missing", nullptr, "ConstFs::readFromConst failed, execl failed\n"},
        FailingReader{"exits1", "echo TEE_/f=YWJj; echo 'cannot read' >&2; exit 1\n",
                      "cannot read\n"
                      "ConstFs::readFromConst failed, /sbin/fw_printconst exited with status 1\n"},
        FailingReader{"killed", "echo TEE_/f=YWJj; kill -9 $$\n",
                      "ConstFs::readFromConst failed, /sbin/fw_printconst ended by signal 9\n"}),
    [](const ::testing::TestParamInfo<FailingReader>& info) {
        return std::string(info.param.what);
    });

TEST_F(TreeTest, ReaderWithoutTreeVariablesGivesAFreshTree) {
    start("BOOT=1\n");
    EXPECT_TRUE(loaded);
    EXPECT_EQ(ls("/"), Names{"_lock"});
}

// A store text the writer did not apply stays pending: flush answers EIO (a close or an
// fsync learns that its file is not stored), the stored-key set keeps the keys whose
// removal lines are still owed, and the next sync writes it all.
TEST_F(TreeTest, FailedWriteStaysPendingUntilAWriterAppliesIt) {
    start("BOOT=1\nTEE_/=.\nTEE_/old=YQ==\n", Reader::Real, Writer::Custom);
    unlock();
    ASSERT_EQ(fs->unlink("/old"), 0);
    ASSERT_EQ(writeAt("/big", std::string(1 << 20, 'b')), 1 << 20);  // far more than a pipe holds
    struct Case {
        const char* what;
        const char* script;  // null: no writer at all
        const char* stderrText;
    };
    const Case failing[] = {
        {"missing", nullptr, "ConstFs::writeRecord failed, execl failed\n"},
        {"not executable", "", "ConstFs::writeRecord failed, execl failed\n"},
        {"refuses", "echo 'fw_setconst: partition busy' >&2; exit 1\n",
         "fw_setconst: partition busy\n"
         "ConstFs::writeRecord failed, /sbin/fw_setconst exited with status 1\n"},
        {"killed before reading", "kill -9 $$\n",
         "ConstFs::writeRecord failed, /sbin/fw_setconst ended by signal 9\n"},
    };
    for (const Case& c : failing) {
        ::unlink((toolDir + "/fw_setconst").c_str());
        if (c.script) tool("fw_setconst", c.script);
        if (c.script && !*c.script) ::chmod((toolDir + "/fw_setconst").c_str(), 0644);
        StderrCapture err(tmp / "stderr");
        EXPECT_EQ(fs->flush(), -EIO) << c.what;
        EXPECT_EQ(err.text(), said(c.stderrText, "fw_setconst")) << c.what;
    }
    EXPECT_EQ(testsupport::readFile(partition), "BOOT=1\nTEE_/=.\nTEE_/old=YQ==\n");
    EXPECT_EQ(contentOf("/big").size(), 4096u);  // still serving (contentOf reads 4 KiB)

    tool("fw_setconst", recorderScript());
    EXPECT_EQ(fs->flush(), 0);
    ASSERT_EQ(scripts().size(), 1u);
    EXPECT_EQ(scripts()[0],
              "TEE_/ .\nTEE_/big " + toBase64(std::string(1 << 20, 'b')) + "\nTEE_/old\n");
    EXPECT_EQ(fs->flush(), 0);  // nothing pending any more
    EXPECT_EQ(scripts().size(), 1u);
}

// New names must not carry what the store text or the partition tools cannot: a line
// break would let a client set any variable of the partition, and "=", blanks or control
// bytes would make the writer refuse every later store text.
TEST_F(TreeTest, NamesTheStoreTextCannotCarryAreRefused) {
    start("TEE_/=.\nTEE_/f=YWJj\n");
    unlock();
    ASSERT_EQ(fs->flush(), 0);
    const std::string bad[] = {"/x\nbootcmd run evil;",  "/a b",   "/a\tb", "/a=b", "/a\rb",
                               std::string("/a\x01", 3), "/a\x7f", "/d\n/e"};
    for (const std::string& name : bad) {
        EXPECT_EQ(fs->open(name, O_CREAT | O_WRONLY), -EINVAL) << name;
        EXPECT_EQ(fs->mkdir(name), -EINVAL) << name;
        EXPECT_EQ(fs->rename("/f", name, 0), -EINVAL) << name;
        EXPECT_EQ(fs->link("/f", name), -EINVAL) << name;
        EXPECT_FALSE(fs->pathExists(name)) << name;
    }
    EXPECT_FALSE(fs->syncPending());  // nothing changed

    for (const char* good : {"/.hidden", "/a.b-c_d+e,f~g", "/\xc3\xa9t\xc3\xa9", "/d/e"})
        EXPECT_EQ(fs->mkdir(good), 0) << good;
    EXPECT_EQ(fs->flush(), 0);
    EXPECT_EQ(testsupport::readFile(partition),
              "TEE_/=.\nTEE_/f=YWJj\nTEE_/.hidden=.\nTEE_/a.b-c_d+e,f~g=.\nTEE_/d/e=.\n"
              "TEE_/\xc3\xa9t\xc3\xa9=.\n");
}

// A name already in the partition that the store text cannot carry is still served, but
// never written back: its line would make the writer refuse the whole text (or, for a
// blank, store another variable).
TEST_F(TreeTest, LoadedNamesTheStoreTextCannotCarryAreServedButNotWritten) {
    start("", Reader::Text, Writer::Recorder, "TEE_/=.\nTEE_/a b=YWJj\nTEE_/c\rd=.\n");
    EXPECT_EQ(contentOf("/a b"), "abc");
    EXPECT_TRUE(fs->isFolder("/c\rd"));
    unlock();
    ASSERT_EQ(fs->mkdir("/e"), 0);
    ASSERT_EQ(fs->unlink("/a b"), 0);
    EXPECT_EQ(fs->flush(), 0);
    ASSERT_EQ(scripts().size(), 1u);
    EXPECT_EQ(scripts()[0], "TEE_/ .\nTEE_/e .\n");
}

// Variables under "TEE_" that the tree did not write (no tree path, or a value that is not
// Base64 as the tree writes it) are another program's: they stay in the partition byte for
// byte through every sync, are not served, and no entry may take their name.
TEST_F(TreeTest, ForeignVariablesStayAsTheyAre) {
    struct Foreign {
        const char* line;
        const char* path;  // the tree path it would take, or null
    };
    const Foreign foreign[] = {
        {"TEE_VERSION=3.1-rc", nullptr},
        {"TEE_VERSION2=YQ==", nullptr},  // Base64, but no tree path
        {"TEE_=x", nullptr},
        {"TEE_/plain=3.1-rc", "/plain"},
        {"TEE_/blank=a b", "/blank"},
        {"TEE_/unpadded=YQ", "/unpadded"},
        {"TEE_/strayBits=YR==", "/strayBits"},  // decodes as "a", which encodes as "YQ=="
        {"TEE_/inner=YQ==YQ==", "/inner"},
        {"TEE_/d/deep=!", "/d/deep"},
    };
    std::string stored = "BOOT=1\nTEE_/=.\nTEE_/d=.\nTEE_/gone=YQ==\n";
    for (const Foreign& f : foreign) stored += std::string(f.line) + "\n";
    start(stored);
    unlock();
    for (const Foreign& f : foreign) {
        if (!f.path) continue;
        SCOPED_TRACE(f.line);
        EXPECT_FALSE(fs->pathExists(f.path));
        EXPECT_EQ(fs->open(f.path, O_CREAT | O_WRONLY), -EEXIST);
        EXPECT_EQ(fs->mkdir(f.path), -EEXIST);
        EXPECT_EQ(fs->link("/gone", f.path), -EEXIST);
        EXPECT_EQ(fs->rename("/gone", f.path, 0), -EEXIST);
    }
    EXPECT_EQ(ls("/"), (Names{"_lock", "gone", "d"}));
    ASSERT_EQ(writeAt("/new", "n"), 1);
    ASSERT_EQ(fs->unlink("/gone"), 0);
    ASSERT_EQ(fs->flush(), 0);
    ASSERT_EQ(fs->mkdir("/e"), 0);
    ASSERT_EQ(fs->flush(), 0);
    ASSERT_EQ(scripts().size(), 2u);
    // Every line but the changed paths comes back as it was.
    std::string expected = stored;
    expected.erase(expected.find("TEE_/gone=YQ==\n"), 15);
    EXPECT_EQ(testsupport::readFile(partition), expected + "TEE_/new=bg==\nTEE_/e=.\n");
    for (const std::string& script : scripts())
        for (const Foreign& f : foreign) {
            const std::string name(f.line, std::strchr(f.line, '=') - f.line);
            EXPECT_EQ(script.find(name + " "), std::string::npos) << script;
            EXPECT_EQ(script.find(name + "\n"), std::string::npos) << script;
        }
}

// The bytes the store lines take are counted as entries change, and a change that would
// take the tree past the partition size is refused at once, leaving the tree as it was.
TEST_F(TreeTest, ChangesPastThePartitionSizeAreRefusedUpFront) {
    start("TEE_/=.\nTEE_/d=.\nTEE_/f=YWJj\nTEE_/g=eHl6\n");
    unlock();
    // The count follows every kind of change, hard links and unstored open files included.
    auto storedLinesBytes = [&] {
        std::size_t bytes = 0;
        std::istringstream lines(testsupport::readFile(partition));
        for (std::string line; std::getline(lines, line);) bytes += line.size() + 1;
        return bytes;
    };
    EXPECT_EQ(fs->storeBytes(), storedLinesBytes());
    ASSERT_EQ(writeAt("/h", std::string(100, 'h')), 100);
    ASSERT_EQ(fs->link("/h", "/h2"), 0);
    ASSERT_EQ(writeAt("/h2", "more", 100), 4);
    ASSERT_EQ(fs->rename("/f", "/longer-name", 0), 0);
    ASSERT_EQ(fs->rename("/g", "/h", 0), 0);  // replaces one name of the linked file
    ASSERT_EQ(fs->mkdir("/e"), 0);
    ASSERT_EQ(fs->rmdir("/d"), 0);
    const int open = fs->open("/longer-name", O_RDWR);
    ASSERT_GE(open, 0);
    ASSERT_EQ(fs->unlink("/longer-name"), 0);
    ASSERT_EQ(fs->truncate("/h2", 7), 0);
    ASSERT_EQ(fs->flush(), 0);
    EXPECT_EQ(fs->storeBytes(), storedLinesBytes());

    // Now the size: what is stored plus what the open file without a name holds.
    const std::size_t held = fs->storeBytes() + 4;  // "abc" in Base64
    const std::size_t room = 10;
    fs->setPartitionSize(held + room);
    int fd = fs->open("/h2", O_RDWR);
    ASSERT_GE(fd, 0);
    const std::string name250(250, 'n');
    struct Case {
        const char* what;
        std::function<int()> call;
        int expected;
    };
    const Case cases[] = {
        {"write past", [&] { return fs->write(fd, "x", 1, 100); }, -ENOSPC},
        {"write far out", [&] { return fs->write(fd, "x", 1, 512L << 20); }, -ENOSPC},
        {"truncate past", [&] { return fs->truncate("/h2", 300L << 20); }, -ENOSPC},
        {"ftruncate past", [&] { return fs->ftruncate(fd, 20); }, -ENOSPC},
        {"grow the unnamed file", [&] { return fs->write(open, "y", 1, 30); }, -ENOSPC},
        {"create", [&] { return fs->open("/newfile", O_CREAT); }, -ENOSPC},
        {"mkdir", [&] { return fs->mkdir("/newfolder"); }, -ENOSPC},
        {"link", [&] { return fs->link("/h2", "/x"); }, -ENOSPC},
        {"rename longer", [&] { return fs->rename("/h2", "/h2-longer-name", 0); }, -ENOSPC},
        {"path too long", [&] { return fs->mkdir("/" + name250 + "/abcde"); }, -ENAMETOOLONG},
        {"create too long", [&] { return fs->open("/" + name250 + "/abcde", O_CREAT); },
         -ENAMETOOLONG},
        {"rename too long", [&] { return fs->rename("/h2", "/" + name250 + "/abcde", 0); },
         -ENAMETOOLONG},
        {"link too long", [&] { return fs->link("/h2", "/" + name250 + "/abcde"); }, -ENAMETOOLONG},
        {"lock past its size", [&] { return writeAt("/_lock", "x", 16); }, -EFBIG},
        {"lock far out", [&] { return writeAt("/_lock", "x", 512L << 20); }, -EFBIG},
        {"lock truncate", [&] { return fs->truncate("/_lock", 17); }, -EFBIG},
    };
    const std::size_t before = fs->storeBytes();
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
    EXPECT_EQ(fs->storeBytes(), before);
    EXPECT_FALSE(fs->syncPending());
    EXPECT_EQ(ls("/"), (Names{"_lock", "h", "h2", "e"}));
    EXPECT_EQ(contentOf("/_lock"), "0\n");

    // What fits still goes, up to the size exactly, and what frees room makes room.
    EXPECT_EQ(fs->write(fd, "x", 1, 8), 1);  // 9 bytes: the same 12 of Base64
    EXPECT_EQ(writeAt("/abc", ""), 0);       // a line of 10 bytes: exactly the room
    EXPECT_EQ(fs->mkdir("/q"), -ENOSPC);
    EXPECT_EQ(fs->close(open), 0);           // the unnamed file goes, and its 4 bytes with it
    EXPECT_EQ(fs->write(fd, "x", 1, 9), 1);  // 10 bytes: 16 of Base64
    EXPECT_EQ(fs->storeBytes(), held + room);
    EXPECT_EQ(fs->rename("/h2", "/i", 0), 0);  // shorter
    EXPECT_EQ(writeAt("/_lock", "0", 15), 1);
    ASSERT_EQ(fs->flush(), 0);
    EXPECT_EQ(fs->storeBytes(), storedLinesBytes());
    fs->setPartitionSize(1000000000);
    EXPECT_EQ(fs->mkdir("/" + std::string(254, 'n')), 0);
    EXPECT_EQ(fs->close(fd), 0);
}

TEST_F(TreeTest, LargeTreeReachesTheWriterWhole) {
    start();
    unlock();
    std::string data;
    for (int i = 0; i < 300000; ++i) data += static_cast<char>('a' + i % 26);
    ASSERT_EQ(writeAt("/big", data), static_cast<int>(data.size()));
    fs->flush();
    ASSERT_EQ(scripts().size(), 1u);
    EXPECT_EQ(scripts()[0], "TEE_/ .\nTEE_/big " + toBase64(data) + "\n");
    EXPECT_NE(testsupport::readFile(partition).find("TEE_/big=" + toBase64(data)),
              std::string::npos);
}

}  // namespace
