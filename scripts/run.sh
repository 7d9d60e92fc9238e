#!/usr/bin/env bash
# Runs the service on a fresh Debian machine (as root): installs what is
# missing, builds scan-cgi, creates the two SQLite databases (never touching
# existing ones), registers the data sources "dbScan" and "aduana" with
# unixODBC in ./run, and serves the program with lighttpd in the
# foreground on http://127.0.0.1:8080/ (SCAN_PORT to change it): as FastCGI
# with SCAN_WORKERS processes (default: twice the cores), or as plain CGI
# with SCAN_MODE=cgi. The viewer (scan-viewer, read-only pages over the
# same databases) is served the same way on http://127.0.0.1:8081/
# (SCAN_VIEWER_PORT, SCAN_VIEWER_BIND; SCAN_VIEWER_USERS names an htpasswd
# file whose logins it then asks for, required beyond loopback;
# SCAN_VIEWER_NAMES the names it is reached by besides its address;
# SCAN_READ_TARGET the server it reads when a data source lists several). lighttpd
# binds the ports as root, then it and the programs run as an unprivileged
# user (SCAN_SERVICE_USER, default www-data), who alone may read ./run/data
# (0700; the databases, their journals and the error logs 0600).
# scan-indexer runs beside them, as that user too, following new uploads.
#
# To use PostgreSQL instead, set SCAN_ODBCSYSINI to a folder holding an
# odbcinst.ini and an odbc.ini that define "dbScan" and "aduana" (see the
# README), and SCAN_DB_USER / SCAN_DB_PASSWORD; the service user must be
# able to read those files.
set -euo pipefail
SCAN_ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$SCAN_ROOT/scripts/lib.sh"

ensure_packages
build_project "$SCAN_ROOT/build-run" -DSCAN_BUILD_TESTS=OFF -DSCAN_BUILD_BENCH=OFF

RUN=$SCAN_ROOT/run
if [ -n "${SCAN_ODBCSYSINI:-}" ]; then
  export ODBCSYSINI=$SCAN_ODBCSYSINI ODBCINI=$SCAN_ODBCSYSINI/odbc.ini
else
  # The service runs as the service user (see lib.sh), which alone may
  # read and write there.
  create_run_stores "$RUN"
fi
write_lighttpd_conf "$RUN" "${SCAN_PORT:-8080}" "$SCAN_ROOT/build-run/app/scan-cgi"
# The viewer, read-only, beside it under a lighttpd of its own.
write_viewer_lighttpd_conf "$RUN/viewer" "${SCAN_VIEWER_PORT:-8081}" "$SCAN_ROOT/build-run/viewer/scan-viewer"
exec_lighttpd "$RUN/viewer/lighttpd.conf" &
viewer_pid=$!
exec_lighttpd "$RUN/lighttpd.conf" &
service_pid=$!
# The indexer beside them, reading the text of every page in the
# background (its log on standard error); it ends with them.
exec_indexer "$SCAN_ROOT/build-run/indexer/scan-indexer" &
indexer_pid=$!
# Ctrl-C, a signal, or the end of either server stops them all.
trap 'kill "$viewer_pid" "$service_pid" "$indexer_pid" 2>/dev/null; wait' EXIT
trap 'exit 130' INT TERM
echo "serving on http://127.0.0.1:${SCAN_PORT:-8080}/ as ${SCAN_MODE:-fastcgi} (Ctrl-C stops)"
# The viewer answers to the address it is reached on and to the names in
# SCAN_VIEWER_NAMES, nothing else.
viewer_bind=${SCAN_VIEWER_BIND:-127.0.0.1} viewer_port=${SCAN_VIEWER_PORT:-8081}
case $viewer_bind in
  0.0.0.0 | ::) echo "viewer on port $viewer_port of this machine's addresses${SCAN_VIEWER_NAMES:+, as $SCAN_VIEWER_NAMES}" ;;
  *:*) echo "viewer on http://[$viewer_bind]:$viewer_port/" ;;
  *) echo "viewer on http://$viewer_bind:$viewer_port/" ;;
esac
wait -n "$viewer_pid" "$service_pid"
