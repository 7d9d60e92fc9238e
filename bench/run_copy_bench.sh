#!/usr/bin/env bash
# Benchmarks scan-admin copy from SQLite into a throwaway PostgreSQL cluster
# on loopback (see bench/copy_bench.cc for what it prints). Builds what it
# needs into ./build; everything else lives in a temporary folder that is
# removed afterwards. Arguments go to copy_bench: documents (10000), batch
# sizes ("1,5,20,100"), then 0 (no store of twice the documents) or "peak"
# (the copy's peak memory alone).
set -euo pipefail
SCAN_ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$SCAN_ROOT/scripts/lib.sh"

ensure_test_packages
BUILD=${SCAN_BUILD_DIR:-$SCAN_ROOT/build}
build_targets "$BUILD" scan-cgi scan-admin cgi_peak plain_odbc_copy copy_bench

bench_scratch_with_postgres copy
# At PostgreSQL's durable defaults: the test cluster starts without fsync.
stop_postgres_server_fast "$SCAN_TEST_TMP/pg"
su postgres -s /bin/sh -c "'$SCAN_TEST_PG_BIN/pg_ctl' -D '$SCAN_TEST_TMP/pg/data' \
    -l '$SCAN_TEST_TMP/pg/server.log' -w -o \"-p $SCAN_TEST_PG_PORT \
    -c listen_addresses=127.0.0.1 -k '$SCAN_TEST_TMP/pg' -c max_connections=200\" start" >/dev/null
echo "PostgreSQL fsync: $(su postgres -s /bin/sh -c "'$SCAN_TEST_PG_BIN/psql' -qAt -h '$SCAN_TEST_TMP/pg' \
    -p $SCAN_TEST_PG_PORT -d postgres -c 'show fsync'")"

"$BUILD/bench/copy_bench" "$@"
