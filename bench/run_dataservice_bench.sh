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

export SCAN_TEST_TMP
SCAN_TEST_TMP=$(mktemp -d /tmp/scan-bench.XXXXXX)
chmod 755 "$SCAN_TEST_TMP"
trap 'stop_postgres "$SCAN_TEST_TMP/pg"; rm -rf "$SCAN_TEST_TMP"' EXIT
start_postgres "$SCAN_TEST_TMP/pg"
write_odbcinst "$SCAN_TEST_TMP/odbc"
export SCAN_TEST_SQLITE_DSN=bench_sqlite SCAN_TEST_PG_DSN=bench_pg
add_sqlite_dsn bench_sqlite "$SCAN_TEST_TMP/bench.db"
add_pg_dsn bench_pg "$SCAN_TEST_PG_PORT" "$SCAN_TEST_PG_DB"

"$BUILD/bench/dataservice_bench" "$@"
