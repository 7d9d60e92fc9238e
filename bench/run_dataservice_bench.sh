#!/usr/bin/env bash
# Benchmarks the remote kind through scan-dataservice against a local
# connection, on SQLite and on a throwaway PostgreSQL cluster (see
# bench/dataservice_bench.cc for what it prints). Builds what it needs into
# ./build; everything else lives in a temporary folder that is removed
# afterwards. Arguments go to dataservice_bench: rows, rounds.
set -euo pipefail
SCAN_ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$SCAN_ROOT/scripts/lib.sh"

ensure_test_packages
BUILD=${SCAN_BUILD_DIR:-$SCAN_ROOT/build}
build_targets "$BUILD" scan-dataservice cgi_peak dataservice_bench

bench_scratch_with_postgres bench
print_db_settings
export SCAN_TEST_SQLITE_DSN=bench_sqlite
create_service_sqlite_file "$SCAN_TEST_TMP/sqlite/bench.db"
add_sqlite_dsn bench_sqlite "$SCAN_TEST_TMP/sqlite/bench.db"

"$BUILD/bench/dataservice_bench" "$@"
