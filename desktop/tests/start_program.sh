# Sourced by the window tests' scripts: start_program <program> <log> starts
# the real program offscreen (or on the window system QEN_WINDOW_PLATFORM
# names) with the DevTools protocol on a free port of
# 127.0.0.1, and leaves that port in $port and the program's id in $pid; the
# program, and any it started, is stopped when the script ends, however it ends.
start_program() {
  export QT_QPA_PLATFORM="${QEN_WINDOW_PLATFORM:-offscreen}"
  # The web engine's sandbox cannot start as root.
  if [ "$(id -u)" = 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
  port=$(node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
  program_path=$(readlink -f "$1")
  QTWEBENGINE_REMOTE_DEBUGGING="127.0.0.1:$port" "$1" >"$2" 2>&1 &
  pid=$!
  trap 'stop_programs' EXIT INT TERM
}

# Stops every program of this run: the one start_program started and those
# it started itself (after a restart, a kept identity's window), told apart
# from any other by the home the run has to itself.
stop_programs() {
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$program_path" ] || continue
    tr '\0' '\n' <"$p/environ" 2>/dev/null | grep -qx "HOME=$HOME" && kill "${p#/proc/}" 2>/dev/null
  done
  return 0
}
