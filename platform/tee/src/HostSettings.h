// Where the host TEE finds TAs and keeps storage, and the device id it reports; all
// settable through the environment (see tee_host.h).
#pragma once

#include <tee_api_types.h>

#include <optional>
#include <string>

namespace teehost {

std::string taDirectory();
std::string storageRoot();

// The device id, or nothing when the environment disables it or no source exists.
std::optional<TEE_UUID> deviceId();

std::string uuidToString(const TEE_UUID& uuid);
std::optional<TEE_UUID> uuidFromString(const std::string& text);

}  // namespace teehost
