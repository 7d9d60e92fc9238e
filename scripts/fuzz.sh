#!/usr/bin/env bash
# Fuzzes for longer than the smoke run of scripts/test.sh:
#
#   bash scripts/fuzz.sh [seconds-per-target] [target...]
#
# Builds the fuzz targets with clang into ./build-fuzz and runs each named
# target (default: all of them) for the given time (default 600 seconds),
# one after the other. Each starts from its seed corpus fuzz/corpus/<target>
# and from what earlier runs found, kept in fuzz/corpus-work/<target> (not
# committed), where a failing input is written too (crash-*, leak-*,
# timeout-*, oom-*); its output goes to fuzz/corpus-work/<target>.log. An
# input worth keeping becomes a regression test of the code it broke and,
# if small and telling, a seed. Prints the executions of each target and
# fails when one of them failed.
set -euo pipefail
SCAN_ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$SCAN_ROOT/scripts/lib.sh"

seconds=${1:-600}
[[ $seconds =~ ^[0-9]+$ ]] || { echo "usage: $0 [seconds-per-target] [target...]" >&2; exit 2; }
shift $(($# > 0 ? 1 : 0))

ensure_test_packages
FUZZ_BUILD=$SCAN_ROOT/build-fuzz
build_fuzz "$FUZZ_BUILD"
targets=("$@")
((${#targets[@]})) || mapfile -t targets < <(fuzz_targets "$FUZZ_BUILD")

WORK=$SCAN_ROOT/fuzz/corpus-work
mkdir -p "$WORK"
failed=()
for target in "${targets[@]}"; do
  log=$WORK/$target.log
  echo "$target: fuzzing for $seconds s (log: $log)"
  status=passed
  run_fuzz_target "$FUZZ_BUILD" "$target" "$WORK/$target" -max_total_time="$seconds" \
    >"$log" 2>&1 || status=FAILED
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  echo "$target: $runs executions, $(ls "$WORK/$target" | wc -l) inputs in the work corpus, $status"
  [ "$status" = passed ] || failed+=("$target")
done
if ((${#failed[@]})); then
  echo "failed: ${failed[*]} (failing inputs in $WORK/<target>/)"
  exit 1
fi
