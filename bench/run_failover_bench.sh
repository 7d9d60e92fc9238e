#!/usr/bin/env bash
# Benchmarks scan-cgi against a pg_auto_failover formation of three data
# nodes (scripts/lib.sh's start_ha_formation) beside a single PostgreSQL
# server, both at their durable defaults (see bench/failover_bench.cc for
# what it prints). Builds what it needs into ./build; everything else lives
# in a temporary folder that is removed afterwards. Arguments go to
# failover_bench: requests per round for 5 MiB and for 10 KiB, rounds.
set -euo pipefail
SCAN_ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$SCAN_ROOT/scripts/lib.sh"

ensure_test_packages
BUILD=${SCAN_BUILD_DIR:-$SCAN_ROOT/build}
build_targets "$BUILD" scan-cgi failover_bench

bench_scratch_with_postgres failover
# The formation the program starts goes too, however it ends.
trap 'for ha in "$SCAN_TEST_TMP"/ha-*; do stop_ha_formation "$ha"; done
  stop_postgres "$SCAN_TEST_TMP/pg"; rm -rf "$SCAN_TEST_TMP"' EXIT
print_db_settings
"$BUILD/bench/failover_bench" "$@"
