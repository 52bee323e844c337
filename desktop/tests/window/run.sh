#!/bin/sh
# Starts the real program offscreen on the default profile and drives its
# window from outside; then a second start must hand over to it and end.
# Meant to run inside with-keyring.sh, which gives it a home of its own.
#   run.sh <program> <screenshot path>
set -eu
program=$1
shot=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../start_program.sh"
log="$HOME/first.log"
start_program "$program" "$log"
if ! node "$here/drive_window.mjs" "$port" "$shot"; then
  cat "$log"
  exit 1
fi
if ! timeout 60 "$program" >"$HOME/second.log" 2>&1; then
  echo "the second start did not hand over and end"
  cat "$HOME/second.log"
  exit 1
fi
kill -0 "$pid" || { echo "the first start ended"; cat "$log"; exit 1; }
echo "second start handed over"
