#!/usr/bin/env bash
# Benchmarks the upload latency of scan-cgi (FastCGI under lighttpd on
# loopback) while scan-indexer reads a large backlog of scanned pages in the
# same store, against no indexer, on SQLite and on a throwaway PostgreSQL
# cluster at its durable defaults (see bench/index_load_bench.cc for what it
# prints). The pages are drawn as bench/run_indexer_bench.sh draws them:
# DRAWN different ones (default 100), which the backlog's documents take in
# turn. CORES (e.g. CORES=0,1) runs all of it, the database server, lighttpd,
# the service and the indexer, on those cores alone (taskset), as on a
# smaller machine. Builds what it needs into ./build; everything else lives
# in a temporary folder that is removed afterwards. Arguments go to
# index_load_bench: backlog documents (3000), uploads per size and phase (200).
set -euo pipefail
SCAN_ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$SCAN_ROOT/scripts/lib.sh"

ensure_test_packages
BUILD=${SCAN_BUILD_DIR:-$SCAN_ROOT/build}
build_targets "$BUILD" scan-cgi scan-indexer index_load_bench
if [ -n "${CORES:-}" ] && [ -z "${INDEX_LOAD_PINNED:-}" ]; then
  INDEX_LOAD_PINNED=1 exec taskset -c "$CORES" bash "$0" "$@"
fi
# The indexer's default is the machine's cores, which taskset does not
# change for it: as many workers as the cores it may use, as on a machine
# of that size.
export SCAN_INDEXER_WORKERS=${SCAN_INDEXER_WORKERS:-$(nproc)}
echo "cores: $(nproc) ($(taskset -pc $$ | sed 's/.*: //')); indexer workers: $SCAN_INDEXER_WORKERS"

bench_scratch_with_postgres index-load-bench
print_db_settings
draw_bench_pages "${DRAWN:-100}" "$SCAN_TEST_TMP/pages"

"$BUILD/bench/index_load_bench" "$SCAN_TEST_TMP/pages" "$@"
