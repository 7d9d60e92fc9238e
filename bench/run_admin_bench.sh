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

export SCAN_TEST_TMP
SCAN_TEST_TMP=$(mktemp -d /tmp/scan-bench.XXXXXX)
chmod 755 "$SCAN_TEST_TMP"
trap 'stop_postgres "$SCAN_TEST_TMP/pg"; rm -rf "$SCAN_TEST_TMP"' EXIT
start_postgres "$SCAN_TEST_TMP/pg"
write_odbcinst "$SCAN_TEST_TMP/odbc"
export SCAN_TEST_PG_DSN=test_pg
add_pg_dsn test_pg "$SCAN_TEST_PG_PORT" "$SCAN_TEST_PG_DB"

"$BUILD/bench/admin_bench" "$@"
