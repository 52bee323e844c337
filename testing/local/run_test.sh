#!/bin/sh
# The headless local run in a state folder of its own, removed after a pass,
# driven by drive_local.mjs or the driver named third.
#   run_test.sh <run-local> <screenshot path> [driver]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
state=$(mktemp -d "${TMPDIR:-/tmp}/qen-local-run.XXXXXX")
if node "$here/${3:-drive_local.mjs}" "$1" "$state" "$2"; then
  rm -rf "$state"
else
  echo "the run's folder is kept: $state"
  exit 1
fi
