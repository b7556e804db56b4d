// What a sync costs: a change that leaves the tree as it was runs no writer, each file's
// Base64 value follows every change of its content, and the stored-key set (seen through
// the removal lines) stays right across creates, removals, renames and failed syncs.
#include <fcntl.h>

#include <random>

#include "Base64Text.h"
#include "TreeFixture.h"

namespace {

TEST_F(TreeTest, ChangesThatLeaveTheTreeAsItWasRunNoWriter) {
    start("TEE_/=.\nTEE_/f=YWJjZGVm\nTEE_/g=\n");
    unlock();
    ASSERT_EQ(fs->flush(), 0);
    ASSERT_EQ(scripts().size(), 0u);  // the partition holds what was loaded
    struct Case {
        const char* what;
        std::function<void()> change;
        bool asksForSync;  // else the text comes out the same and the writer is spared
    };
    const Case cases[] = {
        {"same bytes", [&] { EXPECT_EQ(writeAt("/f", "cde", 2), 3); }, false},
        {"same bytes, all", [&] { EXPECT_EQ(writeAt("/f", "abcdef"), 6); }, false},
        {"nothing at the end", [&] { EXPECT_EQ(writeAt("/f", "", 6), 0); }, false},
        {"same size", [&] { EXPECT_EQ(fs->truncate("/f", 6), 0); }, false},
        {"empty stays empty", [&] { EXPECT_EQ(fs->truncate("/g", 0), 0); }, false},
        {"lock written again", [&] { EXPECT_EQ(writeAt("/_lock", "0"), 1); }, false},
        {"lock changed", [&] { EXPECT_EQ(writeAt("/_lock", "00"), 2); }, true},
        {"changed and back",
         [&] {
             EXPECT_EQ(writeAt("/f", "X", 1), 1);
             EXPECT_EQ(writeAt("/f", "b", 1), 1);
         },
         true},
        {"cut and back",
         [&] {
             EXPECT_EQ(fs->truncate("/f", 1), 0);
             EXPECT_EQ(writeAt("/f", "bcdef", 1), 5);
         },
         true},
        {"folder made and removed",
         [&] {
             EXPECT_EQ(fs->mkdir("/d"), 0);
             EXPECT_EQ(fs->rmdir("/d"), 0);
         },
         true},
        {"file made and removed",
         [&] {
             EXPECT_EQ(writeAt("/new", "x"), 1);
             EXPECT_EQ(fs->unlink("/new"), 0);
         },
         true},
        {"moved and back",
         [&] {
             EXPECT_EQ(fs->rename("/f", "/h", 0), 0);
             EXPECT_EQ(fs->rename("/h", "/f", 0), 0);
         },
         true},
    };
    for (const Case& c : cases) {
        c.change();
        EXPECT_EQ(fs->syncPending(), c.asksForSync) << c.what;
        EXPECT_EQ(fs->flush(), 0) << c.what;
        EXPECT_FALSE(fs->syncPending()) << c.what;
        EXPECT_EQ(scripts().size(), 0u) << c.what;
    }
    EXPECT_EQ(contentOf("/f"), "abcdef");
    // A real change still goes out, and only it.
    ASSERT_EQ(writeAt("/f", "X", 5), 1);
    EXPECT_EQ(fs->flush(), 0);
    ASSERT_EQ(scripts().size(), 1u);
    EXPECT_EQ(scripts()[0], "TEE_/ .\nTEE_/f " + toBase64("abcdeX") + "\nTEE_/g \n");
}

// The file keeps only its Base64 value and patches it in place: checked against a plain
// byte string over random writes and truncates that start and end at every position of
// the three-byte groups.
TEST_F(TreeTest, FileValueFollowsEveryChangeOfItsContent) {
    start();
    std::mt19937 rng(3);
    ConstFsFile file;
    std::string model;
    for (int step = 0; step < 3000; ++step) {
        const int size = static_cast<int>(model.size());
        if (rng() % 5 == 0) {
            const FileOffset newSize = rng() % 40;
            bool changed = false;
            file.truncate(newSize, &changed);
            EXPECT_EQ(changed, newSize != size) << step;
            model.resize(static_cast<std::size_t>(newSize), '\0');
        } else {
            const int pos = static_cast<int>(rng() % static_cast<unsigned>(size + 8));
            std::string data(rng() % 12, '\0');
            for (char& c : data) c = static_cast<char>(rng() % 4);  // often the same bytes
            bool changed = false;
            ASSERT_EQ(file.write(data.data(), static_cast<int>(data.size()), pos, &changed),
                      static_cast<int>(data.size()));
            const std::string before = model;
            if (model.size() < pos + data.size()) model.resize(pos + data.size(), '\0');
            model.replace(static_cast<std::size_t>(pos), data.size(), data);
            EXPECT_EQ(changed, model != before) << step;
        }
        ASSERT_EQ(file.size(), static_cast<FileOffset>(model.size())) << step;
        ASSERT_EQ(file.value(), toBase64(model)) << step;
        ASSERT_EQ(file.valueDigest(), TextDigest::of(file.value().data(), file.value().size()))
            << step;
        const int from = static_cast<int>(rng() % (model.size() + 2));
        char buf[64];
        const int n = file.read(buf, static_cast<int>(rng() % 20), from);
        const std::string expected = from < static_cast<int>(model.size())
                                         ? model.substr(from, static_cast<std::size_t>(n))
                                         : "";
        ASSERT_EQ(std::string(buf, static_cast<std::size_t>(n)), expected) << step;
    }
    // A loaded value is kept in the form encoding gives, whatever it looked like.
    std::unique_ptr<ConstFsFile> loaded(ConstFsFile::deserialize("QR==QUJD"));
    EXPECT_EQ(loaded->value(), "");
    loaded.reset(ConstFsFile::deserialize("QUJDRA"));
    EXPECT_EQ(loaded->value(), "QUJD");
    EXPECT_EQ(loaded->size(), 3);
}

TEST_F(TreeTest, StoreTextCarriesTheValueAfterEachKindOfChange) {
    start("TEE_/=.\nTEE_/a=YWJjZGVm\nTEE_/b=eHl6\n");
    unlock();
    ASSERT_EQ(fs->flush(), 0);
    struct Case {
        const char* what;
        std::function<void()> change;
        const char* text;  // the whole store text after it
    };
    const Case cases[] = {
        {"write inside", [&] { writeAt("/a", "Z", 4); }, "TEE_/a YWJjZFpm\nTEE_/b eHl6\n"},
        {"write past the end", [&] { writeAt("/b", "!", 4); },
         "TEE_/a YWJjZFpm\nTEE_/b eHl6ACE=\n"},
        {"cut", [&] { fs->truncate("/a", 2); }, "TEE_/a YWI=\nTEE_/b eHl6ACE=\n"},
        {"grow", [&] { fs->truncate("/a", 4); }, "TEE_/a YWIAAA==\nTEE_/b eHl6ACE=\n"},
        {"rename keeps content", [&] { fs->rename("/a", "/c", 0); },
         "TEE_/b eHl6ACE=\nTEE_/c YWIAAA==\nTEE_/a\n"},
        {"renamed file written", [&] { writeAt("/c", "c", 1); },
         "TEE_/b eHl6ACE=\nTEE_/c YWMAAA==\n"},
        {"through a hard link",
         [&] {
             fs->link("/c", "/d");
             writeAt("/d", "q", 0);
         },
         "TEE_/b eHl6ACE=\nTEE_/c cWMAAA==\nTEE_/d cWMAAA==\n"},
    };
    for (const Case& c : cases) {
        const std::size_t before = scripts().size();
        c.change();
        EXPECT_EQ(fs->flush(), 0) << c.what;
        ASSERT_EQ(scripts().size(), before + 1) << c.what;
        EXPECT_EQ(scripts().back(), std::string("TEE_/ .\n") + c.text) << c.what;
    }
}

// Removal lines come from the paths that changed since the last applied sync: each key
// the partition holds and the tree lost gets exactly one, also when the syncs in between
// failed, and a name that never reached the partition gets none.
TEST_F(TreeTest, RemovalLinesFollowTheKeysThePartitionHolds) {
    start("TEE_/=.\nTEE_/a=YQ==\nTEE_/b=Yg==\nTEE_/d=.\n", Reader::Real, Writer::Custom);
    tool("fw_setconst", recorderScript());
    unlock();
    ASSERT_EQ(writeAt("/new", "n"), 1);
    ASSERT_EQ(fs->flush(), 0);
    ASSERT_EQ(scripts().size(), 1u);
    EXPECT_EQ(scripts()[0], "TEE_/ .\nTEE_/d .\nTEE_/a YQ==\nTEE_/b Yg==\nTEE_/new bg==\n");

    // Two failed syncs in a row, with changes in between.
    tool("fw_setconst", "exit 1\n");
    ASSERT_EQ(fs->unlink("/a"), 0);
    ASSERT_EQ(fs->rename("/b", "/c", 0), 0);
    {
        StderrCapture err(tmp / "stderr");
        EXPECT_EQ(fs->flush(), -EIO);
        ASSERT_EQ(fs->rmdir("/d"), 0);
        ASSERT_EQ(writeAt("/t1", "t"), 1);
        ASSERT_EQ(fs->rename("/c", "/e", 0), 0);  // "/c" may be in the partition now
        EXPECT_EQ(fs->flush(), -EIO);
        ASSERT_EQ(fs->unlink("/t1"), 0);    // so may "/t1"
        ASSERT_EQ(writeAt("/t2", "t"), 1);  // no writer has seen "/t2"
        ASSERT_EQ(fs->unlink("/t2"), 0);
    }
    tool("fw_setconst", recorderScript());
    EXPECT_EQ(fs->flush(), 0);
    ASSERT_EQ(scripts().size(), 2u);
    EXPECT_EQ(scripts()[1],
              "TEE_/ .\nTEE_/e Yg==\nTEE_/new bg==\nTEE_/a\nTEE_/b\nTEE_/c\nTEE_/d\nTEE_/t1\n");
    EXPECT_EQ(testsupport::readFile(partition), "TEE_/=.\nTEE_/new=bg==\nTEE_/e=Yg==\n");

    // The removal lines went out once; a name that comes back is stored again.
    ASSERT_EQ(fs->mkdir("/a"), 0);
    EXPECT_EQ(fs->flush(), 0);
    ASSERT_EQ(scripts().size(), 3u);
    EXPECT_EQ(scripts()[2], "TEE_/ .\nTEE_/a .\nTEE_/e Yg==\nTEE_/new bg==\n");
    ASSERT_EQ(fs->rmdir("/a"), 0);
    EXPECT_EQ(fs->flush(), 0);
    ASSERT_EQ(scripts().size(), 4u);
    EXPECT_EQ(scripts()[3], "TEE_/ .\nTEE_/e Yg==\nTEE_/new bg==\nTEE_/a\n");
}

// The tools get their text on descriptors 0 and 1 even when this process has those numbers
// free.
TEST_F(TreeTest, ToolsGetTheirDescriptorsWhenOursAreClosed) {
    std::fflush(stdout);
    const int savedIn = ::dup(0), savedOut = ::dup(1);
    ::close(0);
    ::close(1);
    start("TEE_/=.\nTEE_/f=YWJj\n");
    ::dup2(savedOut, 1);
    EXPECT_TRUE(loaded);
    EXPECT_EQ(contentOf("/f"), "abc");
    unlock();
    ASSERT_EQ(writeAt("/f", "x", 3), 1);
    EXPECT_EQ(fs->flush(), 0);
    ::dup2(savedIn, 0);
    ::close(savedIn);
    ::close(savedOut);
    ASSERT_EQ(scripts().size(), 1u);
    EXPECT_EQ(scripts()[0], "TEE_/ .\nTEE_/f YWJjeA==\n");
}

}  // namespace
