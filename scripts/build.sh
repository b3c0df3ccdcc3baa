#!/usr/bin/env bash
# Configures and builds one flavour: scripts/build.sh release|sanitize
set -euo pipefail
cd "$(dirname "$0")/.."
flavour="${1:-release}"
case "$flavour" in
    release) sanitize=OFF ;;
    sanitize) sanitize=ON ;;
    *) echo "usage: $0 release|sanitize" >&2; exit 2 ;;
esac
cmake -S . -B "build/$flavour" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRELM_SANITIZE=$sanitize >/dev/null
cmake --build "build/$flavour" -j"$(nproc)"
