// certta-template: makes the certificate template that certta turns into a device's
// certificate, signed by the issuer key that certta is provisioned with.
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "CertTemplate.h"
#include "RsaKeyBlob.h"
#include "ToolFiles.h"
#include "ToolMain.h"

using namespace certta;
using namespace toolcli;

namespace {

// The usage text given to runTool; it lists the options, the fields certta fills in per device,
// and the TIME forms that parseTime accepts.
const char kUsage[] =
    "Usage: certta-template --issuer-key PEM --issuer-cert PEM --out FILE [OPTIONS]\n"
    "\n"
    "Writes a DER X.509 v3 certificate template for certta's make-cert command, signed\n"
    "(SHA-256, RSASSA-PKCS1-v1_5) by the issuer key. certta fills in, per device:\n"
    "  subject OU (organizationalUnitName)   \"AA:BB:CC:DD:EE:FF\"     the MAC address\n"
    "  subject CN (commonName)               \"<UNIQUE HARDWARE ID>\"  the hardware id\n"
    "  serial number                         \"<CERT SERIAL NUMBER>\"  from the hardware id\n"
    "  public key and subject key identifier  (placeholder RSA-2048)  the device key\n"
    "The template also carries the issuer certificate's subject as issuer name, its key\n"
    "identifier as authority key identifier, basicConstraints CA:FALSE and keyUsage\n"
    "digitalSignature, keyEncipherment (both critical).\n"
    "\n"
    "Options:\n"
    "  --issuer-key PEM        the issuer's RSA-2048 private key (the one provisioned;\n"
    "                          - for standard input)\n"
    "  --issuer-cert PEM       the issuer's certificate (a CA certificate for that key)\n"
    "  --out FILE              where the template goes (- for standard output)\n"
    "  --country CC            subject C (default: the issuer's; \"\" leaves it out)\n"
    "  --organization NAME     subject O (default: the issuer's; \"\" leaves it out)\n"
    "  --state NAME            subject ST (default: none)\n"
    "  --locality NAME         subject L (default: none)\n"
    "  --days N                validity in days from the start (default 3650)\n"
    "  --not-before TIME       start of the validity (default: now)\n"
    "  --not-after TIME        end of the validity, instead of --days\n"
    "  -h, --help              this text\n"
    "  -V, --version           print the version\n"
    "TIME is YYYY-MM-DD, YYYY-MM-DDTHH:MM:SSZ or YYYYMMDDHHMMSSZ, in UTC. Every device\n"
    "certificate made from the template has the template's validity.\n"
    "\n"
    "Exit status: 0 on success, 1 on failure, 2 on a usage error.\n";

// Adapts an OpenSSL free function for unique_ptr, so each OpenSSL handle below is freed on every
// path, thrown usage errors and failures included.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME, ASN1_TIME_free>>;

// YYYY-MM-DD, YYYY-MM-DDTHH:MM:SSZ or YYYYMMDDHHMMSSZ, UTC.
time_t parseTime(const std::string& option, const std::string& value) {
    // Dropping every '-', ':' and 'T' turns all three forms into YYYYMMDDHHMMSSZ:
    // "2030-12-31T23:59:59Z" becomes "20301231235959Z", 15 characters.
    std::string compact;
    for (char c : value)
        if (c != '-' && c != ':' && c != 'T') compact += c;
    // A bare date is 8 characters and becomes midnight: "2030-12-31" gives "20301231000000Z".
    if (compact.size() == 8) compact += "000000Z";
    TimePtr t(ASN1_TIME_new());
    struct tm tm {};
    // Any other length, a string ASN1_TIME_set_string_X509 rejects, or a failed conversion to
    // struct tm is reported as a usage error naming the option.
    if (!t || compact.size() != 15 || ASN1_TIME_set_string_X509(t.get(), compact.c_str()) != 1 ||
        ASN1_TIME_to_tm(t.get(), &tm) != 1)
        throw UsageError{"--" + option + " '" + value +
                         "' is not a time like 2030-12-31 or 20301231235959Z"};
    // timegm reads the struct tm as UTC, where mktime would apply the local zone.
    return timegm(&tm);
}

// A subject field copied from the issuer when the option is not given.
std::string fieldOrIssuers(const Options& options, const char* name, X509* issuer, int nid) {
    // A given option wins even when empty, which is how "" leaves the field out.
    if (options.has(name)) return options.get(name);
    const X509_NAME* subject = X509_get_subject_name(issuer);
    // Only the first entry with that NID is used; an issuer without one yields an empty string,
    // and the field is left out.
    const int at = X509_NAME_get_index_by_NID(subject, nid, -1);
    if (at < 0) return {};
    unsigned char* utf8 = nullptr;
    // ASN1_STRING_to_UTF8 allocates the UTF-8 copy, freed with OPENSSL_free once its n bytes are
    // copied; a negative result counts as no field.
    const int n =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    if (n < 0) return {};
    std::string value(reinterpret_cast<char*>(utf8), size_t(n));
    OPENSSL_free(utf8);
    return value;
}

int makeTemplateFile(const Options& options) {
    const std::string keyPath = options.required("--issuer-key");
    const std::string certPath = options.required("--issuer-cert");
    const std::string out = options.required("--out");

    // The validity is worked out and checked before any file is read, so a usage error never
    // touches the key.
    const time_t now = std::time(nullptr);
    const time_t notBefore =
        options.has("--not-before") ? parseTime("not-before", options.get("--not-before")) : now;
    time_t notAfter = 0;
    if (options.has("--not-after")) {
        // --not-after excludes --days entirely, so the 3650-day default never applies alongside
        // it.
        if (options.has("--days")) throw UsageError{"give --days or --not-after, not both"};
        notAfter = parseTime("not-after", options.get("--not-after"));
    } else {
        const std::string days = options.get("--days", "3650");
        char* end = nullptr;
        errno = 0;
        const long n = std::strtol(days.c_str(), &end, 10);
        // The call is rejected when it is empty, has trailing characters ("10x" stops *end at
        // 'x'), or overflows (errno ERANGE). It is also rejected outside 1 to 36600 (100 * 366).
        if (days.empty() || *end != '\0' || errno != 0 || n <= 0 || n > 100 * 366)
            throw UsageError{"--days '" + days + "' is not a number of days from 1 to 36600"};
        // Days are whole 86400-second spans: the default 3650 adds 315,360,000 seconds to the
        // start.
        notAfter = notBefore + time_t(n) * 86400;
    }
    // Catches a --not-after at or before the start, for example one earlier than a given
    // --not-before.
    if (notAfter <= notBefore) throw UsageError{"the validity ends before it begins"};

    std::string error;
    KeyPtr key(privateKeyFromPem(readInput(keyPath), inputName(keyPath), &error));
    if (!key) throw Failure{error};
    // An empty string means the key passed checkIssuerKey; otherwise the message is prefixed with
    // the key's input name.
    error = checkIssuerKey(key.get());
    if (!error.empty()) throw Failure{inputName(keyPath) + ": " + error};
    X509Ptr issuer(certificateFromPem(readInput(certPath), inputName(certPath), &error));
    if (!issuer) throw Failure{error};

    // The request only points at the key and the issuer certificate; key and issuer own them and
    // must outlive makeTemplate.
    TemplateRequest request;
    request.issuerKey = key.get();
    request.issuerCert = issuer.get();
    request.country = fieldOrIssuers(options, "--country", issuer.get(), NID_countryName);
    request.organization =
        fieldOrIssuers(options, "--organization", issuer.get(), NID_organizationName);
    request.state = options.get("--state");
    request.locality = options.get("--locality");
    // Checked after the issuer default is taken, so an issuer's C of another length is refused
    // too; an empty country passes and is omitted.
    if (!request.country.empty() && request.country.size() != 2)
        throw UsageError{"--country '" + request.country + "' is not two letters"};
    request.notBefore = notBefore;
    request.notAfter = notAfter;

    Bytes der;
    if (!makeTemplate(request, &der, &error)) throw Failure{error};
    writeOutput(out, der.data(), der.size(), Secrecy::Public);
    // The message goes to standard output only for a file, so "-" output stays pure DER.
    if (out != "-") std::printf("template written to %s (%zu bytes)\n", out.c_str(), der.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<Option> options = {
        {"--issuer-key", true}, {"--issuer-cert", true},  {"--out", true},
        {"--country", true},    {"--organization", true}, {"--state", true},
        {"--locality", true},   {"--days", true},         {"--not-before", true},
        {"--not-after", true},
    };
    // The single entry routes to makeTemplateFile; runTool's result is the exit status, which the
    // usage text gives as 0, 1 or 2.
    return runTool({"certta-template", kUsage, {{nullptr, options, nullptr, makeTemplateFile}}},
                   argc, argv);
}
