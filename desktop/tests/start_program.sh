# Sourced by the window tests' scripts: start_program <program> <log> starts
# the real program offscreen with the DevTools protocol on a free port of
# 127.0.0.1, and leaves that port in $port and the program's id in $pid; the
# program is stopped when the script ends, however it ends.
start_program() {
  export QT_QPA_PLATFORM=offscreen
  # The web engine's sandbox cannot start as root.
  if [ "$(id -u)" = 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
  port=$(node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
  QTWEBENGINE_REMOTE_DEBUGGING="127.0.0.1:$port" "$1" >"$2" 2>&1 &
  pid=$!
  trap 'kill $pid 2>/dev/null || true' EXIT INT TERM
}
