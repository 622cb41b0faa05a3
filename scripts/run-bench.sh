#!/usr/bin/env bash
# Runs every benchmark (bench/*/run.sh), each comparing Kestrova side by side
# with the tool a user would otherwise use. Results go to standard output and
# to artifacts/bench/.
set -euo pipefail
build_dir=$(realpath "${1:-build}")
cd "$(dirname "$0")/.."
export KESTROVA_BUILD_DIR="$build_dir"
export KESTROVA_BENCH_OUT="${KESTROVA_BENCH_OUT:-$PWD/artifacts/bench}"
mkdir -p "$KESTROVA_BENCH_OUT"
only=${KESTROVA_BENCH:-}
for script in bench/*/run.sh; do
  area=$(basename "$(dirname "$script")")
  if [ -n "$only" ] && [ "$only" != "$area" ]; then continue; fi
  echo "== $area"
  bash "$script"
done
