// A ConstFs tree over a partition file of its own, with partition tools of the case's
// own in a temporary folder. The writer is a recorder that keeps every store text it
// receives and then applies it with the stand-in fw_setconst.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "ConstFs.h"
#include "SpawnFailure.h"
#include "TestSupport.h"

class TreeTest : public ::testing::Test {
protected:
    // Custom: the case has put its own tool into toolDir with tool().
    enum class Reader { Real, Text, Missing, Custom };
    enum class Writer { Recorder, Missing, Custom };

    testsupport::TempDir tmp{"keepmount-tree"};
    const std::string partition = tmp / "partition";
    const std::string toolDir = tmp / "sbin";
    const std::string recordDir = tmp / "records";
    std::unique_ptr<PartitionTools> tools;
    std::unique_ptr<ConstFs> fs;
    bool loaded = false;  // what load() answered

    void SetUp() override {
        ASSERT_EQ(::mkdir(toolDir.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(recordDir.c_str(), 0755), 0);
        ::setenv("CONSTPART_FILE", partition.c_str(), 1);
        ::setenv("CONSTPART_SIZE", "1000000000", 1);  // the size is not these cases' business
    }

    void TearDown() override {
        fs.reset();  // its sync thread first
        ::unsetenv("CONSTPART_FILE");
        ::unsetenv("CONSTPART_SIZE");
    }

    // Builds the tree over a partition holding variables (name=value lines) and loads it;
    // with Reader::Text the reader prints loadText as it is instead.
    void start(
        const std::string& variables = "", Reader reader = Reader::Real,
        Writer writer = Writer::Recorder, const std::string& loadText = "",
        std::chrono::milliseconds writerTimeLimit = PartitionTools::kDefaultWriterTimeLimit) {
        testsupport::writeFile(partition, variables);
        const std::string realTools = CONSTPART_TOOL_DIR;
        if (reader == Reader::Real) {
            ASSERT_EQ(::symlink((realTools + "/fw_printconst").c_str(),
                                (toolDir + "/fw_printconst").c_str()),
                      0);
        } else if (reader == Reader::Text) {
            testsupport::writeFile(tmp / "load.txt", loadText);
            testsupport::writeFile(toolDir + "/fw_printconst",
                                   "#!/bin/sh\nexec cat " + (tmp / "load.txt") + "\n", 0755);
        }
        if (writer == Writer::Recorder) tool("fw_setconst", recorderScript());
        tools = std::make_unique<PartitionTools>(
            PartitionToolPaths{toolDir + "/fw_printconst", toolDir + "/fw_setconst"},
            writerTimeLimit);
        fs = std::make_unique<ConstFs>(*tools);
        fs->setPartitionSize(1000000000);  // as CONSTPART_SIZE; a case about sizes sets its own
        loaded = fs->load();
    }

    // What keepmount says of a tool of this case: text naming it as "/sbin/<tool>", as
    // it is seen here.
    std::string said(const std::string& text, const std::string& toolName) const {
        std::string out = asSeenHere(text, "/sbin/" + toolName);
        for (std::size_t at = 0; (at = out.find("/sbin/", at)) != std::string::npos;
             at += toolDir.size() + 1)
            out.replace(at, 6, toolDir + "/");
        return out;
    }

    // Puts a shell script into the tool folder, so a case can swap a tool at any time.
    void tool(const std::string& name, const std::string& body) {
        testsupport::writeFile(toolDir + "/" + name, "#!/bin/sh\n" + body, 0755);
    }

    // A writer that records every store text it receives and then applies it with the
    // stand-in fw_setconst.
    std::string recorderScript() const {
        return "[ \"$*\" = \"-s -\" ] || { echo \"recorder: unexpected arguments $*\" >&2; exit 2; "
               "}\n"
               "n=$(printf %03d $(ls " +
               recordDir +
               " | wc -l))\n"
               "cat > " +
               tmp.path() + "/incoming\n" + std::string(CONSTPART_TOOL_DIR) +
               "/fw_setconst -s - < " + tmp.path() +
               "/incoming || exit\n"
               "mv " +
               tmp.path() + "/incoming " + recordDir + "/$n\n";
    }

    // Every store text the writer has received, oldest first.
    std::vector<std::string> scripts() const {
        std::vector<std::string> out;
        for (int i = 0;; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "/%03d", i);
            if (!testsupport::exists(recordDir + name)) return out;
            out.push_back(testsupport::readFile(recordDir + name));
        }
    }

    // Waits up to limit for the n-th store text; false if it does not come.
    bool waitForScripts(std::size_t n, std::chrono::milliseconds limit) const {
        auto end = std::chrono::steady_clock::now() + limit;
        while (scripts().size() < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    int writeAt(const std::string& path, const std::string& data, long offset = 0,
                int flags = O_CREAT) {
        int fd = fs->open(path, flags);
        if (fd < 0) return fd;
        int n = fs->write(fd, data.data(), data.size(), offset);
        fs->close(fd);
        return n;
    }

    std::string contentOf(const std::string& path) {
        int fd = fs->open(path, 0);
        if (fd < 0) return "<errno " + std::to_string(-fd) + ">";
        char buf[4096];
        int n = fs->read(fd, buf, sizeof buf, 0);
        fs->close(fd);
        return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    }

    void unlock() { ASSERT_EQ(writeAt("/_lock", "0"), 1); }

    std::list<std::string> ls(const std::string& path) { return fs->listdir(path); }
};

// Captures what this process writes to descriptor 2 (children included) while alive.
class StderrCapture {
public:
    explicit StderrCapture(const std::string& file) : m_file(file) {
        std::fflush(stderr);
        m_saved = ::dup(2);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    std::string text() {
        restore();
        return testsupport::readFile(m_file);
    }

private:
    void restore() {
        if (m_saved >= 0) {
            std::fflush(stderr);
            ::dup2(m_saved, 2);
            ::close(m_saved);
            m_saved = -1;
        }
    }
    std::string m_file;
    int m_saved = -1;
};
