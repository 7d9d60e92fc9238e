#!/usr/bin/env bash
# Benchmarks scan-cgi, as CGI and as FastCGI, against its floor under
# lighttpd on loopback, on SQLite and on a throwaway PostgreSQL cluster (see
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

"$BUILD/bench/service_bench" "$@"
