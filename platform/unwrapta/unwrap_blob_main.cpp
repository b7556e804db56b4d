// unwrap-blob: wraps a file as a factory blob for the unwrap TA stand-in, the form that
// `sealta-client unseal --foreign` takes.  Host only; the keys are the stand-in's public
// ones.
#include "FactoryBlob.h"
#include "ToolFiles.h"
#include "ToolMain.h"

namespace
{

using namespace toolcli;

const char kUsage[] =
        "Usage: unwrap-blob --in PLAIN --out BLOB\n"
        "       unwrap-blob --help | --version\n"
        "\n"
        "Writes PLAIN as a factory blob for the unwrap TA stand-in: a 272-byte head (magic,\n"
        "IV, length, HMAC-SHA256 tag) and the AES-256-CBC body, under the stand-in's fixed,\n"
        "public keys.  For tests and trials on a development machine only.  '-' for PLAIN or\n"
        "BLOB is standard input or output.\n"
        "\n"
        "Exit status: 0 on success, 1 on failure, 2 on a usage error.\n";

int wrap(const Options &options)
{
    const std::string in = options.required("--in");
    const std::string out = options.required("--out");
    ByteArray plain = readInput(in);
    const Wiped wipePlain(plain);
    const ByteArray blob = unwrapta::makeFactoryBlob(plain);
    if (blob.empty())
        throw Failure{ "cannot wrap " + inputName(in) + ": OpenSSL failed" };
    writeOutput(out, blob.data(), blob.size(), Secrecy::Public);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    return runTool({ "unwrap-blob",
                     kUsage,
                     { { nullptr, { { "--in", true }, { "--out", true } }, nullptr, wrap } } },
                   argc, argv);
}
