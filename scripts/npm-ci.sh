#!/usr/bin/env bash
# Installs the npm packages of one folder exactly as its lock file lists them,
# from the npm registry:   scripts/npm-ci.sh DIR WHAT
# WHAT says what needs them, for the message when npm fails. npm's own output
# goes to build/npm/<folder>.log; on a failure the script says which packages
# could not be installed, shows the log's tail and exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:?usage: $0 DIR WHAT}"
what="${2:?usage: $0 DIR WHAT}"

mkdir -p build/npm
log="build/npm/$(basename "$dir").log"
packages=$(cd "$dir" && node -p '
    const manifest = require("./package.json");
    const wanted = {...manifest.dependencies, ...manifest.devDependencies};
    Object.entries(wanted).map(([name, version]) => `${name}@${version}`).join(" ")')

# npm retries a refused or failed fetch twice, after 10 s and then 60 s; shorter
# waits keep both retries for a registry that drops a request now and then, but
# an unreachable one is reported in seconds. The time a fetch may take is left
# as it is, so a slow registry still gets through.
export npm_config_fetch_retry_mintimeout="${npm_config_fetch_retry_mintimeout:-2000}"
export npm_config_fetch_retry_maxtimeout="${npm_config_fetch_retry_maxtimeout:-5000}"

if (cd "$dir" && npm ci --no-audit --no-fund) >"$log" 2>&1; then
    exit 0
fi

registry=$(cd "$dir" && npm config get registry 2>/dev/null || echo "the npm registry")
{
    echo "npm could not install $packages into $dir/node_modules ($what)."
    if grep -qE 'ECONNREFUSED|ENOTFOUND|EAI_AGAIN|ETIMEDOUT|ENETUNREACH|EHOSTUNREACH|ECONNRESET|FetchError' "$log"; then
        echo "The npm registry $registry could not be reached."
    fi
    echo "npm's last lines, without its stack frames (all of them are in $log):"
    grep -v '^npm error  *at ' "$log" | tail -n 14 | sed 's/^/  | /'
    echo "Make the registry reachable (network, or npm's proxy setting), or name a mirror"
    echo "that holds these packages with npm_config_registry=URL, then run the command again."
} >&2
exit 1
