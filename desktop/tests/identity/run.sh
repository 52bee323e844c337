#!/bin/sh
# Starts the real program offscreen on a fresh default profile and runs the
# identity driver against it: the program restarts itself on the switch, and
# the retired identity opens in programs of its own, so every program left
# running under this run's home is stopped at the end, however it ends.
# Meant to run inside with-keyring.sh, which gives it a home of its own.
#   run.sh <program> <driver.mjs> <output folder>
set -eu
program=$(readlink -f "$1")
driver=$2
out=$3
mkdir -p "$out"
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../start_program.sh"
log="$HOME/program.log"
start_program "$program" "$log"
# This run's programs: the one started here and those it started, told apart
# from any other by this run's home.
stop_ours() {
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$program" ] || continue
    tr '\0' '\n' <"$p/environ" 2>/dev/null | grep -qx "HOME=$HOME" && kill "${p#/proc/}" 2>/dev/null
  done
  return 0
}
trap 'stop_ours' EXIT INT TERM
if ! node "$driver" "$port" "$out" "$program" "$log"; then
  tail -60 "$log"
  exit 1
fi
