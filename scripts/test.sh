#!/usr/bin/env bash
# Runs every test on a fresh Debian machine (as root): installs what is
# missing, starts a throwaway PostgreSQL cluster and MariaDB server and
# writes the ODBC configuration the tests use, then
#   1. builds into ./build and runs CTest there;
#   2. builds again with AddressSanitizer and UndefinedBehaviorSanitizer into
#      ./build-asan and runs the same tests there (any report fails them);
#   3. builds the fuzz targets with clang into ./build-fuzz and runs each for
#      a short, fixed number of inputs from its seed corpus;
# and stops what it started. Extra arguments go to both CTest runs.
# SCAN_TEST_STAGES picks stages by name ("tests asan fuzz", the default),
# e.g. SCAN_TEST_STAGES=tests for a quick run while working.
set -euo pipefail
SCAN_ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$SCAN_ROOT/scripts/lib.sh"

ensure_test_packages
BUILD=${SCAN_BUILD_DIR:-$SCAN_ROOT/build}
ASAN_BUILD=$SCAN_ROOT/build-asan
FUZZ_BUILD=$SCAN_ROOT/build-fuzz
STAGES=" ${SCAN_TEST_STAGES:-tests asan fuzz} "
stage() { [[ $STAGES == *" $1 "* ]]; }

export SCAN_TEST_TMP
SCAN_TEST_TMP=$(mktemp -d /tmp/scan-test.XXXXXX)
chmod 755 "$SCAN_TEST_TMP"
cleanup() {
  # A failover test's formation, when the test could not stop it itself.
  local ha
  for ha in "$SCAN_TEST_TMP"/ha-*; do stop_ha_formation "$ha"; done
  stop_postgres "$SCAN_TEST_TMP/pg"
  stop_mariadb "$SCAN_TEST_TMP/mariadb"
  rm -rf "$SCAN_TEST_TMP"
}
trap cleanup EXIT

start_postgres "$SCAN_TEST_TMP/pg"
start_mariadb "$SCAN_TEST_TMP/mariadb"
write_odbcinst "$SCAN_TEST_TMP/odbc"
export SCAN_TEST_SQLITE_DSN=test_sqlite SCAN_TEST_PG_DSN=test_pg SCAN_TEST_MY_DSN=test_mariadb
# The tests' servers run the programs as the service user (see lib.sh).
create_service_sqlite_file "$SCAN_TEST_TMP/sqlite/test.db"
add_sqlite_dsn test_sqlite "$SCAN_TEST_TMP/sqlite/test.db"
add_pg_dsn test_pg "$SCAN_TEST_PG_PORT" "$SCAN_TEST_PG_DB"
add_mariadb_dsn test_mariadb "$SCAN_TEST_MY_PORT" "$SCAN_TEST_MY_DB"

if stage tests; then
  echo "== tests"
  build_project "$BUILD"
  (cd "$BUILD" && ctest --output-on-failure -j"$(nproc)" "$@")
fi

# Left out under the sanitizers, where every process pays the slow
# unwinder on each allocation (see export_sanitizer_options), and run in the
# first stage only:
#  - the viewer's pages as CGI: the same page code runs under the sanitizers
#    in FastCGI mode, and the CGI request loop with scan-cgi's tests; a CGI
#    viewer starts libvips afresh per request, which took 950 of the
#    stage's 3,100 test seconds;
#  - the largest image copied in two of its three directions: SQLite to
#    PostgreSQL stays;
#  - uploads across failovers of a pg_auto_failover formation (label
#    "failover"): minutes of load, and the code it runs is the same.
SANITIZER_SKIP='ScanViewerTest\..*/(Sqlite|Postgres)Cgi |CopyTest\.TheLargestImageTheServiceTakesIsCopiedWhole/(PostgresToSqlite|SqliteToMariaDb) |FailoverTest\.'

if stage asan; then
  echo "== tests with AddressSanitizer and UndefinedBehaviorSanitizer"
  build_sanitized "$ASAN_BUILD"
  (export_sanitizer_options && cd "$ASAN_BUILD" &&
     ctest --output-on-failure -j"$(nproc)" -E "$SANITIZER_SKIP" "$@")
fi

stage fuzz || exit 0
echo "== fuzz smoke run"
build_fuzz "$FUZZ_BUILD"
failed=()
for target in $(fuzz_targets "$FUZZ_BUILD"); do
  log=$SCAN_TEST_TMP/fuzz-$target.log
  # A fresh work corpus, a fixed seed and a fixed count keep the run short
  # and repeatable; a failing input stays in the build folder.
  rm -rf "$FUZZ_BUILD/smoke/$target"
  if run_fuzz_target "$FUZZ_BUILD" "$target" "$FUZZ_BUILD/smoke/$target" \
      -runs=2000 -seed=1 >"$log" 2>&1; then
    echo "$target: $(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$') inputs, passed"
  else
    cat "$log"
    echo "$target: FAILED (inputs in $FUZZ_BUILD/smoke/$target)"
    failed+=("$target")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz smoke run failed: ${failed[*]}"
  exit 1
fi
