// How the hostlink tool builds its physical layer: the layer by name and its properties
// from the command line, named as the library's vocabulary names them.
#ifndef HOSTLINK_TOOL_LAYERSETUP_H
#define HOSTLINK_TOOL_LAYERSETUP_H

#include <memory>
#include <string>

#include "HostLinkPhysicalLayer.h"

namespace hostlinktool {

// Builds the layer named "uart", "spi", "i2c" or "dummy" through the library's factory,
// not yet started.  Returns null and sets *error for any other name.
std::unique_ptr<HostLinkPhysicalLayer> makeLayer(
    const std::string& name, const HostLinkPhysicalLayer::Properties& properties,
    std::string* error);

// Looks a property key up by its name in propertyToString (DevicePath, ...,
// case-insensitive) or its number.
bool propertyKeyFromText(const std::string& text, DeviceProperties* key);
const char* propertyName(DeviceProperties key);
// True for the keys whose value the layers read as an integer.
bool propertyIsInteger(DeviceProperties key);

}  // namespace hostlinktool

#endif
