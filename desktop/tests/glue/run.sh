#!/bin/sh
# Runs the glue tests on a virtual X server of their own. Meant to run inside
# with-keyring.sh, which gives them a session bus and a home of their own.
#   run.sh <glue tests> <program> <screenshot folder> [gtest flags]
set -eu
tests=$1
program=$2
shots=$3
shift 3
mkdir -p "$shots"
# The server writes the display it took to the pipe once it accepts clients.
fifo="$HOME/xvfb-display"
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fifo" >"$HOME/xvfb.log" 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true' EXIT INT TERM
if ! read -r display <"$fifo"; then
  echo "the X server did not start"
  cat "$HOME/xvfb.log"
  exit 1
fi
export DISPLAY=":$display"
# The web engine's sandbox cannot start as root.
if [ "$(id -u)" = 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
"$tests" --program="$program" --shots="$shots" "$@"
