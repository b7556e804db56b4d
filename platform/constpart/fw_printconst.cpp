// fw_printconst: prints the variables of the const partition as name=value lines.
//   fw_printconst            every variable
//   fw_printconst NAME...    the named ones (exit 1 if one is missing)
//   fw_printconst --help | --version
// Stand-in for the device tool; the partition is a file (see ConstPartition.h).
#include <cstdio>
#include <cstring>
#include <string>

#include "ConstPartition.h"

int main(int argc, char* argv[]) {
    // Only as the first argument; any other word is a variable name.
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        std::printf(
            "Usage: fw_printconst [NAME...]\n"
            "\n"
            "Prints the variables of the const partition as NAME=VALUE lines: every variable,\n"
            "or the ones named (exit status 1 when one of them is missing).\n"
            "Stand-in for the device tool: the partition is the file $%s\n"
            "(default %s).\n"
            "\n"
            "Exit status: 0 done, 1 on a failure or a missing variable.\n",
            constpart::kFileVariable, constpart::kDefaultFile);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("fw_printconst version %s\n", TETHRA_VERSION);
        return 0;
    }
    constpart::Variables vars;
    std::string error;
    if (!constpart::load(constpart::partitionFile(), &vars, &error)) {
        std::fprintf(stderr, "fw_printconst: %s\n", error.c_str());
        return 1;
    }
    std::string out;
    int status = 0;
    if (argc < 2) {
        for (const auto& item : vars.items()) out += item.first + "=" + item.second + "\n";
    } else {
        for (int i = 1; i < argc; ++i) {
            const std::string* value = vars.find(argv[i]);
            if (value) {
                out += std::string(argv[i]) + "=" + *value + "\n";
            } else {
                std::fprintf(stderr, "fw_printconst: no variable %s\n", argv[i]);
                status = 1;
            }
        }
    }
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
        std::perror("fw_printconst: write");
        return 1;
    }
    return status;
}
