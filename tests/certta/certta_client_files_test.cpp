// certta-client's file inputs and outputs, run as a person runs it: every file that cannot
// be read or written ends the program with one line and status 1.
#include <openssl/pem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "CerttaFixture.h"
#include "TestSupport.h"

using namespace certta_test;

namespace {

// A path that exists but that nobody, root included, can open: a socket.
void makeSocket(const std::string& path) {
    // Binding an AF_UNIX socket creates a filesystem entry at the path, and the entry stays after
    // close; open() on that entry fails for every user, so it serves as the unreadable and
    // unwritable path in the cases below.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zero-initialised and only path.size() bytes are copied, so the strict
    // less-than keeps at least one zero byte after the path inside sun_path.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size());
    // Binding fails if the path already exists, so each fixture folder holds only one such socket.
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(fd);
}

}  // namespace

TEST_F(CerttaTest, ToolReportsEveryFileErrorInOneLine) {
    // Provisioning first means signing, the public key and key-blob have a key to work with, so
    // their rows fail on the output file and not on a missing key.
    provision();  // so that signing and the public key get as far as their output
    const std::string key = m_folder / "issuer.pem";
    {
        FILE* f = std::fopen(key.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The key is written as unencrypted PEM (no cipher, no passphrase), so the tool can read
        // it without a prompt; this is the good key that the rows with a bad second file rely on.
        PEM_write_PrivateKey(f, s_issuer.get(), nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
    }
    const Bytes digestBytes = sha("SHA256", "files");
    const std::string digest = m_folder / "digest.bin";
    writeFile(digest, digestBytes.data(), digestBytes.size());
    const std::string folder = m_folder / "folder";
    std::filesystem::create_directory(folder);
    const std::string missing = m_folder / "missing";
    const std::string socketPath = m_folder / "sock";
    makeSocket(socketPath);
    // Opening a path under a regular file fails with ENOTDIR, which the rows expect the tool to
    // pass on as "Not a directory".
    const std::string notFolder = digest + "/out";  // below a regular file

    struct Case {
        std::string args;
        std::string message;
    };
    // Each row pairs a command line with text that must appear in the tool's single error line;
    // some rows check the path, some the system's reason, and some both.
    std::vector<Case> cases = {
        {"sign --digest " + folder, "it is a folder"},
        {"sign --digest " + missing, "No such file or directory"},
        {"sign --digest " + socketPath, "cannot read " + socketPath},
        {"sign --digest " + digest + " --out " + folder, "cannot write " + folder},
        {"sign --digest " + digest + " --out " + missing + "/sig", "No such file or directory"},
        {"sign --digest " + digest + " --out " + notFolder, "Not a directory"},
        {"provision --issuer-key " + folder, "it is a folder"},
        {"provision --issuer-key " + key + " --device-key " + missing,
         "cannot read " + missing + ": No such file or directory"},
        {"provision --issuer-key " + socketPath, "cannot read " + socketPath + ": "},
        {"public-key --out " + folder, "cannot write " + folder},
        {"public-key --out " + socketPath, "cannot write " + socketPath},
        {"make-cert --mac 00:11:22:33:44:55 --template " + folder + " --out " + (m_folder / "c"),
         "it is a folder"},
        {"make-cert --mac 00:11:22:33:44:55 --template " + missing + " --out " + (m_folder / "c"),
         "cannot read " + missing},
        {"key-blob --key " + folder + " --out " + (m_folder / "blob"), "it is a folder"},
        {"key-blob --key " + key + " --out " + folder, "cannot write " + folder},
        {"key-blob --key " + key + " --out " + notFolder, "Not a directory"},
    };
    // Permissions do not stop root; these rows only mean something for other users.
    if (geteuid() != 0) {
        const std::string locked = m_folder / "locked";
        writeFile(locked, digestBytes.data(), digestBytes.size());
        // Mode 0 leaves the owner without read permission, so a non-root run gets EACCES when
        // opening the file.
        chmod(locked.c_str(), 0);
        const std::string lockedFolder = m_folder / "locked-folder";
        std::filesystem::create_directory(lockedFolder);
        // Mode 0500 keeps read and search but removes write, so creating "b" inside the folder
        // fails with EACCES while the folder itself still resolves.
        chmod(lockedFolder.c_str(), 0500);
        cases.push_back({"sign --digest " + locked, "Permission denied"});
        cases.push_back(
            {"key-blob --key " + locked + " --out " + (m_folder / "b"), "Permission denied"});
        cases.push_back(
            {"key-blob --key " + key + " --out " + lockedFolder + "/b", "Permission denied"});
    }

    const std::string out = m_folder / "out";
    // Every row, permission rows included, must end with status 1, begin with the tool's prefix,
    // contain its message, and take exactly one line.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const RunResult r = runTool(c.args, out);
        EXPECT_EQ(r.status, 1) << r.output;
        // rfind with position 0 only matches at the start, so this checks that the output begins
        // with the prefix.
        EXPECT_EQ(r.output.rfind("certta-client: ", 0), 0u) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        // Exactly one newline means the path and the reason share one line, with nothing printed
        // before or after it.
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
    }

    // Each command's --help is its own usage, whatever else is on the line.
    struct HelpCase {
        const char* args;
        const char* usage;
    };
    // The rows show that help wins over other options ("--issuer-key x" is never opened) and over
    // the form "help COMMAND", and that each asks for one command's usage.
    for (const HelpCase& c :
         {HelpCase{"sign --help", "certta-client sign --digest FILE [--out FILE]"},
          HelpCase{"provision --issuer-key x --help", "certta-client provision"},
          HelpCase{"make-cert -h", "certta-client make-cert --mac MAC"},
          HelpCase{"help key-blob", "certta-client key-blob --key PEM"}}) {
        SCOPED_TRACE(c.args);
        const RunResult r = runTool(c.args, out);
        EXPECT_EQ(r.status, 0) << r.output;
        // The usage must start the output, so the command's own usage line is printed first.
        EXPECT_EQ(r.output.rfind(std::string("Usage: ") + c.usage, 0), 0u) << r.output;
        // The absence of the general command list shows that a command's help is not the top-level
        // help.
        EXPECT_EQ(r.output.find("Commands:"), std::string::npos) << r.output;
    }
}
