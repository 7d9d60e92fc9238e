#!/usr/bin/env bash
# Serves scan-cgi as FastCGI behind nginx on 127.0.0.1:<port>, in the
# foreground, until SIGTERM or SIGINT:
#
#   bash examples/nginx/serve.sh <work-dir> <port> <path-to-scan-cgi>
#
# spawn-fcgi starts SCAN_WORKERS worker processes (default: twice the cores)
# on a Unix socket in <work-dir> that only nginx's worker user may use, and
# run as that user (www-data when started as root); the workers take the service's settings (ODBCSYSINI, ODBCINI, SCAN_DB_USER,
# SCAN_DB_PASSWORD, ...) from this script's environment. nginx's
# configuration, logs and temporary files go into <work-dir> too, each
# readable by its owner alone.
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 <work-dir> <port> <path-to-scan-cgi>" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mkdir -p "$1" && cd "$1" && pwd)
port=$2
program=$(realpath "$3")
workers=${SCAN_WORKERS:-$(($(nproc) * 2))}
# The values go into nginx's configuration and spawn-fcgi's arguments
# unquoted: refuse what could change them.
[[ $port =~ ^[0-9]+$ ]] && ((10#$port >= 1 && 10#$port <= 65535)) ||
  { echo "the port must be a number from 1 to 65535, not '$port'" >&2; exit 2; }
[[ $workers =~ ^[1-9][0-9]*$ ]] ||
  { echo "SCAN_WORKERS must be a whole number of at least 1, not '$workers'" >&2; exit 2; }
[[ $dir =~ ^[A-Za-z0-9._/+@%,:=-]+$ ]] ||
  { echo "the work folder may hold letters, digits and ._/+@%,:=- only: $dir" >&2; exit 2; }

# What nginx and the workers create from here on (logs, request bodies,
# database journals) is their user's alone.
umask 077

# nginx's workers run as www-data when nginx starts as root, else as the
# caller; the socket belongs to that user alone.
if [ "$(id -u)" = 0 ]; then
  web_user=www-data
  user_line="user $web_user;"
else
  web_user=$(id -un)
  user_line=""
fi
mkdir -p "$dir/tmp"
[ "$(id -u)" = 0 ] && chown "$web_user" "$dir/tmp"
sed -e "s|@DIR@|$dir|g" -e "s|@PORT@|$port|g" -e "s|@USER_LINE@|$user_line|" \
  "$here/nginx.conf" >"$dir/nginx.conf"

rm -f "$dir/scan-cgi.sock" "$dir/workers.pid"
# Started by root, the workers run as that user too, never as root.
as_user=()
[ "$(id -u)" = 0 ] && as_user=(-u "$web_user" -g "$(id -gn "$web_user")")
spawn-fcgi -s "$dir/scan-cgi.sock" -M 0600 -U "$web_user" "${as_user[@]}" -F "$workers" \
  -P "$dir/workers.pid" -- "$program" >/dev/null

stop() {
  [ -n "${nginx_pid:-}" ] && kill -TERM "$nginx_pid" 2>/dev/null
  # Each worker finishes its current request, then ends.
  [ -f "$dir/workers.pid" ] && xargs -r kill -TERM <"$dir/workers.pid" 2>/dev/null
  wait
}
trap stop EXIT
trap 'exit 0' TERM INT

nginx -e "$dir/error.log" -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
wait "$nginx_pid"
