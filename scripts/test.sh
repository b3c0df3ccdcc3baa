#!/usr/bin/env bash
# Installs what is missing, builds the normal and the sanitizer flavour, and
# runs every test in both, then the interoperability tests with a real MCP client.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"

status=0
for flavour in release sanitize; do
    echo "== build ($flavour)"
    scripts/build.sh "$flavour"
    echo "== unit tests ($flavour)"
    ctest --test-dir "build/$flavour" -j"$(nproc)" --output-on-failure || status=1
done

if [ -f tests/interop/package.json ]; then
    for flavour in release sanitize; do
        echo "== interoperability tests ($flavour)"
        (cd tests/interop && npm ci --silent --no-audit --no-fund >/dev/null && \
            BRELM_BIN_DIR="$PWD/../../build/$flavour/bin" npm test --silent) || status=1
    done
fi

exit $status
