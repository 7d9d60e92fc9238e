#!/usr/bin/env bash
# Benchmarks scan-cgi, as CGI and as FastCGI, against its floor under
# lighttpd on loopback, on SQLite and on throwaway PostgreSQL and MariaDB
# servers at their durable defaults, printed first (see
# bench/service_bench.cc for what it prints). Builds what it needs into
# ./build; everything else lives in a temporary folder that is removed
# afterwards. Arguments go to service_bench: latency requests, throughput
# requests per run, throughput rounds, mixed requests for the memory run.
set -euo pipefail
SCAN_ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$SCAN_ROOT/scripts/lib.sh"

ensure_test_packages
BUILD=${SCAN_BUILD_DIR:-$SCAN_ROOT/build}
build_targets "$BUILD" scan-cgi floor_cgi cgi_peak service_bench

bench_scratch_with_postgres bench
# MariaDB beside it, also at its durable defaults.
trap 'stop_postgres "$SCAN_TEST_TMP/pg"; stop_mariadb "$SCAN_TEST_TMP/mariadb"; rm -rf "$SCAN_TEST_TMP"' EXIT
start_mariadb "$SCAN_TEST_TMP/mariadb"
export SCAN_TEST_MY_DSN=test_mariadb
add_mariadb_dsn test_mariadb "$SCAN_TEST_MY_PORT" "$SCAN_TEST_MY_DB"
sqlite3 "$SCAN_TEST_TMP/settings.db" 'create table t (x)'
print_db_settings "$SCAN_TEST_TMP/settings.db"

"$BUILD/bench/service_bench" "$@"
