#!/usr/bin/env bash
# Benchmarks scan-admin (see bench/admin_bench.cc for what it prints) on
# SQLite and on a throwaway PostgreSQL cluster on loopback. Builds what it
# needs into ./build; everything else lives in a temporary folder that is
# removed afterwards. Arguments go to admin_bench: runs per timing,
# documents of the smaller verify store.
set -euo pipefail
SCAN_ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$SCAN_ROOT/scripts/lib.sh"

ensure_test_packages
BUILD=${SCAN_BUILD_DIR:-$SCAN_ROOT/build}
build_targets "$BUILD" scan-cgi scan-admin cgi_peak plain_odbc_get admin_bench

bench_scratch_with_postgres bench
print_db_settings

"$BUILD/bench/admin_bench" "$@"
