// Base64 as the const partition stores file contents: the standard alphabet with "="
// padding and no line breaks. Decoding is tolerant and never fails: a character outside
// the alphabet ends the content where it stands.
#pragma once

#include <string>
#include <vector>

class Base64 {
public:
    static const std::string b64chars;

    // 0-63 for a character of the alphabet, 255 for anything else ("=" included).
    static unsigned char findChar(char c);

    static std::string b64encode(const std::vector<unsigned char>& bytes);
    static std::vector<unsigned char> b64decode(const std::string& text);
};
