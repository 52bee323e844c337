#!/bin/sh
# Starts the test program offscreen on the default profile and drives its
# window from outside; then a second start must hand over to it and end.
# Last, the shipped program, given a debugging port in every way the web
# engine takes one, must open none.
# Meant to run inside with-keyring.sh, which gives it a home of its own.
#   run.sh <test program> <shipped program> <screenshot path>
set -eu
program=$1
shipped=$2
shot=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../start_program.sh"
log="$HOME/first.log"
start_program "$program" "$log"
if ! node "$here/drive_window.mjs" "$port" "$shot"; then
  cat "$log"
  exit 1
fi
# The driver wrote a line with a contact's name to the page's console.
if grep -q "Grace Hopper" "$log"; then
  echo "the page's console reached the program's output:"
  grep "Grace Hopper" "$log"
  exit 1
fi
if ! timeout 60 "$program" >"$HOME/second.log" 2>&1; then
  echo "the second start did not hand over and end"
  cat "$HOME/second.log"
  exit 1
fi
kill -0 "$pid" || { echo "the first start ended"; cat "$log"; exit 1; }
echo "second start handed over"

# On a profile of its own, so that it does not hand over to the first.
free_port() { node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})"; }
by_variable=$(free_port)
by_flags=$(free_port)
by_argument=$(free_port)
shipped_log="$HOME/shipped.log"
QTWEBENGINE_REMOTE_DEBUGGING="127.0.0.1:$by_variable" QTWEBENGINE_CHROMIUM_FLAGS="--remote-debugging-port=$by_flags" \
  "$shipped" --data-dir "$HOME/shipped-profile" "--remote-debugging-port=$by_argument" \
  --webEngineArgs "--remote-debugging-port=$by_argument" >"$shipped_log" 2>&1 &
shipped_pid=$!
# Its page is loading once the engine runs a renderer for it, among the
# program's descendants.
renders() {
  ps -e -o pid=,ppid=,args= | awk -v top="$1" '
    { parent[$1] = $2; if ($0 ~ /--type=renderer/) renderer[$1] = 1 }
    END { for (p in renderer) for (q = p; q > 1; q = parent[q]) if (q == top) exit 0; exit 1 }'
}
i=0
until renders "$shipped_pid" || [ $i -ge 600 ]; do sleep 0.1; i=$((i + 1)); done
sleep 2
opened=""
for p in $by_variable $by_flags $by_argument; do
  if node -e "fetch('http://127.0.0.1:$p/json/version').then(()=>process.exit(0),()=>process.exit(1))"; then opened="$opened $p"; fi
done
kill "$shipped_pid" 2>/dev/null || true
if [ -n "$opened" ] || [ $i -ge 600 ]; then
  echo "the shipped program opened debugging ports:$opened (renderer seen: $([ $i -lt 600 ] && echo yes || echo no))"
  cat "$shipped_log"
  exit 1
fi
echo "the shipped program took no debugging port"
