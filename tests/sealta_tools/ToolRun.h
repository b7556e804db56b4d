// Running unwrap-blob and sealta-client as a person does, against a host TEE storage in
// a temporary folder, and the checks every error message must pass.
#pragma once

#include <ByteArray.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace sealta_tools_test {

inline ByteArray bytesOf(const std::string& text) { return ByteArray(text.begin(), text.end()); }
inline std::string textOf(const ByteArray& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// n bytes that are never zero, so that plain data cannot pass for padding.
inline ByteArray patterned(size_t n, unsigned seed = 1) {
    ByteArray out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>(1 + (i * 7 + seed * 31) % 251);
    return out;
}

inline bool contains(const ByteArray& haystack, const ByteArray& needle) {
    return !needle.empty() && std::search(haystack.begin(), haystack.end(), needle.begin(),
                                          needle.end()) != haystack.end();
}

// A failure or usage error is one line on standard error, named after the program, and
// nothing on standard output.
inline void expectOneLineError(const testsupport::RunResult& r, const std::string& program) {
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind(program + ": ", 0), 0u) << r.err;
}

class ToolTest : public ::testing::Test {
protected:
    testsupport::RunResult run(const std::string& program, std::vector<std::string> args,
                               std::vector<std::string> env = {}) {
        args.insert(args.begin(), program);
        env.push_back("TEE_HOST_STORAGE_DIR=" + (m_dir / "storage"));
        return testsupport::runAs(program, args, "", env);
    }

    std::string file(const std::string& name, const ByteArray& content) {
        const std::string path = m_dir / name;
        testsupport::writeFile(path, textOf(content));
        return path;
    }
    ByteArray read(const std::string& path) { return bytesOf(testsupport::readFile(path)); }

    testsupport::TempDir m_dir{"sealta-tools"};
};

}  // namespace sealta_tools_test
