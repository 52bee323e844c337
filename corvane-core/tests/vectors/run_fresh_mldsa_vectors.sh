#!/bin/sh
# Draws a fresh batch of ML-DSA-65 answers from the oracle and runs the vector
# tests against it.  usage: run_fresh_mldsa_vectors.sh NODE GENERATOR TEST_PROGRAM COUNT
set -eu
node=$1 generator=$2 tests=$3 count=$4
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$node" "$generator" --random "$count" --out "$dir/mldsa65_vectors.json"
QEN_MLDSA_VECTORS="$dir/mldsa65_vectors.json" "$tests" --gtest_filter='*MlDsaVectors.*'
