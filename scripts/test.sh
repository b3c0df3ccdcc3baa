#!/usr/bin/env bash
# Installs what is missing, builds the normal and the sanitizer flavour, and
# runs every test in both, then the concurrency-heavy tests under
# ThreadSanitizer, a short run of every fuzz harness, and the interoperability
# tests with a real MCP client. BRELM_FUZZ_SECONDS sets the fuzzing time per
# harness.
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

# The socket server and client, the controller, the extension and the host
# process. Every process of the run (the executables the tests start too)
# writes its reports to one folder, so that any report fails the run.
echo "== build (tsan)"
scripts/build.sh tsan
echo "== concurrency tests (tsan)"
tsan_reports="$(mktemp -d /tmp/brelm-tsan.XXXXXX)"
tsan_tests='^(unix_bridge_test|connection_test|claude_mcp_test|claude_extension_test|claude_process_test'
tsan_tests+='|host_process_test)$'
(export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$tsan_reports/report" && \
    ctest --test-dir build/tsan -j"$(nproc)" --output-on-failure -L "$tsan_tests") || status=1
if compgen -G "$tsan_reports/report*" >/dev/null; then
    cat "$tsan_reports"/report*
    status=1
fi
rm -rf "$tsan_reports"

scripts/fuzz.sh "${BRELM_FUZZ_SECONDS:-20}" || status=1

if [ -f tests/interop/package.json ]; then
    for flavour in release sanitize; do
        echo "== interoperability tests ($flavour)"
        (cd tests/interop && npm ci --silent --no-audit --no-fund >/dev/null && \
            BRELM_BIN_DIR="$PWD/../../build/$flavour/bin" npm test --silent) || status=1
    done
fi

exit $status
