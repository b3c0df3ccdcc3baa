#!/usr/bin/env bash
# Builds the fuzz harnesses and runs each for SECONDS over a work copy of its
# seed corpus (fuzz/corpus/<name>), so the tree stays as it is:
#   scripts/fuzz.sh SECONDS [NAME...]
# Exits non-zero when any harness finds an input that breaks its property or
# trips a sanitizer; the input is kept under build/fuzz/findings/<name>.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:?usage: $0 SECONDS [NAME...]}"
shift
echo "== build (fuzz)"
scripts/build.sh fuzz >/dev/null

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
    for harness in fuzz/*_fuzz.cpp; do
        name="$(basename "$harness" _fuzz.cpp)"
        names+=("$name")
    done
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"

work="$(mktemp -d /tmp/brelm-fuzz.XXXXXX)"
trap 'rm -rf "$work"' EXIT
status=0
for name in "${names[@]}"; do
    echo "== fuzz $name (${seconds}s)"
    mkdir -p "$work/$name" "build/fuzz/findings/$name"
    cp -r "fuzz/corpus/$name/." "$work/$name/"
    if ! "build/fuzz/bin/${name}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="build/fuzz/findings/$name/" "$work/$name" >"$work/$name.log" 2>&1; then
        tail -n 60 "$work/$name.log"
        echo "fuzz $name: finding kept in build/fuzz/findings/$name" >&2
        status=1
    fi
    grep -E '^stat::number_of_executed_units' "$work/$name.log" || true
done
exit $status
