#!/bin/sh
# Call set-up time on this machine alone: the local run (private Tor network,
# the server double, coturn on 127.0.0.1, two programs with fake media
# devices) makes N video calls, each from the caller's start to decrypted
# frames on both sides, and prints each call's figures and their median.
#   BUILD_DIR=<build folder> sh bench/desktop/run_call.sh [N]
# Builds nothing: BUILD_DIR must hold qen-teams-local and qen-server-double.
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
state=$(mktemp -d "${TMPDIR:-/tmp}/qen-call-bench.XXXXXX")
trap 'rm -rf "$state"' EXIT
node "$here/testing/local/drive_call.mjs" "$here/scripts/run-local" "$state/run" "$state/shots" --bench "${1:-5}"
