#!/bin/sh
# Starts the real program offscreen on the default profile and drives its
# window from outside; then a second start must hand over to it and end.
# Meant to run inside with-keyring.sh, which gives it a home of its own.
#   run.sh <program> <screenshot path>
set -eu
program=$1
shot=$2
here=$(cd "$(dirname "$0")" && pwd)
export QT_QPA_PLATFORM=offscreen
# The web engine's sandbox cannot start as root.
if [ "$(id -u)" = 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
port=$(node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
log="$HOME/first.log"
QTWEBENGINE_REMOTE_DEBUGGING="127.0.0.1:$port" "$program" >"$log" 2>&1 &
first=$!
trap 'kill $first 2>/dev/null || true' EXIT INT TERM
if ! node "$here/drive_window.mjs" "$port" "$shot"; then
  cat "$log"
  exit 1
fi
if ! timeout 60 "$program" >"$HOME/second.log" 2>&1; then
  echo "the second start did not hand over and end"
  cat "$HOME/second.log"
  exit 1
fi
kill -0 "$first" || { echo "the first start ended"; cat "$log"; exit 1; }
echo "second start handed over"
