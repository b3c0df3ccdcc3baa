#!/usr/bin/env bash
# Shows the whole road on this machine: builds the two executables of the
# release flavour that it runs (not the tests and benchmarks), starts
# brelm-host on the sample library in a throw-away HOME with the connection
# enabled, and lets an MCP client talk to brelm-claude.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/install-deps.sh
echo "== build (release: brelm-host and brelm-claude)"
scripts/build.sh release brelm-host brelm-claude
bin="$root/build/release/bin"

if [ ! -d Host/demo/node_modules/@modelcontextprotocol/sdk ]; then
    echo "== MCP client (from the npm registry into Host/demo/node_modules)"
    scripts/npm-ci.sh Host/demo "the MCP client that the demo runs"
fi

# A HOME of its own, so the user's real connection is never touched; a short
# path, since the bridge socket's path has a length limit.
home=$(mktemp -d /tmp/b.XXXXXX)
unset XDG_DATA_HOME
host_pid=""
cleanup() {
    exec 3>&- 2>/dev/null || true
    if [ -n "$host_pid" ]; then
        kill "$host_pid" 2>/dev/null || true
        wait "$host_pid" 2>/dev/null || true
    fi
    rm -rf "$home"
}
trap cleanup EXIT

# The host reads its commands from a pipe that stays open while the demo runs.
mkfifo "$home/commands"
HOME="$home" "$bin/brelm-host" --enable all <"$home/commands" >"$home/host.log" &
host_pid=$!
exec 3>"$home/commands"
for _ in $(seq 100); do
    grep -q '^status: Waiting for Claude$' "$home/host.log" && break
    kill -0 "$host_pid" 2>/dev/null || { echo "brelm-host did not start" >&2; exit 1; }
    sleep 0.1
done
grep -q '^status: Waiting for Claude$' "$home/host.log" || { echo "brelm-host is not ready" >&2; exit 1; }

echo "== brelm-host serves $root/Host/sample-library; brelm-claude answers an MCP client"
HOME="$home" node Host/demo/demo-client.mjs "$bin/brelm-claude"

# Ending the host's input stops it; its status lines tell the session's story.
exec 3>&-
wait "$host_pid"
host_pid=""
echo
echo "-- brelm-host status lines"
sed 's/^/  /' "$home/host.log"
