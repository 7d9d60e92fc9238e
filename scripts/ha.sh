#!/usr/bin/env bash
# Runs the service against a pg_auto_failover formation on this machine (as
# root): installs what is missing, builds the programs into ./build-run,
# starts in ./run-ha (SCAN_HA_DIR) a monitor and three PostgreSQL data
# nodes with pg_autoctl on loopback ports, as the postgres user (no TLS,
# trust logins: loopback only), waits until the formation has a primary and
# its synchronous standbys, creates the databases "scan" and "aduana" on the
# primary, writes ODBC data sources "dbScan" and "aduana" that list every
# node, and serves scan-cgi (FastCGI) on http://127.0.0.1:8080/ and the
# viewer on http://127.0.0.1:8081/ under lighttpd, as scripts/run.sh does
# (SCAN_PORT, SCAN_VIEWER_PORT, SCAN_WORKERS, SCAN_SERVICE_USER alike;
# SCAN_LOCK_WAIT 90 unless set, to outlast a failover). A
# formation already in ./run-ha is started again as it was. Ctrl-C stops
# the web servers and the formation's members; the data stays.
set -euo pipefail
SCAN_ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$SCAN_ROOT/scripts/lib.sh"

ensure_packages postgresql postgresql-15-auto-failover pg-auto-failover-cli
build_project "$SCAN_ROOT/build-run" -DSCAN_BUILD_TESTS=OFF -DSCAN_BUILD_BENCH=OFF

HA=${SCAN_HA_DIR:-$SCAN_ROOT/run-ha}
export SCAN_DB_USER=${SCAN_DB_USER:-scan}
if [ -z "${SCAN_DB_PASSWORD:-}" ]; then
  # Made once, kept beside the formation for the next start.
  # The folder stays passable: lighttpd's user reaches its files inside.
  mkdir -p -m 0755 "$HA"
  [ -s "$HA/db-password" ] || (umask 077 && openssl rand -hex 16 >"$HA/db-password")
  SCAN_DB_PASSWORD=$(cat "$HA/db-password")
fi
export SCAN_DB_PASSWORD
trap 'stop_ha_formation "$HA"' EXIT
start_ha_formation "$HA"
create_ha_stores "$HA" "$SCAN_DB_USER" "$SCAN_DB_PASSWORD"
echo "formation in $HA:"
ha_states "$HA" | awk -F'|' '{ printf "  %s on port %s: %s\n", $1, $2, $3 }'

# An upload in flight outlasts a failover (some 55 s with the monitor's
# default timers): one whose COMMIT was cut learns from the new primary
# whether it was kept.
export SCAN_LOCK_WAIT=${SCAN_LOCK_WAIT:-90}
write_lighttpd_conf "$HA/web" "${SCAN_PORT:-8080}" "$SCAN_ROOT/build-run/app/scan-cgi"
write_viewer_lighttpd_conf "$HA/viewer" "${SCAN_VIEWER_PORT:-8081}" "$SCAN_ROOT/build-run/viewer/scan-viewer"
exec_lighttpd "$HA/viewer/lighttpd.conf" &
viewer_pid=$!
exec_lighttpd "$HA/web/lighttpd.conf" &
service_pid=$!
trap 'kill "$viewer_pid" "$service_pid" 2>/dev/null; wait || true; stop_ha_formation "$HA"' EXIT
trap 'exit 130' INT TERM
echo "serving on http://127.0.0.1:${SCAN_PORT:-8080}/ (FastCGI), viewer on http://127.0.0.1:${SCAN_VIEWER_PORT:-8081}/ (Ctrl-C stops)"
wait -n "$viewer_pid" "$service_pid"
