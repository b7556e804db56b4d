#!/bin/sh
# Formats the C and C++ sources with clang-format and the .clang-format nearest to each file:
# the repository's own at the top, OP-TEE's kernel-like style for the trusted applications
# (ta/, platform/unwrapta/) and the host TEE's C API (platform/tee/include/).
#   scripts/format.sh          rewrites the files that differ
#   scripts/format.sh --check  changes nothing; names each file that differs, exit status 1
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
case "${1:-}" in
"") mode=fix ;;
--check) mode=check ;;
*) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac
command -v clang-format >/dev/null || { echo "format: clang-format is missing (scripts/setup.sh installs it)" >&2; exit 1; }

sources() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -- '*.c' '*.h' '*.cpp'
    else
        find . -path './build*' -prune -o \( -name '*.c' -o -name '*.h' -o -name '*.cpp' \) -type f -print |
            sed 's|^\./||'
    fi
}

differ=0
for f in $(sources); do
    if [ "$mode" = fix ]; then
        clang-format -i --style=file "$f"
    elif ! clang-format --style=file "$f" | cmp -s - "$f"; then
        echo "format: $f differs from its clang-format style (scripts/format.sh rewrites it)" >&2
        differ=1
    fi
done
exit "$differ"
