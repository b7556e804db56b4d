// fw_printconst: prints the variables of the const partition as name=value lines.
//   fw_printconst            every variable
//   fw_printconst NAME...    the named ones (exit 1 if one is missing)
// Stand-in for the device tool; the partition is a file (see ConstPartition.h).
#include <cstdio>
#include <string>

#include "ConstPartition.h"

int main(int argc, char* argv[]) {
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
