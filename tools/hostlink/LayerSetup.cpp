/*
 * Wraps the library's layer factory and property vocabulary for the tool. makeLayer turns a null
 * from HostLinkPhysicalLayer::create into an error text, and the property helpers map between
 * DeviceProperties keys and the names or numbers in propertyToString and integerProperties.
 */
#include "LayerSetup.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>

#include "HostLinkVocabulary.h"

namespace hostlinktool {

std::unique_ptr<HostLinkPhysicalLayer> makeLayer(
    const std::string& name, const HostLinkPhysicalLayer::Properties& properties,
    std::string* error) {
    std::unique_ptr<HostLinkPhysicalLayer> layer(
        HostLinkPhysicalLayer::create(name.c_str(), properties));
    if (!layer) *error = "unknown layer '" + name + "' (known: uart, spi, i2c, dummy)";
    return layer;
}

bool propertyKeyFromText(const std::string& text, DeviceProperties* key) {
    for (const auto& property : propertyToString) {
        if (strcasecmp(text.c_str(), property.second.c_str()) == 0) {
            *key = property.first;
            return true;
        }
    }
    // Only one- or two-digit text reaches strtol, so "07" gives key 7 while "100" is refused. The
    // first-character check rejects a sign or leading space that strtol itself would accept, such
    // as "+7" or " 7".
    if (text.empty() || text.size() > 2) return false;
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || text[0] < '0' || text[0] > '9') return false;
    // The keys are numbered from 0 without a gap.
    if (n < 0 || n >= static_cast<long>(propertyToString.size())) return false;
    *key = static_cast<DeviceProperties>(n);
    return true;
}

const char* propertyName(DeviceProperties key) {
    const auto it = propertyToString.find(key);
    // A static "?" stands in for a key missing from the table, so callers never get null.
    return it != propertyToString.end() ? it->second.c_str() : "?";
}

bool propertyIsInteger(DeviceProperties key) { return integerProperties.count(key) != 0; }

}  // namespace hostlinktool
