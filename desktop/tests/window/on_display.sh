#!/bin/sh
# Starts the test program on a virtual X server of its own, on a fresh
# default profile, and drives its window over the DevTools protocol: what
# only a real window system shows (the engine's own menus) and screenshots.
# Meant to run inside with-keyring.sh, which gives it a home of its own.
#   on_display.sh <test program> <screenshot folder>
set -eu
program=$1
shots=$2
mkdir -p "$shots"
here=$(cd "$(dirname "$0")" && pwd)
# The server writes the display it took to the pipe once it accepts clients.
fifo="$HOME/xvfb-display"
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fifo" >"$HOME/xvfb.log" 2>&1 &
xvfb=$!
if ! read -r display <"$fifo"; then
  echo "the X server did not start"
  cat "$HOME/xvfb.log"
  exit 1
fi
export DISPLAY=":$display" QEN_WINDOW_PLATFORM=xcb
. "$here/../start_program.sh"
log="$HOME/program.log"
start_program "$program" "$log"
trap 'stop_programs; kill $xvfb 2>/dev/null || true' EXIT INT TERM
if ! node "$here/drive_display.mjs" "$port" "$shots"; then
  tail -50 "$log"
  exit 1
fi
