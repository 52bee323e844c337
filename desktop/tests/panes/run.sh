#!/bin/sh
# Starts the real program offscreen on a fresh default profile and runs one
# driver against its window over the DevTools protocol; the driver is given
# the port, the output folder, the program and its log.
# Meant to run inside with-keyring.sh, which gives it a home of its own.
#   run.sh <program> <driver.mjs> <output folder>
set -eu
program=$1
driver=$2
out=$3
mkdir -p "$out"
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../start_program.sh"
log="$HOME/program.log"
start_program "$program" "$log"
if ! node "$driver" "$port" "$out" "$program_path" "$log"; then
  tail -50 "$log"
  exit 1
fi
