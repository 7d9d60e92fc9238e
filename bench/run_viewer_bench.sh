#!/usr/bin/env bash
# Benchmarks scan-viewer (see bench/viewer_bench.py for what it prints):
# served as FastCGI under lighttpd on loopback, as the run command serves
# it, over a SQLite store of STORE_DOCS documents (default 100,000; small
# images written straight into the tables) plus a 5 MiB TIFF and a 5 MiB
# JPEG uploaded through scan-cgi. Builds what it needs into ./build;
# everything else lives in a temporary folder that is removed afterwards.
# Then bench/render_bench.cc: the render in its sandbox against in the
# process and vipsthumbnail on the same two scans, and the peak memory of
# each decompression bomb. Argument: runs per timing (9).
set -euo pipefail
SCAN_ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$SCAN_ROOT/scripts/lib.sh"

ensure_test_packages
BUILD=${SCAN_BUILD_DIR:-$SCAN_ROOT/build}
build_targets "$BUILD" scan-cgi scan-admin scan-viewer render_bench

export BENCH_TMP STORE_DOCS=${STORE_DOCS:-100000}
BENCH_TMP=$(mktemp -d /tmp/scan-viewer-bench.XXXXXX)
chmod 755 "$BENCH_TMP"
trap '[ -n "${lighttpd_pid:-}" ] && kill "$lighttpd_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$BENCH_TMP"' EXIT

create_sqlite_db "$SCAN_ROOT/schema/sqlite/scan.sql" "$BENCH_TMP/scan.db"
create_sqlite_db "$SCAN_ROOT/schema/sqlite/aduana.sql" "$BENCH_TMP/aduana.db"
write_odbcinst "$BENCH_TMP/odbc"
add_sqlite_dsn dbScan "$BENCH_TMP/scan.db"
add_sqlite_dsn aduana "$BENCH_TMP/aduana.db"

# The two 5 MiB scans, uploaded through scan-cgi.
export TIFF_FILE=$BENCH_TMP/scan.tif JPEG_FILE=$BENCH_TMP/scan.jpg
vips gaussnoise "$BENCH_TMP/noise.v" 2300 2300 --sigma 40 --mean 128
vips cast "$BENCH_TMP/noise.v" "$TIFF_FILE" uchar
vips gaussnoise "$BENCH_TMP/noise2.v" 2480 3508 --sigma 20 --mean 128
vips cast "$BENCH_TMP/noise2.v" "$BENCH_TMP/noise3.v" uchar
vips jpegsave "$BENCH_TMP/noise3.v" "$JPEG_FILE" --Q 95
upload() {  # $1: file; prints the reply
  local body=$BENCH_TMP/body
  /usr/bin/python3 -c '
import base64, sys, urllib.parse
img = base64.b64encode(open(sys.argv[1], "rb").read()).decode()
xml = ("<?xml version=\"1.0\"?><Envio><Documentos><Documento><Tipo>FAC</Tipo>"
       "<Numero>bench</Numero><Fecha>20240101</Fecha><pais>1</pais>"
       "<observaciones>bench</observaciones><imagen>" + img + "</imagen></Documento>"
       "</Documentos></Envio>")
sys.stdout.write(urllib.parse.quote_plus(xml))' "$1" >"$body"
  REQUEST_METHOD=POST PATH_INFO=/ CONTENT_TYPE=application/x-www-form-urlencoded \
    CONTENT_LENGTH=$(stat -c %s "$body") "$BUILD/app/scan-cgi" <"$body"
}
upload "$TIFF_FILE" >/dev/null
export TIFF_ID=1
upload "$JPEG_FILE" >/dev/null
export JPEG_ID=2

# The store: one small PNG per document, one piece each, after the two
# scans, so that the first page and a deep one list the same kind of rows.
png=$(vips black "$BENCH_TMP/p.png" 60 80 >/dev/null && base64 -w0 "$BENCH_TMP/p.png")
sqlite3 "$BENCH_TMP/scan.db" <<SQL
WITH RECURSIVE n(i) AS (SELECT 3 UNION ALL SELECT i + 1 FROM n WHERE i < $STORE_DOCS + 2)
INSERT INTO SCAN0002 (id, DNA, tipo, pais, numero, declarante, fecha, observaciones, Enviado,
                      Recibido, MsgError, numero_img, NomImgDNA, Importe)
SELECT i, 0, 2 + i % 5, 1 + i % 3, 'N-' || i, 1, printf('2024%02d%02d', 1 + i % 12, 1 + i % 28),
       'documento ' || i, '19000101', '19000101', '', '', 'img' || i, 0 FROM n;
WITH RECURSIVE n(i) AS (SELECT 3 UNION ALL SELECT i + 1 FROM n WHERE i < $STORE_DOCS + 2)
INSERT INTO SCAN0006 (id, tipo, orden, dato1, dato2, dato3, dato4, dato5, dato6, dato7, dato8,
                      dato9, dato10)
SELECT i, 0, 0, substr('$png', 1, 200), substr('$png', 201, 200), substr('$png', 401, 200),
       '', '', '', '', '', '', '' FROM n;
SQL

# The viewer runs as the service user when this runs as root: the folder
# is its, so that SQLite can make its journals beside the stores.
give_to_service_user "$BENCH_TMP"

port=$(free_port 18400)
SCAN_MODE=fastcgi SCAN_WORKERS=1 write_viewer_lighttpd_conf "$BENCH_TMP/viewer" "$port" \
  "$BUILD/viewer/scan-viewer"
lighttpd -D -f "$BENCH_TMP/viewer/lighttpd.conf" &
lighttpd_pid=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/style.css" && break; sleep 0.2; done

VIEWER_URL=http://127.0.0.1:$port SCAN_ADMIN=$BUILD/admin/scan-admin \
  /usr/bin/python3 "$SCAN_ROOT/bench/viewer_bench.py" "$@"
"$BUILD/bench/render_bench" "${1:-9}" "$TIFF_FILE" "$JPEG_FILE"
