#!/bin/sh
# The frame worker's cost in the real web engine (bench/desktop/frame_worker.mjs),
# on the program started offscreen in a keyring session of its own:
#   platform/tests/with-keyring.sh sh bench/desktop/run_frame_worker.sh <build folder>
# Builds nothing: the build folder must hold qen-teams-test.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../desktop/tests/start_program.sh"
start_program "$1/desktop/qen-teams-test" "$HOME/program.log"
node "$here/frame_worker.mjs" "$port"
