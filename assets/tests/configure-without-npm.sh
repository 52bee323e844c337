#!/bin/sh
# Configures this source tree as a fresh clone has it before `npm ci`: every
# top-level entry but node_modules and the build folders, linked into a
# folder of its own. The configure must stop there, naming what to run,
# rather than leave the frontend to fail deep into the build.
#   configure-without-npm.sh <source folder> <generator> <c++ compiler>
set -eu
source=$1 generator=$2 compiler=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/qen-no-npm.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
mkdir "$work/src"
for entry in "$source"/* "$source"/.[!.]*; do
  name=$(basename "$entry")
  case $name in node_modules|build*|.git) continue ;; esac
  ln -s "$entry" "$work/src/$name"
done
status=0
cmake -S "$work/src" -B "$work/build" -G "$generator" -DCMAKE_CXX_COMPILER="$compiler" >"$work/out" 2>&1 || status=$?
if [ "$status" -eq 0 ]; then
  echo "the configure went through without the npm packages"; exit 1
fi
if ! grep -q "run \`npm ci\` in $work/src" "$work/out"; then
  echo "the configure failed without saying to run npm ci:"; tail -20 "$work/out"; exit 1
fi
echo "configure stopped as it should:"; grep -A2 "npm ci" "$work/out"
