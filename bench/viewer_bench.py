#!/usr/bin/python3
"""The viewer's benchmarks (run by bench/run_viewer_bench.sh, which serves
scan-viewer as FastCGI under lighttpd on a SQLite store and passes what is
needed in the environment). Prints figures and ratios; asserts nothing.

  (a) the list page on a store of STORE_DOCS documents: median time of the
      first page and of a page 1,000 pages deep (target: at most 1.2 times);
  (b) a 1000-pixel render of a 5 MiB scan, TIFF and JPEG, against
      vipsthumbnail on the same bytes (target: at most 1.3 times), with the
      worker's peak memory;
  (c) the original's download against `scan-admin get --decode` of the same
      document (target: at most 1.2 times)."""

import os
import statistics
import subprocess
import sys
import time
import urllib.request

base = os.environ["VIEWER_URL"]
admin = os.environ["SCAN_ADMIN"]
tmp = os.environ["BENCH_TMP"]
runs = int(sys.argv[1]) if len(sys.argv) > 1 else 9
docs = int(os.environ["STORE_DOCS"])
tiff_id, jpeg_id = int(os.environ["TIFF_ID"]), int(os.environ["JPEG_ID"])


def fetch(path):
    with urllib.request.urlopen(base + path) as r:
        data = r.read()
        if r.status != 200:
            raise SystemExit("%s: status %d" % (path, r.status))
        return data


def median_time(action, n=runs):
    action()  # warm: connections open, pages cached by the database
    times = []
    for _ in range(n):
        t = time.perf_counter()
        action()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def run(argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)


def worker_peak_kib():
    peaks = []
    for pid in subprocess.run(["pgrep", "-f", "www/scan-viewer"], capture_output=True,
                              text=True).stdout.split():
        try:
            for line in open("/proc/%s/status" % pid):
                if line.startswith("VmHWM:"):
                    peaks.append(int(line.split()[1]))
        except OSError:
            pass
    return max(peaks) if peaks else 0


print("(a) list page, FastCGI, SQLite store of %d documents, median of %d" % (docs, runs))
deep_start = docs + 2 - 50 * 1000 + 1  # page 1,001: 1,000 pages of 50 before it
first = median_time(lambda: fetch("/"))
deep = median_time(lambda: fetch("/?antes=%d" % deep_start))
print("    first page   %8.2f ms" % (first * 1000))
print("    1000 deep    %8.2f ms   ratio %.2f (target <= 1.2)" % (deep * 1000, deep / first))

print("(b) 1000-pixel render of a 5 MiB scan against vipsthumbnail, median of %d" % runs)
for name, doc_id, path in (("TIFF", tiff_id, os.environ["TIFF_FILE"]),
                           ("JPEG", jpeg_id, os.environ["JPEG_FILE"])):
    size = os.path.getsize(path)
    out = os.path.join(tmp, "thumb.png")
    ours = median_time(lambda: fetch("/doc/%d/page/1.png?w=1000" % doc_id))
    theirs = median_time(lambda: run(["vipsthumbnail", path, "--size", "1000x100000",
                                      "-o", out]))
    print("    %s %.1f MiB: viewer %8.2f ms, vipsthumbnail %8.2f ms, ratio %.2f (target <= 1.3)"
          % (name, size / 2**20, ours * 1000, theirs * 1000, ours / theirs))
print("    peak memory of the FastCGI worker: %.1f MiB" % (worker_peak_kib() / 1024))

print("(c) original download against scan-admin get --decode, median of %d" % runs)
for name, doc_id in (("TIFF", tiff_id), ("JPEG", jpeg_id)):
    target = os.path.join(tmp, "original.bin")
    ours = median_time(lambda: open(target, "wb").write(fetch("/doc/%d/original" % doc_id)))
    theirs = median_time(lambda: run([admin, "get", str(doc_id), "--decode", "-o", target]))
    print("    %s: viewer %8.2f ms, scan-admin get %8.2f ms, ratio %.2f (target <= 1.2)"
          % (name, ours * 1000, theirs * 1000, ours / theirs))
