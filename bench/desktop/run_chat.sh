#!/bin/sh
# The chat pane's measurements on a profile of 10,000 messages, in a keyring
# session of its own:
#   platform/tests/with-keyring.sh sh bench/desktop/run_chat.sh <build folder>
# Builds nothing: the build folder must hold qen-teams-test and bench_desktop_profile.
set -eu
build=$1
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" = 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
profile="$HOME/bench-profile"
"$build/bench/bench_desktop_profile" "$profile" 10000 >/dev/null
CHAT_TRACE=${CHAT_TRACE:-} node "$here/chat_pages.mjs" "$build/desktop/qen-teams-test" "$profile"
