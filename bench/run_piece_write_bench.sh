#!/usr/bin/env bash
# Times the piece writer's methods (bench/piece_write_bench.cc) on SQLite
# and on throwaway PostgreSQL and MariaDB servers at their durable
# defaults, printed first. Argument: runs per method (7).
set -euo pipefail
SCAN_ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$SCAN_ROOT/scripts/lib.sh"

ensure_test_packages
BUILD=${SCAN_BUILD_DIR:-$SCAN_ROOT/build}
build_targets "$BUILD" piece_write_bench

bench_scratch_with_postgres pieces
trap 'stop_postgres "$SCAN_TEST_TMP/pg"; stop_mariadb "$SCAN_TEST_TMP/mariadb"; rm -rf "$SCAN_TEST_TMP"' EXIT
start_mariadb "$SCAN_TEST_TMP/mariadb"
add_mariadb_dsn test_mariadb "$SCAN_TEST_MY_PORT" "$SCAN_TEST_MY_DB"
add_sqlite_dsn test_sqlite "$SCAN_TEST_TMP/pieces.db"
sqlite3 "$SCAN_TEST_TMP/pieces.db" 'create table t (x)'
print_db_settings "$SCAN_TEST_TMP/pieces.db"

"$BUILD/bench/piece_write_bench" "${1:-7}" test_sqlite \
  "test_pg:$SCAN_TEST_PG_USER:$SCAN_TEST_PG_PASSWORD" \
  "test_mariadb:$SCAN_TEST_MY_USER:$SCAN_TEST_MY_PASSWORD"
