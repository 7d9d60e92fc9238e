#!/usr/bin/env bash
# Benchmarks scan-admin copy from SQLite into a throwaway PostgreSQL cluster
# on loopback (see bench/copy_bench.cc for what it prints). Builds what it
# needs into ./build; everything else lives in a temporary folder that is
# removed afterwards. Arguments go to copy_bench: documents (10000), batch
# sizes ("1,5,20,100"), then 0 (no store of twice the documents) or "peak"
# (the copy's peak memory alone), then the rounds against the floor (3).
set -euo pipefail
SCAN_ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$SCAN_ROOT/scripts/lib.sh"

ensure_test_packages
BUILD=${SCAN_BUILD_DIR:-$SCAN_ROOT/build}
build_targets "$BUILD" scan-cgi scan-admin cgi_peak plain_odbc_copy copy_bench

bench_scratch_with_postgres copy
print_db_settings

"$BUILD/bench/copy_bench" "$@"
