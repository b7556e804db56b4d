// sealta-client: seals and unseals files with the sealta trusted application through the
// TEE Client API; `unseal --foreign` hands data sealed elsewhere on to the unwrap TA.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "SealtaClient.h"

using namespace sealta;

namespace {

const char kUsage[] =
    "Usage: sealta-client COMMAND [OPTIONS]\n"
    "       sealta-client COMMAND --help\n"
    "       sealta-client --version\n"
    "\n"
    "Seals and unseals data with the sealta trusted application through the TEE Client API.\n"
    "\n"
    "Commands:\n"
    "  seal --in FILE --out FILE\n"
    "        seal FILE (at least 1 byte) under the device's sealing key\n"
    "  unseal --in FILE --out FILE [--foreign]\n"
    "        unseal FILE; with --foreign, FILE was sealed elsewhere (at the factory) and\n"
    "        sealta hands it to the unwrap TA\n"
    "\n"
    "The host TEE reads TEE_HOST_TA_DIR, TEE_HOST_STORAGE_DIR and TEE_HOST_DEVICE_ID.\n"
    "Exit status: 0 on success, 1 on failure, 2 on a usage error.\n";

const char kSealUsage[] =
    "Usage: sealta-client seal --in FILE --out FILE\n"
    "\n"
    "Seals FILE (at least 1 byte) under sealta's key, which sealta creates on the first\n"
    "seal and never gives out.  The sealed file is a random 16-byte IV and the AES-256-CBC\n"
    "ciphertext: 16 * floor(n / 16) + 32 bytes for n bytes.  Sealing the same data twice\n"
    "gives different files.\n";

const char kUnsealUsage[] =
    "Usage: sealta-client unseal --in FILE --out FILE [--foreign]\n"
    "\n"
    "Unseals FILE, sealed by `sealta-client seal` on this device, and writes the data.\n"
    "--foreign: FILE was sealed elsewhere (a factory blob of at least 272 bytes); sealta\n"
    "hands it to the unwrap TA and reports any refusal there as TEE_ERROR_GENERIC.\n";

struct UsageError {
    std::string message;
};
struct Failure {
    std::string message;
};

struct Options {
    std::string in;
    std::string out;
    bool foreign = false;
    bool help = false;
};

Options parseOptions(int argc, char **argv, bool allowForeign)
{
    Options o;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            o.help = true;
            return o;
        }
        if (allowForeign && arg == "--foreign") {
            o.foreign = true;
            continue;
        }
        std::string *target = arg == "--in" ? &o.in : arg == "--out" ? &o.out : nullptr;
        if (!target) {
            if (arg.rfind("--", 0) == 0) throw UsageError{"unknown option " + arg};
            throw UsageError{"unexpected argument '" + arg + "'"};
        }
        if (i + 1 >= argc) throw UsageError{arg + " needs a value"};
        *target = argv[++i];
    }
    if (o.in.empty()) throw UsageError{"--in is required"};
    if (o.out.empty()) throw UsageError{"--out is required"};
    return o;
}

ByteArray readInput(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure{"cannot read " + path + ": " + std::strerror(errno)};
    ByteArray data{std::istreambuf_iterator<char>(in), {}};
    if (in.bad()) throw Failure{"cannot read " + path};
    return data;
}

void writeOutput(const std::string &path, const ByteArray &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
    out.close();
    if (!out) throw Failure{"cannot write " + path};
}

void openSession(SealtaClient &client)
{
    const TEEC_Result res = client.open();
    if (res != TEEC_SUCCESS)
        throw Failure{"cannot open a session with sealta: " + resultName(res)};
}

int run(int argc, char **argv)
{
    if (argc < 2) throw UsageError{"no command given"};
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == "--version" || command == "-V") {
        std::printf("sealta-client version %s\n", TETHRA_VERSION);
        return 0;
    }
    const bool seal = command == "seal";
    if (!seal && command != "unseal") throw UsageError{"unknown command '" + command + "'"};
    const Options o = parseOptions(argc, argv, !seal);
    if (o.help) {
        std::fputs(seal ? kSealUsage : kUnsealUsage, stdout);
        return 0;
    }

    const ByteArray input = readInput(o.in);
    if (seal && input.empty()) throw Failure{o.in + " is empty; sealta seals 1 byte or more"};
    SealtaClient client;
    openSession(client);
    ByteArray output;
    const TEEC_Result res = seal ? client.seal(input, &output)
                                 : client.unseal(input, &output, o.foreign);
    if (res != TEEC_SUCCESS) {
        std::string message = (seal ? "sealing " : "unsealing ") + o.in + " failed: " +
                              resultName(res);
        if (o.foreign && res == TEEC_ERROR_GENERIC)
            message += " (too short, or refused by the unwrap TA)";
        throw Failure{message};
    }
    writeOutput(o.out, output);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        return run(argc, argv);
    } catch (const UsageError &e) {
        std::fprintf(stderr, "sealta-client: %s (see sealta-client --help)\n", e.message.c_str());
        return 2;
    } catch (const Failure &e) {
        std::fprintf(stderr, "sealta-client: %s\n", e.message.c_str());
        return 1;
    }
}
