#!/usr/bin/env bash
# Configures and builds one flavour: scripts/build.sh release|sanitize|tsan|fuzz [TARGET...]
# Given targets, it builds only those (and what they need) in the flavour's
# usual build folder, configured as always, so a later full build goes on
# from there.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour="${1:-release}"
targets=("${@:2}")
options=()
case "$flavour" in
    release) options=(-DBRELM_SANITIZE=OFF) ;;
    sanitize) options=(-DBRELM_SANITIZE=ON) ;;
    # Only the tests run in this flavour, so no benchmarks.
    tsan) options=(-DBRELM_TSAN=ON -DBRELM_BUILD_BENCHMARKS=OFF) ;;
    # libFuzzer comes with clang; the harnesses need neither tests nor benchmarks.
    fuzz) export CC=clang CXX=clang++
          options=(-DBRELM_FUZZ=ON -DBRELM_BUILD_TESTS=OFF -DBRELM_BUILD_BENCHMARKS=OFF) ;;
    *) echo "usage: $0 release|sanitize|tsan|fuzz [TARGET...]" >&2; exit 2 ;;
esac
cmake -S . -B "build/$flavour" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
target_options=()
[ ${#targets[@]} -gt 0 ] && target_options=(--target "${targets[@]}")
cmake --build "build/$flavour" -j"$(nproc)" "${target_options[@]}"
