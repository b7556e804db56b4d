// sealta-client: seals and unseals files with the sealta trusted application through the
// TEE Client API; `unseal --foreign` hands data sealed elsewhere on to the unwrap TA.
#include <cstdint>
#include <string>

#include "SealtaClient.h"
#include "ToolFiles.h"
#include "ToolMain.h"

using namespace sealta;
using namespace toolcli;

namespace {

// The TA's identity, used here only to word the error when the session cannot be opened.
const TEEC_UUID kSealtaUuid = TA_SEALTA_UUID;
constexpr size_t kForeignMaxSize = SEAL_FOREIGN_HEAD_SIZE + SEAL_FOREIGN_MAX_BODY;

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
    "        sealta hands it to the unwrap TA (at most 33040 bytes: 32768 bytes of data)\n"
    "\n"
    "'-' for FILE is standard input or output.\n"
    "The host TEE reads TEE_HOST_TA_DIR, TEE_HOST_STORAGE_DIR and TEE_HOST_DEVICE_ID.\n"
    "Exit status: 0 on success, 1 on failure, 2 on a usage error.\n";

const char kSealUsage[] =
    "Usage: sealta-client seal --in FILE --out FILE\n"
    "\n"
    "Seals FILE (at least 1 byte) under sealta's key, which sealta creates on the first\n"
    "seal and never gives out.  The sealed file is a random 16-byte IV and the AES-256-CBC\n"
    "ciphertext: 16 * floor(n / 16) + 32 bytes for n bytes.  Sealing the same data twice\n"
    "gives different files.  '-' for FILE is standard input or output.\n";

const char kUnsealUsage[] =
    "Usage: sealta-client unseal --in FILE --out FILE [--foreign]\n"
    "\n"
    "Unseals FILE, sealed by `sealta-client seal` on this device, and writes the data.\n"
    "--foreign: FILE was sealed elsewhere (a factory blob: a 272-byte head and a body of\n"
    "at most 32768 bytes, so 272 to 33040 bytes); sealta hands it to the unwrap TA and\n"
    "reports any refusal there as TEE_ERROR_GENERIC.  '-' for FILE is standard input or\n"
    "output.\n";

// Opens the session or throws a Failure worded from the result code and the TA's UUID.
void openSession(SealtaClient& client) {
    const TEEC_Result res = client.open();
    if (res != TEEC_SUCCESS) throw Failure{teeclient::openFailure("sealta", kSealtaUuid, res)};
}

// Also a refusal to touch the key's file.
bool isStorageFailure(TEEC_Result res) {
    // Adds TEEC_ERROR_ACCESS_DENIED to the shared storage-failure check, so a denied key file gets
    // the same storage hint in seal and unseal.
    return teeclient::isStorageFailure(res) || res == TEEC_ERROR_ACCESS_DENIED;
}

// Holds the input under the Wiped guard and refuses empty input before any session is opened.
// Storage-related failures gain a note on where the key lives.
int seal(const Options& options) {
    const std::string in = options.required("--in");
    const std::string out = options.required("--out");
    ByteArray input = readInput(in);
    const Wiped wipeInput(input);
    if (input.empty()) throw Failure{inputName(in) + " is empty; sealta seals 1 byte or more"};
    SealtaClient client;
    openSession(client);
    ByteArray sealed;
    const TEEC_Result res = client.seal(input, &sealed);
    if (res != TEEC_SUCCESS) {
        std::string message = "sealing " + inputName(in) + " failed: " + resultName(res);
        if (isStorageFailure(res))
            message += " (sealta keeps its key in " + teeclient::storagePlace() +
                       ", which cannot be written)";
        throw Failure{message};
    }
    // Sealed bytes are written as Secrecy::Public, while unseal writes its plaintext as
    // Secrecy::Secret.
    writeOutput(out, sealed.data(), sealed.size(), Secrecy::Public);
    return 0;
}

// Sealed data of this device: the IV and whole blocks, at least one.
void checkSealedShape(const std::string& name, size_t size) {
    // Accepts an IV plus at least one whole block. For example, 48 bytes passes (16 + 2 * 16). 40
    // fails because 24 is not a multiple of 16, and 16 fails because it is under 32.
    if (size >= 32 && (size - 16) % 16 == 0) return;
    throw Failure{name +
                  " is not sealed data: sealed data is a 16-byte IV and whole 16-byte "
                  "blocks, 32 bytes or more (it is " +
                  std::to_string(size) + " bytes)"};
}

// Bounds only the size of a factory blob, from the head size up to kForeignMaxSize; its contents
// are left to the TA.
void checkForeignShape(const std::string& name, size_t size) {
    if (size < SEAL_FOREIGN_HEAD_SIZE)
        throw Failure{name + " is not a factory blob: it is " + std::to_string(size) +
                      " bytes, less than the 272-byte head"};
    if (size > kForeignMaxSize)
        throw Failure{name + " is " + std::to_string(size) +
                      " bytes: sealta unseals factory "
                      "blobs of at most 33040 bytes (32768 bytes of data)"};
}

// Builds the failure line with a hint chosen by result code. A foreign unseal only explains
// TEEC_ERROR_GENERIC. A local one explains a missing key, data that does not decrypt with this
// key, and storage failures. Any other code gets the bare name.
std::string unsealFailure(const std::string& name, TEEC_Result res, bool foreign) {
    std::string message = "unsealing " + name + " failed: " + resultName(res);
    if (foreign) {
        if (res == TEEC_ERROR_GENERIC) message += " (refused by the unwrap TA, or it is missing)";
        return message;
    }
    if (res == TEEC_ERROR_ITEM_NOT_FOUND)
        return message +
               " (this device has no sealing key: nothing was sealed here yet; "
               "sealta keeps it in " +
               teeclient::storagePlace() + ")";
    if (res == TEEC_ERROR_BAD_FORMAT)
        return message +
               " (it does not unseal with this device's key: sealed on another "
               "device, damaged, or a factory blob, which needs --foreign)";
    if (isStorageFailure(res))
        return message + " (sealta cannot read its key from " + teeclient::storagePlace() + ")";
    return message;
}

int unseal(const Options& options) {
    const std::string in = options.required("--in");
    const std::string out = options.required("--out");
    const bool foreign = options.has("--foreign");
    // With --foreign the read is capped at one byte more than kForeignMaxSize, so a size over the
    // limit is still visible to checkForeignShape; data sealed here is read without a cap.
    const ByteArray input = readInput(in, foreign ? kForeignMaxSize + 1 : SIZE_MAX);
    // Shapes are checked before the session is opened, so malformed input never reaches the TA.
    if (foreign)
        checkForeignShape(inputName(in), input.size());
    else
        checkSealedShape(inputName(in), input.size());
    SealtaClient client;
    openSession(client);
    ByteArray plain;
    // The guard is set up before the TA fills plain, so it is already in place on the throwing
    // path.
    const Wiped wipePlain(plain);
    const TEEC_Result res = client.unseal(input, &plain, foreign);
    if (res != TEEC_SUCCESS) throw Failure{unsealFailure(inputName(in), res, foreign)};
    writeOutput(out, plain.data(), plain.size(), Secrecy::Secret);
    return 0;
}

}  // namespace

// Registers the seal and unseal commands with their options, usage texts and handlers; runTool
// parses the command line and calls the chosen one.
int main(int argc, char** argv) {
    return runTool({"sealta-client",
                    kUsage,
                    {{"seal", {{"--in", true}, {"--out", true}}, kSealUsage, seal},
                     {"unseal",
                      {{"--in", true}, {"--out", true}, {"--foreign", false}},
                      kUnsealUsage,
                      unseal}}},
                   argc, argv);
}
