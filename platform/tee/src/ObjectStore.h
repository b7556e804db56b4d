// Persistent objects on the host: one folder per TA UUID under the storage root, one file
// per object named after its id in hex.  A file is replaced atomically (temporary file,
// fsync, rename, fsync of the folder), so a reader sees the old or the new object, never
// a mix.  The file holds the object's type, sizes, usage, attributes and data, closed by
// a SHA-256 of everything before it so damage is reported as a corrupt object.
//
// Open handles are tracked per object inside this process for the GlobalPlatform sharing
// rules, which creating an object obeys as opening does; an opened object is read whole,
// so later replacement does not disturb it.  Creating without the overwrite flag links the
// new file into place, so of two processes creating one object only one succeeds.
#pragma once

#include <string>
#include <vector>

#include "Objects.h"

namespace teehost {

class OpenHandleRegistration {
public:
    OpenHandleRegistration(std::string key, uint32_t flags);
    ~OpenHandleRegistration();
    const std::string& key() const { return m_key; }
    uint32_t flags() const { return m_flags; }

private:
    std::string m_key;
    uint32_t m_flags;
};

std::string objectPath(const TEE_UUID& ta, const void* id, size_t idLength);

// Serialised form of an object's attributes and data.
std::vector<uint8_t> encodeObject(const Object& object);
bool decodeObject(const std::vector<uint8_t>& bytes, Object& object);

TEE_Result openStoredObject(const TEE_UUID& ta, const void* id, size_t idLength, uint32_t flags,
                            std::unique_ptr<Object>& object);
TEE_Result createStoredObject(const TEE_UUID& ta, const void* id, size_t idLength, uint32_t flags,
                              const Object* attributes, const void* data, size_t dataLength,
                              std::unique_ptr<Object>& object);
// Writes new usage flags into an open persistent object's file.
TEE_Result storeObjectUsage(const Object& object, uint32_t usage);
TEE_Result deleteStoredObject(Object& object);

}  // namespace teehost
