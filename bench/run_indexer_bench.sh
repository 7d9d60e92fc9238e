#!/usr/bin/env bash
# Benchmarks scan-indexer on a SQLite store and prints its figures (asserts
# nothing):
#   (a) pages per second of `scan-indexer --once` with 1 and with 2 workers
#       over SAMPLE one-page documents (default 60), against the tesseract
#       command run once per page on the same page images, one after the
#       other (its languages as the indexer's, spa+eng), and whether both
#       read the same words;
#   (b) the indexer's own peak resident memory (VmHWM) and that of its
#       largest render child over PAGES one-page documents (default 1,000)
#       and over a tenth as many, with 2 workers: whether it grows with
#       the count.
# The pages are drawn with libvips's text command (DejaVu Sans 11 pt at
# 300 dpi, Spanish sentences with accents, numbers and container codes) as
# CCITT group 4 TIFFs, each a little different, and uploaded through
# scan-cgi. Builds what it needs into ./build; everything else lives in a
# temporary folder that is removed afterwards.
set -euo pipefail
SCAN_ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$SCAN_ROOT/scripts/lib.sh"

ensure_test_packages
BUILD=${SCAN_BUILD_DIR:-$SCAN_ROOT/build}
build_targets "$BUILD" scan-cgi scan-indexer cgi_peak
SAMPLE=${SAMPLE:-60} PAGES=${PAGES:-1000}

BENCH_TMP=$(mktemp -d /tmp/scan-indexer-bench.XXXXXX)
chmod 755 "$BENCH_TMP"
trap 'rm -rf "$BENCH_TMP"' EXIT
write_odbcinst "$BENCH_TMP/odbc"
add_sqlite_dsn dbScan "$BENCH_TMP/scan.db"
add_sqlite_dsn aduana "$BENCH_TMP/aduana.db"
print_db_settings

# A fresh store holding documents 1..$1, the pages of $BENCH_TMP/pages.
fill_store() {
  rm -f "$BENCH_TMP"/scan.db* "$BENCH_TMP"/aduana.db*
  create_sqlite_db "$SCAN_ROOT/schema/sqlite/scan.sql" "$BENCH_TMP/scan.db"
  create_sqlite_db "$SCAN_ROOT/schema/sqlite/aduana.sql" "$BENCH_TMP/aduana.db"
  local from=1 to body=$BENCH_TMP/body
  while ((from <= $1)); do
    to=$((from + 99 < $1 ? from + 99 : $1))
    /usr/bin/python3 - "$BENCH_TMP/pages" "$from" "$to" >"$body" <<'PY'
import base64, sys, urllib.parse
folder, first, last = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
docs = "".join(
    "<Documento><Tipo>FAC</Tipo><Numero>%d</Numero><Fecha>20240815</Fecha><pais>1</pais>"
    "<observaciones>bench</observaciones><imagen>%s</imagen></Documento>"
    % (k, base64.b64encode(open("%s/%d.tif" % (folder, k), "rb").read()).decode())
    for k in range(first, last + 1))
xml = '<?xml version="1.0"?><Envio><Documentos>' + docs + "</Documentos></Envio>"
sys.stdout.write(urllib.parse.quote_plus(xml))
PY
    REQUEST_METHOD=POST PATH_INFO=/ CONTENT_TYPE=application/x-www-form-urlencoded \
      CONTENT_LENGTH=$(stat -c %s "$body") "$BUILD/app/scan-cgi" <"$body" >/dev/null
    from=$((to + 1))
  done
}

seconds_of() { /usr/bin/time -f %e "$@" 2>&1 >/dev/null | tail -n1; }

draw_bench_pages $((PAGES > SAMPLE ? PAGES : SAMPLE)) "$BENCH_TMP/pages"

echo "(a) $SAMPLE pages of 1800 x 900 pixels at 300 dpi, one a document"
for workers in 1 2; do
  fill_store "$SAMPLE"
  t=$(seconds_of env SCAN_INDEXER_WORKERS=$workers "$BUILD/indexer/scan-indexer" --once)
  echo "  scan-indexer, $workers worker(s): $t s, $(python3 -c "print(round($SAMPLE / $t, 2))") pages/s"
done
mkdir -p "$BENCH_TMP/cli"
t=$(seconds_of sh -c 'for k in $(seq 1 "$1"); do OMP_THREAD_LIMIT=1 tesseract "$2/$k.tif" "$3/$k" -l spa+eng >/dev/null 2>&1; done' \
  sh "$SAMPLE" "$BENCH_TMP/pages" "$BENCH_TMP/cli")
echo "  tesseract command once per page: $t s, $(python3 -c "print(round($SAMPLE / $t, 2))") pages/s"
# Document k holds page k: the same words, spaces and line breaks aside?
/usr/bin/python3 - "$BENCH_TMP/scan.db" "$BENCH_TMP/cli" "$SAMPLE" <<'PY'
import sqlite3, sys
db, folder, n = sqlite3.connect(sys.argv[1]), sys.argv[2], int(sys.argv[3])
words = lambda text: text.split()
same = sum(
    words(open("%s/%d.txt" % (folder, k), encoding="utf-8").read())
    == words(db.execute("select body from SCAN_TEXT where id = ? and page = 1", (k,)).fetchone()[0])
    for k in range(1, n + 1))
print("  the same text as the command on %d of %d pages" % (same, n))
PY

# The peaks of `scan-indexer --once`, 2 workers, over a store of $1
# documents: its own (VmHWM, read while it runs) and the largest of it and
# its render children.
peaks_over() {
  fill_store "$1"
  SCAN_INDEXER_WORKERS=2 "$BUILD/bench/cgi_peak" "$BENCH_TMP/peak" "$BUILD/indexer/scan-indexer" --once \
    2>"$BENCH_TMP/indexer.log" &
  local peak_pid=$! hwm=0 pid now
  while kill -0 "$peak_pid" 2>/dev/null; do
    pid=$(pgrep -P "$peak_pid" -x scan-indexer || true)
    if [ -n "$pid" ]; then
      now=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
      if ((${now:-0} > hwm)); then hwm=$now; fi
    fi
    sleep 0.5
  done
  wait "$peak_pid" || true
  echo "  $1 pages: $(tail -n1 "$BENCH_TMP/indexer.log")"
  echo "    scan-indexer's own peak: $((hwm / 1024)) MiB; the largest of it and its children: $(($(cat "$BENCH_TMP/peak") / 1024)) MiB"
}

echo "(b) peak memory over $((PAGES / 10)) and $PAGES pages, 2 workers"
peaks_over $((PAGES / 10))
peaks_over "$PAGES"
