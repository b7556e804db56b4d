// Base64 of strings, for tests that write or check what the partition holds.
#pragma once

#include <string>

#include "Base64.h"

inline std::string toBase64(const std::string& bytes) {
    std::string text(Base64::encodedSize(bytes.size()), '=');
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    if (!bytes.empty()) Base64::encode(data, bytes.size(), &text[0]);
    return text;
}

inline std::string fromBase64(const std::string& text) {
    const std::vector<unsigned char> bytes = Base64::decode(text.data(), text.size());
    return std::string(bytes.begin(), bytes.end());
}
