#!/bin/sh
# The desktop program's measurements, in a keyring session of their own:
#   platform/tests/with-keyring.sh sh bench/desktop/run.sh <build folder> [messages]
# Builds nothing: the build folder must hold qen-teams-test and the two bench_
# programs (cmake --build <build> --target qen-teams-test bench_desktop_profile bench_bare_view).
set -eu
build=$1
messages=${2:-10000}
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" = 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
profile="$HOME/bench-profile"
conversation=$("$build/bench/bench_desktop_profile" "$profile" "$messages")
node "$here/measure.mjs" "$build/desktop/qen-teams-test" "$profile" "$conversation" "$build/bench/bench_bare_view"
