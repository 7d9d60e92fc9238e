#!/usr/bin/env bash
# Load and fault run of the service, bounded in time, on loopback only:
# lighttpd with scan-cgi, several clients posting uploads of mixed sizes
# (images of 1 KiB to 5 MiB), first on SQLite, then on PostgreSQL while its
# server is stopped (fast shutdown) and started again in the middle. After
# each run the database is checked against the clients' records (see
# bench/load_fault.cc); the figures are printed. Exits non-zero when a check
# fails.
#
# LOAD_SECONDS (60) is each run's length, LOAD_CLIENTS (4) the clients.
set -euo pipefail
SCAN_ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$SCAN_ROOT/scripts/lib.sh"

ensure_test_packages
BUILD=${SCAN_BUILD_DIR:-$SCAN_ROOT/build}
build_targets "$BUILD" scan-cgi load_fault

RUN_SECONDS=${LOAD_SECONDS:-60}
CLIENTS=${LOAD_CLIENTS:-4}
export SCAN_TEST_TMP SCAN_DB_DURABLE=1  # the servers at their durable defaults
SCAN_TEST_TMP=$(mktemp -d /tmp/scan-load.XXXXXX)
chmod 755 "$SCAN_TEST_TMP"
cleanup() {
  stop_postgres "$SCAN_TEST_TMP/pg"
  rm -rf "$SCAN_TEST_TMP"
}
trap cleanup EXIT
write_odbcinst "$SCAN_TEST_TMP/odbc"

status=0
"$BUILD/bench/load_fault" sqlite "$RUN_SECONDS" "$CLIENTS" || status=1

start_postgres "$SCAN_TEST_TMP/pg"
export SCAN_TEST_PG_DSN=test_pg
add_pg_dsn test_pg "$SCAN_TEST_PG_PORT" "$SCAN_TEST_PG_DB"
print_db_settings
fault="source $(printf %q "$SCAN_ROOT/scripts/lib.sh") && \
stop_postgres_server_fast $(printf %q "$SCAN_TEST_TMP/pg") && sleep 5 && \
start_postgres_server $(printf %q "$SCAN_TEST_TMP/pg")"
"$BUILD/bench/load_fault" postgresql "$RUN_SECONDS" "$CLIENTS" \
  "$((RUN_SECONDS * 2 / 5))" "bash -c $(printf %q "$fault")" || status=1
exit $status
