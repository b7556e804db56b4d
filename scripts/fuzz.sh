#!/bin/sh
# Fuzzes every target in fuzz/ with libFuzzer for a while each.
#   scripts/fuzz.sh [seconds per target, default 30]
# Builds with clang in build-fuzz/ (libraries with fuzzer-no-link + ASan + UBSan, targets
# with libFuzzer's main) and runs each target on a copy of its seed corpus in
# build-fuzz/corpus/<target>/, so the corpus in the repository is left as it is.  Exits 1
# on any crash, leak, timeout or sanitizer report; the reproducer is left in
# build-fuzz/artifacts/<target>/.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
case "$seconds" in
    ''|*[!0-9]*) echo "usage: $0 [seconds per target]" >&2; exit 2 ;;
esac
"$root/scripts/setup.sh"

# clang and its sanitizer and libFuzzer runtimes (Debian 12: clang 14).
missing=""
for p in clang libclang-rt-14-dev; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
if [ -n "$missing" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "fuzz: missing packages:$missing (run as root to install them)" >&2
        exit 1
    fi
    echo "fuzz: installing$missing"
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y $missing
fi

dir="$root/build-fuzz"
targets="packet packet_cutter frame frame_assembler message printer transport uart_stream sync_fetch keepmount certta_key_blob cert_template"

# libtethra is a shared library linked with --no-undefined, so the sanitizer runtimes
# must be shared ones too; the rpath lets the targets find them.
rtdir=$(dirname "$(clang++ -print-file-name=libclang_rt.asan-x86_64.so)")
san="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
link="-shared-libsan -Wl,-rpath,$rtdir"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS="$san" -DCMAKE_CXX_FLAGS="$san" \
    -DCMAKE_EXE_LINKER_FLAGS="$link" -DCMAKE_SHARED_LINKER_FLAGS="$link" \
    -DCMAKE_MODULE_LINKER_FLAGS="$link" \
    -DTETHRA_FUZZ=ON -DTETHRA_BUILD_BENCHMARKS=OFF >/dev/null
build_targets=""
for t in $targets; do build_targets="$build_targets ${t}_fuzz"; done
# shellcheck disable=SC2086
cmake --build "$dir" --parallel "$(nproc)" --target $build_targets

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"

status=0
summary=""
for t in $targets; do
    corpus="$dir/corpus/$t"
    artifacts="$dir/artifacts/$t"
    log="$dir/fuzz-$t.log"
    tmp="$dir/tmp/$t"  # the targets' own temporary files (certta's key store)
    rm -rf "$tmp"
    mkdir -p "$corpus" "$artifacts" "$tmp"
    cp -f "$root/fuzz/corpus/$t/"* "$corpus/"
    echo "fuzz: $t for ${seconds}s"
    # libFuzzer's link puts libstdc++ before the sanitizer runtime; preloading puts it first.
    if TMPDIR="$tmp" LD_PRELOAD="$rtdir/libclang_rt.asan-x86_64.so" "$dir/fuzz/${t}_fuzz" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -artifact_prefix="$artifacts/" -print_final_stats=1 >"$log" 2>&1; then
        result=ok
    else
        result=FAILED
        status=1
        tail -n 40 "$log" >&2
    fi
    rm -rf "$tmp"
    # The last status line: "#<execs> DONE cov: ... ft: ... corp: ... exec/s: ..."
    line=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
    execs=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}' || true)
    summary="$summary
$(printf '%-10s %-6s execs %-10s %s' "$t" "$result" "${execs:-?}" "$line")"
done
echo "fuzz: summary (log per target in $dir/fuzz-<target>.log)$summary"
exit $status
