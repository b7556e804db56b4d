// Writes the Wireshark dissector: the template with its name tables filled in from the
// library's own (the ones the printer uses), so the two cannot drift apart.
//   make_hostlink_lua TEMPLATE OUTPUT
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "HostLinkVocabulary.h"
#include "hostlink_message.h"

namespace {

// A template line must equal this exactly, with no extra whitespace, to be replaced.
const char kMarker[] = "-- @NAME TABLES@";

// Makes a Lua string literal. A quote or backslash gets a backslash. Control and non-ASCII bytes
// become three-digit decimal escapes, byte by byte, e.g. tab gives \009 and byte 0xC3 gives \195.
// Three digits keep a following digit from joining the escape.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\%03u", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

template <typename Map>
void nameTable(std::ostream& out, const char* name, const Map& map) {
    out << "local " << name << " = {\n";
    for (const auto& [key, text] : map)
        out << "    [" << static_cast<long long>(key) << "] = " << quoted(text) << ",\n";
    out << "}\n";
}

void valueNames(std::ostream& out, const ValueNames& names, const char* indent) {
    out << "{";
    for (const auto& [value, text] : names)
        out << "\n" << indent << "    [" << value << "] = " << quoted(text) << ",";
    // An empty table closes on the same line as "{}"; otherwise the brace goes on its own line at
    // the given indent.
    out << (names.empty() ? "}" : std::string("\n") + indent + "}");
}

void tables(std::ostream& out) {
    out << "-- Generated from libtethra's name tables (tools/wireshark/make_hostlink_lua.cpp).\n";
    // The printer lists the flags in this order.
    out << "local FLAG_NAMES = {\n";
    // An array of {value, name} pairs, not a table keyed by value, so the dissector can walk the
    // flags in sequence.
    for (const auto& [flag, text] : flagsToString)
        out << "    {" << static_cast<int>(flag) << ", " << quoted(text) << "},\n";
    out << "}\n";
    nameTable(out, "FORMAT_NAMES", formatToString);
    nameTable(out, "MESSAGE_NAMES", messageIdToString);
    out << "local MESSAGE_LAYOUTS = {\n";
    for (const auto& entry : messageIdToString) {
        // Each named message is asked for its layout; those with none are left out, and any layout
        // other than values is written as "states".
        const int layout = hostLinkMessageLayout(static_cast<std::uint16_t>(entry.first));
        if (layout != HostLinkLayoutNone)
            out << "    [" << static_cast<int>(entry.first)
                << "] = " << (layout == HostLinkLayoutValues ? "\"values\"" : "\"states\"")
                << ",\n";
    }
    out << "}\n";
    nameTable(out, "ENCODING_NAMES", encodingToString);
    nameTable(out, "STATE_NAMES", stateToString);
    out << "local BIT_FLAG_TAGS = {\n";
    // Writes a set: each tag maps to true for lookup by tag.
    for (std::uint16_t tag : stateBitFlag) out << "    [" << tag << "] = true,\n";
    out << "}\n";
    // Per value message: its tag names and, per tag, the value names.
    out << "local TAG_NAMES = {\n";
    // A value message with no tags still gets an entry, written as an empty table.
    for (const auto& [id, parsing] : messageIdToTagMap) {
        out << "    [" << static_cast<int>(id) << "] = {";
        for (const auto& [tag, text] : parsing.tagToString)
            out << "\n        [" << tag << "] = " << quoted(text) << ",";
        out << "\n    },\n";
    }
    out << "}\n";
    out << "local VALUE_NAMES = {\n";
    // Same message order as TAG_NAMES, with one value table per tag.
    for (const auto& [id, parsing] : messageIdToTagMap) {
        out << "    [" << static_cast<int>(id) << "] = {";
        for (const auto& [tag, names] : parsing.tagAndValueToString) {
            out << "\n        [" << tag << "] = ";
            valueNames(out, names, "        ");
            out << ",";
        }
        out << "\n    },\n";
    }
    out << "}\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: make_hostlink_lua TEMPLATE OUTPUT\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "make_hostlink_lua: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::ostringstream text;
    std::string line;
    bool filled = false;
    // Copies each line with a newline; any line matching the marker is replaced by the tables,
    // once per such line.
    while (std::getline(in, line)) {
        if (line == kMarker) {
            tables(text);
            filled = true;
        } else {
            text << line << "\n";
        }
    }
    // Fails before the output is opened, so an existing output file is not truncated.
    if (!filled) {
        std::cerr << "make_hostlink_lua: " << argv[1] << " has no line \"" << kMarker << "\"\n";
        return 1;
    }
    std::ofstream out(argv[2], std::ios::trunc);
    out << text.str();
    // Closing flushes the buffered text, so a failed write or a failed open both show in the
    // stream state checked next.
    out.close();
    if (!out) {
        std::cerr << "make_hostlink_lua: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
