// unwrap-blob: wraps a file as a factory blob for the unwrap TA stand-in, the form that
// `sealta-client unseal --foreign` takes.  Host only; the keys are the stand-in's public
// ones.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "FactoryBlob.h"

namespace {

const char kUsage[] =
    "Usage: unwrap-blob --in PLAIN --out BLOB\n"
    "       unwrap-blob --help | --version\n"
    "\n"
    "Writes PLAIN as a factory blob for the unwrap TA stand-in: a 272-byte head (magic,\n"
    "IV, length, HMAC-SHA256 tag) and the AES-256-CBC body, under the stand-in's fixed,\n"
    "public keys.  For tests and trials on a development machine only.\n"
    "\n"
    "Exit status: 0 on success, 1 on failure, 2 on a usage error.\n";

struct UsageError {
    std::string message;
};
struct Failure {
    std::string message;
};

int run(int argc, char **argv)
{
    std::string in, out;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version" || arg == "-V") {
            std::printf("unwrap-blob version %s\n", TETHRA_VERSION);
            return 0;
        }
        std::string *target = arg == "--in" ? &in : arg == "--out" ? &out : nullptr;
        if (!target) throw UsageError{"unexpected argument '" + arg + "'"};
        if (i + 1 >= argc) throw UsageError{arg + " needs a value"};
        *target = argv[++i];
    }
    if (in.empty()) throw UsageError{"--in is required"};
    if (out.empty()) throw UsageError{"--out is required"};

    std::ifstream input(in, std::ios::binary);
    if (!input) throw Failure{"cannot read " + in};
    const ByteArray plain{std::istreambuf_iterator<char>(input), {}};
    if (input.bad()) throw Failure{"cannot read " + in};
    const ByteArray blob = unwrapta::makeFactoryBlob(plain);
    if (blob.empty()) throw Failure{"cannot wrap " + in + " (too large, or OpenSSL failed)"};
    std::ofstream output(out, std::ios::binary | std::ios::trunc);
    output.write(reinterpret_cast<const char *>(blob.data()), std::streamsize(blob.size()));
    output.close();
    if (!output) throw Failure{"cannot write " + out};
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        return run(argc, argv);
    } catch (const UsageError &e) {
        std::fprintf(stderr, "unwrap-blob: %s (see unwrap-blob --help)\n", e.message.c_str());
        return 2;
    } catch (const Failure &e) {
        std::fprintf(stderr, "unwrap-blob: %s\n", e.message.c_str());
        return 1;
    }
}
