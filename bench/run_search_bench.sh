#!/usr/bin/env bash
# Benchmarks the search of the pages' text (see bench/search_bench.cc for
# what it prints) on SQLite and on a throwaway PostgreSQL cluster on
# loopback at its durable defaults. Builds what it needs into ./build;
# everything else lives in a temporary folder that is removed afterwards.
# Arguments go to search_bench: documents (100000), runs per query kind (50).
set -euo pipefail
SCAN_ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$SCAN_ROOT/scripts/lib.sh"

ensure_test_packages
BUILD=${SCAN_BUILD_DIR:-$SCAN_ROOT/build}
build_targets "$BUILD" search_bench

bench_scratch_with_postgres search-bench
print_db_settings

"$BUILD/bench/search_bench" sqlite "$@"
"$BUILD/bench/search_bench" postgresql "$@"
