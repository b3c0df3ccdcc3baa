#!/usr/bin/env bash
# Installs what is missing, builds the normal and the sanitizer flavour, and
# runs every test in both, then the concurrency-heavy tests under
# ThreadSanitizer, a short run of every fuzz harness, and the interoperability
# tests with a real MCP client. BRELM_FUZZ_SECONDS sets the fuzzing time per
# harness.
#
# Every stage runs even after another has failed, so one run shows every
# failure; the last line names the stages that failed (or says that all
# passed), and the exit status is non-zero when any did.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

scripts/install-deps.sh || { echo "== verdict: FAILED: the packages could not be installed"; exit 1; }

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"

failed=()
skipped=()

# Runs one stage under its header and notes a failure; returns its status.
stage() {
    local name="$1"
    shift
    echo "== $name"
    "$@" && return 0
    local status=$?
    echo "== $name: FAILED (exit status $status)"
    failed+=("$name")
    return "$status"
}

failed_stage() {
    local name
    for name in "${failed[@]}"; do
        [ "$name" = "$1" ] && return 0
    done
    return 1
}

# A stage whose build failed cannot run.
skip() {
    echo "== $1: not run, since $2 failed"
    skipped+=("$1")
}

unit_tests() {
    ctest --test-dir "build/$1" -j"$(nproc)" --output-on-failure
}

# The socket server and client, the controller, the extension and the host
# process. Every process of the run (the executables the tests start too)
# writes its reports to one folder, so that any report fails the run.
concurrency_tests() {
    local reports status=0
    reports="$(mktemp -d /tmp/brelm-tsan.XXXXXX)"
    local tests='^(unix_bridge_test|connection_test|claude_mcp_test|claude_extension_test|claude_process_test'
    tests+='|host_process_test)$'
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/report" \
        ctest --test-dir build/tsan -j"$(nproc)" --output-on-failure -L "$tests" || status=1
    if compgen -G "$reports/report*" >/dev/null; then
        cat "$reports"/report*
        status=1
    fi
    rm -rf "$reports"
    return "$status"
}

interop_tests() {
    (cd tests/interop && BRELM_BIN_DIR="$PWD/../../build/$1/bin" npm test --silent)
}

for flavour in release sanitize; do
    if stage "build ($flavour)" scripts/build.sh "$flavour"; then
        stage "unit tests ($flavour)" unit_tests "$flavour"
    else
        skip "unit tests ($flavour)" "build ($flavour)"
    fi
done

if stage "build (tsan)" scripts/build.sh tsan; then
    stage "concurrency tests (tsan)" concurrency_tests
else
    skip "concurrency tests (tsan)" "build (tsan)"
fi

# fuzz.sh prints a header of its own before its build and before each harness.
stage "fuzzing (${BRELM_FUZZ_SECONDS:-20} s per harness)" scripts/fuzz.sh "${BRELM_FUZZ_SECONDS:-20}"

if [ -f tests/interop/package.json ]; then
    if stage "MCP client from the npm registry (interoperability tests)" \
        scripts/npm-ci.sh tests/interop "the MCP client of the interoperability tests"; then
        for flavour in release sanitize; do
            if failed_stage "build ($flavour)"; then
                skip "interoperability tests ($flavour)" "build ($flavour)"
            else
                stage "interoperability tests ($flavour)" interop_tests "$flavour"
            fi
        done
    else
        for flavour in release sanitize; do
            skip "interoperability tests ($flavour)" "the MCP client's installation"
        done
    fi
fi

echo
if [ ${#failed[@]} -eq 0 ]; then
    echo "== verdict: all stages passed"
    exit 0
fi
verdict="== verdict: FAILED: $(printf '%s; ' "${failed[@]}")"
verdict="${verdict%; }"
if [ ${#skipped[@]} -gt 0 ]; then
    verdict+=" (not run: $(printf '%s; ' "${skipped[@]}")"
    verdict="${verdict%; })"
fi
echo "$verdict"
exit 1
