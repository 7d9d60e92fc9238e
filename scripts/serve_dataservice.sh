#!/usr/bin/env bash
# Serves the remote data service scan-dataservice with lighttpd over HTTPS,
# in the foreground, on a fresh Debian machine (as root): installs what is
# missing, builds the program into ./build-run and writes lighttpd's
# configuration into ./run/dataservice.
#
# Needs:
#   SCAN_TLS_CERT, SCAN_TLS_KEY  the server's certificate (PEM, chain
#                                included) and its private key, supplied by
#                                the operator
#   SCAN_DATASERVICE_ALIASES     the ODBC data sources to serve, comma-separated
#   SCAN_ODBCSYSINI              a folder with the odbcinst.ini and odbc.ini
#                                that define them (else unixODBC's defaults)
# Optional: SCAN_PORT (8443), SCAN_BIND (127.0.0.1; the address to listen
# on), SCAN_DATASERVICE_MAX_BODY (bytes, 1048576), SCAN_DATASERVICE_USERS
# (the credential list; needed to serve SQLite data sources),
# SCAN_DATASERVICE_MAX_CONNECTIONS (4), SCAN_DATASERVICE_IDLE_TIMEOUT (300).
set -euo pipefail
SCAN_ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$SCAN_ROOT/scripts/lib.sh"

: "${SCAN_TLS_CERT:?set SCAN_TLS_CERT to the server certificate (PEM)}"
: "${SCAN_TLS_KEY:?set SCAN_TLS_KEY to its private key (PEM)}"
: "${SCAN_DATASERVICE_ALIASES:?set SCAN_DATASERVICE_ALIASES to the data sources to serve}"

ensure_packages
build_targets "$SCAN_ROOT/build-run" scan-dataservice

if [ -n "${SCAN_ODBCSYSINI:-}" ]; then
  export ODBCSYSINI=$SCAN_ODBCSYSINI ODBCINI=$SCAN_ODBCSYSINI/odbc.ini
fi
dir=$SCAN_ROOT/run/dataservice
write_dataservice_lighttpd_conf "$dir" "${SCAN_PORT:-8443}" \
  "$SCAN_ROOT/build-run/dataservice/scan-dataservice" \
  "$(realpath "$SCAN_TLS_CERT")" "$(realpath "$SCAN_TLS_KEY")"
echo "serving https://${SCAN_BIND:-127.0.0.1}:${SCAN_PORT:-8443}/ws/qorvel.exe (Ctrl-C stops)"
exec_lighttpd "$dir/lighttpd.conf"
