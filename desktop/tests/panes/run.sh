#!/bin/sh
# Starts the real program offscreen on a fresh default profile and runs one
# driver against its window over the DevTools protocol.
# Meant to run inside with-keyring.sh, which gives it a home of its own.
#   run.sh <program> <driver.mjs> <output folder>
set -eu
program=$1
driver=$2
out=$3
mkdir -p "$out"
export QT_QPA_PLATFORM=offscreen
# The web engine's sandbox cannot start as root.
if [ "$(id -u)" = 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
port=$(node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
log="$HOME/program.log"
QTWEBENGINE_REMOTE_DEBUGGING="127.0.0.1:$port" "$program" >"$log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT INT TERM
if ! node "$driver" "$port" "$out"; then
  tail -50 "$log"
  exit 1
fi
