# Shared set-up steps for scripts/test.sh and scripts/run.sh. Source it.

# Debian packages that building and running the service need: build
# tools, libraries, the ODBC drivers of the engines it can use, the web
# server.
SCAN_PACKAGES=(
  cmake g++ make pkg-config libpugixml-dev
  unixodbc unixodbc-dev odbcinst libsqliteodbc odbc-postgresql odbc-mariadb sqlite3
  libcurl4-openssl-dev curl openssl ca-certificates lighttpd libfcgi-dev
  libcli11-dev nlohmann-json3-dev lighttpd-mod-openssl libvips-dev
)

# What only the tests, the benchmarks and the fuzz targets need besides:
# the test libraries, the database servers they start, the helper servers'
# interpreter, clang for the fuzz build, dpkg-dev for the package tests,
# nginx and spawn-fcgi for the nginx example's test, the headless browser
# and its driver for the viewer's browser tests, vipsthumbnail for the
# viewer's benchmark.
SCAN_TEST_PACKAGES=(
  googletest libgtest-dev libexpat1-dev postgresql mariadb-server
  python3 clang libclang-rt-14-dev dpkg-dev nginx spawn-fcgi
  chromium chromium-driver python3-selenium libvips-tools
)

# Installs whatever of SCAN_PACKAGES (plus any arguments) is missing.
ensure_packages() {
  local missing=() p
  for p in "${SCAN_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" ||
      missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # Servers among the packages (PostgreSQL, MariaDB, nginx) would start
    # their default instances on install, nginx on every address; the
    # scripts start their own on loopback, so installing starts none.
    local policy=/usr/sbin/policy-rc.d own_policy=
    if [ ! -e "$policy" ]; then
      printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && own_policy=1
    fi
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}" >/dev/null
    [ -z "$own_policy" ] || rm -f "$policy"
  fi
}

# Installs whatever the tests need that is missing (both lists).
ensure_test_packages() { ensure_packages "${SCAN_TEST_PACKAGES[@]}"; }

# Configures and builds into $1 (extra cmake arguments follow; a later
# -D overrides an earlier one).
build_project() {
  local dir=$1
  shift
  cmake -S "$SCAN_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo $(compiler_launcher) "$@" >/dev/null
  cmake --build "$dir" -j"$(nproc)"
}

# The cmake arguments that put ccache in front of the compilers, when it is
# installed: rebuilds of unchanged sources (another worktree, a sanitizer
# build after a plain one) then cost nothing.
compiler_launcher() {
  command -v ccache >/dev/null || return 0
  echo "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
}

# Configures $1 like build_project and builds only the targets that
# follow, with two jobs at most (a benchmark's programs, say).
build_targets() {
  local dir=$1
  shift
  cmake -S "$SCAN_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo $(compiler_launcher) >/dev/null
  cmake --build "$dir" -j2 --target "$@" >/dev/null
}

# Builds the tests with AddressSanitizer and UndefinedBehaviorSanitizer into
# $1. -O1 and no benchmarks keep the build and the run short.
build_sanitized() {
  build_project "$1" -DSCAN_SANITIZE=ON -DSCAN_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1"
}

# Exports the sanitizer settings for programs of a build_sanitized tree: the
# first report ends the program with an error, leaks included. Leaks inside
# third-party libraries are suppressed by tests/lsan.supp, which matches
# frames inside those libraries; they are built without frame pointers, so
# allocation stacks need the slow unwinder. It is costly (most of the
# sanitizer run's time), hence only 10 frames.
export_sanitizer_options() {
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:fast_unwind_on_malloc=0:malloc_context_size=10:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export LSAN_OPTIONS=suppressions=$SCAN_ROOT/tests/lsan.supp:print_suppressions=0
}

# Builds the libFuzzer targets of fuzz/ into $1 with clang (the other
# builds keep the default compiler).
build_fuzz() {
  build_project "$1" -DSCAN_FUZZ=ON -DSCAN_BUILD_TESTS=OFF -DSCAN_BUILD_BENCH=OFF \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
}

# The names of the fuzz targets of the fuzz build $1, one a line.
fuzz_targets() { cat "$1/fuzz/targets.txt"; }

# Runs fuzz target $2 of the fuzz build $1 over its seed corpus
# fuzz/corpus/$2 (with the dictionary fuzz/dict/$2.dict when there is one),
# adding what it finds to the work corpus $3 and writing any failing input
# as $3/crash-*, leak-*, timeout-*, oom-*; further arguments are libFuzzer
# options (-runs=N, -max_total_time=S). Fails when the target does.
run_fuzz_target() {
  local build=$1 target=$2 work=$3 dict=$SCAN_ROOT/fuzz/dict/$2.dict
  shift 3
  [ -f "$dict" ] && set -- -dict="$dict" "$@"
  mkdir -p "$work"
  LSAN_OPTIONS=suppressions=$SCAN_ROOT/tests/lsan.supp:print_suppressions=0 \
    "$build/fuzz/$target" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/" "$@" "$work" "$SCAN_ROOT/fuzz/corpus/$target"
}

odbc_driver_path() {  # $1: package, $2: file name
  dpkg -L "$1" | grep "/$2\$" | head -n1
}

# Writes odbcinst.ini (the SQLite, PostgreSQL and MariaDB drivers) into $1 and
# exports ODBCSYSINI/ODBCINI so that unixODBC reads this folder only.
write_odbcinst() {
  local dir=$1
  mkdir -p "$dir"
  cat >"$dir/odbcinst.ini" <<INI
[SQLite3]
Description=SQLite3 ODBC Driver
Driver=$(odbc_driver_path libsqliteodbc libsqlite3odbc.so)
Threading=2

[PostgreSQL ANSI]
Description=PostgreSQL ODBC driver (ANSI version)
Driver=$(odbc_driver_path odbc-postgresql psqlodbca.so)

[MariaDB]
Description=MariaDB Connector/ODBC
Driver=$(odbc_driver_path odbc-mariadb libmaodbc.so)
INI
  : >"$dir/odbc.ini"
  export ODBCSYSINI=$dir ODBCINI=$dir/odbc.ini
  # psqlODBC's narrow driver passes text through; the server speaks UTF-8.
  export PGCLIENTENCODING=UTF8
}

# Appends a SQLite data source: $1 name, $2 database file, $3 the driver's
# busy timeout in ms (default 10000), its longest wait for a lock.
add_sqlite_dsn() {
  cat >>"$ODBCINI" <<INI
[$1]
Driver=SQLite3
Database=$2
Timeout=${3:-10000}

INI
}

# Appends a PostgreSQL data source: $1 name, $2 port, $3 database.
add_pg_dsn() {
  cat >>"$ODBCINI" <<INI
[$1]
Driver=PostgreSQL ANSI
Servername=127.0.0.1
Port=$2
Database=$3

INI
}

# Appends a MariaDB data source: $1 name, $2 port, $3 database. The driver
# is named by its library's path, as unixODBC allows, so that the tests
# meet that form of the Driver= line too.
add_mariadb_dsn() {
  cat >>"$ODBCINI" <<INI
[$1]
Driver=$(odbc_driver_path odbc-mariadb libmaodbc.so)
Server=127.0.0.1
Port=$2
Database=$3
CHARSET=utf8mb4

INI
}

free_port() {  # prints a free loopback TCP port at or above $1
  local p=$1
  while (echo >/dev/tcp/127.0.0.1/"$p") 2>/dev/null; do p=$((p + 1)); done
  echo "$p"
}

pg_bin() { ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n1; }

# Starts a throwaway PostgreSQL cluster in $1 (as the postgres user, which
# PostgreSQL requires) on a free loopback port, with a login role (one that
# may create roles, for tests of logins with fewer rights) and a database.
# Exports SCAN_TEST_PG_{PORT,USER,PASSWORD,DB,DATA,BIN}.
start_postgres() {
  local dir=$1 bin try
  bin=$(pg_bin)
  mkdir -p "$dir"
  chown postgres "$dir"
  export SCAN_TEST_PG_BIN=$bin SCAN_TEST_PG_DATA=$dir/data
  export SCAN_TEST_PG_PORT
  export SCAN_TEST_PG_USER=scan SCAN_TEST_PG_PASSWORD="scan-test-pw" SCAN_TEST_PG_DB=scantest
  su postgres -s /bin/sh -c "'$bin/initdb' -D '$dir/data' -E UTF8 --locale=C.UTF-8 \
      --auth-local=trust --auth-host=scram-sha-256 >'$dir/initdb.log' 2>&1"
  # Another run on this machine may take the same free port at the same
  # moment: try a few random ones.
  for try in 1 2 3 4 5; do
    SCAN_TEST_PG_PORT=$(free_port $((55432 + RANDOM % 2000)))
    start_postgres_server "$dir" && break
    [ "$try" = 5 ] && { tail -n 20 "$dir/server.log" >&2; return 1; }
  done
  su postgres -s /bin/sh -c "'$bin/psql' -q -h '$dir' -p $SCAN_TEST_PG_PORT -d postgres \
      -c \"create role $SCAN_TEST_PG_USER login createdb createrole password '$SCAN_TEST_PG_PASSWORD'\" \
      -c \"create database $SCAN_TEST_PG_DB owner $SCAN_TEST_PG_USER\"" >/dev/null
}

# Starts the server of the cluster that start_postgres made in $1 (again,
# after a stop), on SCAN_TEST_PG_PORT; returns when it accepts connections.
start_postgres_server() {
  local dir=$1
  su postgres -s /bin/sh -c "'$SCAN_TEST_PG_BIN/pg_ctl' -D '$dir/data' -l '$dir/server.log' -w \
      -o \"-p $SCAN_TEST_PG_PORT -c listen_addresses=127.0.0.1 -k '$dir' -c max_connections=200 -c fsync=off\" start >/dev/null"
}

# Stops that server with a fast shutdown: sessions are cut off and their
# open transactions rolled back.
stop_postgres_server_fast() {  # $1: the folder given to start_postgres
  su postgres -s /bin/sh -c "'$SCAN_TEST_PG_BIN/pg_ctl' -D '$1/data' -m fast -w stop" >/dev/null
}

stop_postgres() {  # $1: the folder given to start_postgres
  [ -d "$1/data" ] || return 0
  su postgres -s /bin/sh -c "'$(pg_bin)/pg_ctl' -D '$1/data' -m immediate stop" >/dev/null 2>&1 || true
}

# Starts a throwaway MariaDB server in $1 (its own data folder, run as the
# mysql user) on a free loopback port, with a login user and a database.
# Exports SCAN_TEST_MY_{PORT,USER,PASSWORD,DB,DIR}.
start_mariadb() {
  local dir=$1 try
  mkdir -p "$dir"
  chown mysql:mysql "$dir"
  export SCAN_TEST_MY_DIR=$dir SCAN_TEST_MY_PORT
  export SCAN_TEST_MY_USER=scan SCAN_TEST_MY_PASSWORD="scan-test-pw" SCAN_TEST_MY_DB=scantest
  mariadb-install-db --no-defaults --user=mysql --datadir="$dir/data" \
    --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1 ||
    { cat "$dir/install.log" >&2; return 1; }
  for try in 1 2 3 4 5; do
    SCAN_TEST_MY_PORT=$(free_port $((53306 + RANDOM % 2000)))
    start_mariadb_server "$dir" && break
    [ "$try" = 5 ] && { tail -n 20 "$dir/server.log" >&2; return 1; }
  done
  mariadb --no-defaults --socket="$dir/sock" -uroot -e "
    create user '$SCAN_TEST_MY_USER'@'%' identified by '$SCAN_TEST_MY_PASSWORD';
    grant all on *.* to '$SCAN_TEST_MY_USER'@'%';
    create database $SCAN_TEST_MY_DB character set utf8mb4;"
}

# Starts the server of start_mariadb's folder $1 on SCAN_TEST_MY_PORT in the
# background; returns when it accepts connections (fails when it exits).
start_mariadb_server() {
  local dir=$1 i
  rm -f "$dir/sock" "$dir/mariadbd.pid"
  mariadbd --no-defaults --user=mysql --datadir="$dir/data" --socket="$dir/sock" \
    --pid-file="$dir/mariadbd.pid" --port="$SCAN_TEST_MY_PORT" --bind-address=127.0.0.1 \
    --log-error="$dir/server.log" --skip-name-resolve --skip-log-bin \
    --innodb-buffer-pool-size=32M --innodb-flush-log-at-trx-commit=0 \
    --character-set-server=utf8mb4 --max-connections=200 >/dev/null 2>&1 &
  local pid=$!
  for i in $(seq 1 300); do
    mariadb-admin --no-defaults --socket="$dir/sock" -uroot ping >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  kill "$pid" 2>/dev/null
  return 1
}

stop_mariadb() {  # $1: the folder given to start_mariadb
  local pid
  [ -f "$1/mariadbd.pid" ] || return 0
  pid=$(cat "$1/mariadbd.pid")
  kill "$pid" 2>/dev/null || return 0
  while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
}

# Writes $1/lighttpd.conf: lighttpd on 127.0.0.1:$2 serving the program $3
# for every path and method, with the environment the service reads
# (unixODBC configuration, database and service settings) passed to it.
# SCAN_MODE chooses how (see lighttpd_program_conf); lighttpd's own body
# limit (in KiB) follows SCAN_MAX_BODY, so that a larger body is refused
# before the program sees it.
write_lighttpd_conf() {
  local dir=$1 port=$2 cgi=$3 max_body=${SCAN_MAX_BODY:-67108864}
  [[ $max_body =~ ^[1-9][0-9]*$ ]] ||
    { echo "SCAN_MAX_BODY must be a whole number of bytes, at least 1" >&2; return 1; }
  mkdir -p "$dir/www"
  ln -sf "$cgi" "$dir/www/scan-cgi"
  (
    umask 077  # the file carries the database password
    lighttpd_program_conf "$dir" "$port" scan-cgi $(((max_body + 1023) / 1024)) 127.0.0.1 '
  "SCAN_DB_USER" => "'"${SCAN_DB_USER:-sysdba}"'",
  "SCAN_DB_PASSWORD" => "'"${SCAN_DB_PASSWORD:-}"'",
  "SCAN_MAX_BODY" => "'"$max_body"'",
  "SCAN_LOCK_WAIT" => "'"${SCAN_LOCK_WAIT:-}"'",
  "SCAN_LOG_REQUESTS" => "'"${SCAN_LOG_REQUESTS:-}"'",' >"$dir/lighttpd.conf"
  )
}

# Prints a lighttpd configuration: listen on $5:$2, serve folder $1/www
# where the program $3 lives and gets every path (the original path becomes
# PATH_INFO), take bodies of up to $4 KiB, and hand the program the unixODBC
# configuration plus the environment items $6 (lines of "NAME" => "value",
# each ending in a comma). $7 names further modules (', "mod_openssl"').
# SCAN_MODE chooses how the program runs: "fastcgi" (the default) keeps
# SCAN_WORKERS processes (default: twice the cores) that serve request after
# request; "cgi" starts one process per request.
lighttpd_program_conf() {
  local dir=$1 port=$2 program=$3 max_kib=$4 bind=$5 env_items=$6 modules=${7:-}
  local mode=${SCAN_MODE:-fastcgi} workers=${SCAN_WORKERS:-$(($(nproc) * 2))}
  case $mode in
    fastcgi | cgi) ;;
    *) echo "SCAN_MODE must be fastcgi or cgi, not '$mode'" >&2; return 1 ;;
  esac
  [[ $workers =~ ^[1-9][0-9]*$ ]] || { echo "SCAN_WORKERS must be a positive number" >&2; return 1; }
  env_items='
  "ODBCSYSINI" => "'"${ODBCSYSINI:-}"'",
  "ODBCINI" => "'"${ODBCINI:-}"'",
  "PGCLIENTENCODING" => "UTF8",'$env_items
  cat <<CONF
server.modules = ("mod_rewrite", "mod_setenv", "mod_cgi", "mod_fastcgi"$modules)
server.bind = "$bind"
server.port = $port
server.document-root = "$dir/www"
server.errorlog = "$dir/error.log"
server.max-request-size = $max_kib
server.follow-symlink = "enable"
server.upload-dirs = ("$dir")
url.rewrite-once = ("^(.*)\$" => "/$program\$1")
CONF
  if [ "$mode" = cgi ]; then
    cat <<CONF
cgi.assign = ("/$program" => "")
setenv.set-environment = ($env_items
)
CONF
  else
    # The workers read their settings from their own environment, which
    # holds only what is named here.
    cat <<CONF
fastcgi.server = ("/$program" => ((
  "socket" => "$dir/$program.sock",
  "bin-path" => "$dir/www/$program",
  "max-procs" => $workers,
  "min-procs" => $workers,
  "check-local" => "disable",
  "bin-copy-environment" => ("PATH", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"),
  "bin-environment" => ($env_items
  ),
)))
CONF
  fi
}

# Writes $1/lighttpd.conf: lighttpd on 127.0.0.1:$2 serving the data
# service's program $3 (as SCAN_MODE says, see lighttpd_program_conf) for
# every path (clients post to /ws/qorvel.exe),
# over HTTPS when a certificate $4 and its private key $5 (PEM files) are
# given, plain HTTP otherwise. The program gets the unixODBC configuration
# and its own settings (SCAN_DATASERVICE_ALIASES, SCAN_DATASERVICE_MAX_BODY)
# from the environment; lighttpd's own body limit lies a little above the
# service's, so that the service answers an oversized request itself.
# SCAN_BIND changes the address (default 127.0.0.1).
write_dataservice_lighttpd_conf() {
  local dir=$1 port=$2 cgi=$3 cert=${4:-} key=${5:-}
  local max_body=${SCAN_DATASERVICE_MAX_BODY:-1048576}
  mkdir -p "$dir/www"
  ln -sf "$cgi" "$dir/www/scan-dataservice"
  {
    lighttpd_program_conf "$dir" "$port" scan-dataservice $((max_body / 1024 + 64)) \
      "${SCAN_BIND:-127.0.0.1}" '
  "SCAN_DATASERVICE_ALIASES" => "'"${SCAN_DATASERVICE_ALIASES:-}"'",
  "SCAN_DATASERVICE_MAX_BODY" => "'"$max_body"'",' "$([ -n "$cert" ] && echo ', "mod_openssl"')"
    if [ -n "$cert" ]; then
      cat <<CONF
ssl.engine = "enable"
ssl.pemfile = "$cert"
ssl.privkey = "$key"
ssl.openssl.ssl-conf-cmd = ("MinProtocol" => "TLSv1.2")
CONF
    fi
  } >"$dir/lighttpd.conf"
}

# Writes $1/lighttpd.conf: lighttpd on $SCAN_VIEWER_BIND (default
# 127.0.0.1):$2 serving the viewer's program $3 for every path (as
# SCAN_MODE says, see lighttpd_program_conf), with the database login and
# the viewer's render limits in its environment. With SCAN_VIEWER_USERS
# naming an htpasswd file, every path asks for one of its logins (HTTP basic
# authentication, lighttpd's mod_auth); bound beyond loopback without such a
# file it refuses, since the pages show every document to whoever asks.
write_viewer_lighttpd_conf() {
  local dir=$1 port=$2 program=$3 bind=${SCAN_VIEWER_BIND:-127.0.0.1} users=${SCAN_VIEWER_USERS:-}
  if [ -n "$users" ]; then
    [ -r "$users" ] || { echo "SCAN_VIEWER_USERS: cannot read '$users'" >&2; return 1; }
    users=$(cd "$(dirname "$users")" && pwd)/$(basename "$users")
  elif [[ ! $bind =~ ^(127\.[0-9.]+|::1|localhost)$ ]]; then
    echo "refusing to serve the viewer on $bind without logins: set SCAN_VIEWER_USERS to an htpasswd file" >&2
    return 1
  fi
  mkdir -p "$dir/www"
  ln -sf "$program" "$dir/www/scan-viewer"
  (
    umask 077  # the file carries the database password
    {
      lighttpd_program_conf "$dir" "$port" scan-viewer 1 "$bind" '
  "SCAN_DB_USER" => "'"${SCAN_DB_USER:-sysdba}"'",
  "SCAN_DB_PASSWORD" => "'"${SCAN_DB_PASSWORD:-}"'",
  "SCAN_VIEWER_MAX_PIXELS" => "'"${SCAN_VIEWER_MAX_PIXELS:-}"'",
  "SCAN_VIEWER_RENDER_SECONDS" => "'"${SCAN_VIEWER_RENDER_SECONDS:-}"'",' \
        "$([ -n "$users" ] && echo ', "mod_auth", "mod_authn_file"')"
      if [ -n "$users" ]; then
        cat <<CONF
auth.backend = "htpasswd"
auth.backend.htpasswd.userfile = "$users"
auth.require = ("/" => ("method" => "basic", "realm" => "scan-viewer", "require" => "valid-user"))
CONF
      fi
    } >"$dir/lighttpd.conf"
  )
}

# Scratch set-up of the benchmarks: a temporary folder SCAN_TEST_TMP (named
# after $1), removed on exit together with the PostgreSQL cluster started
# in it, unixODBC configured there, and the PostgreSQL data source test_pg
# (SCAN_TEST_PG_DSN). A benchmark adds its own SQLite data sources.
bench_scratch_with_postgres() {
  export SCAN_TEST_TMP
  SCAN_TEST_TMP=$(mktemp -d "/tmp/scan-$1.XXXXXX")
  chmod 755 "$SCAN_TEST_TMP"
  trap 'stop_postgres "$SCAN_TEST_TMP/pg"; rm -rf "$SCAN_TEST_TMP"' EXIT
  write_odbcinst "$SCAN_TEST_TMP/odbc"
  start_postgres "$SCAN_TEST_TMP/pg"
  export SCAN_TEST_PG_DSN=test_pg
  add_pg_dsn test_pg "$SCAN_TEST_PG_PORT" "$SCAN_TEST_PG_DB"
}

# Creates the SQLite database $2 from schema file $1 unless it exists.
create_sqlite_db() {
  [ -e "$2" ] && return 0
  mkdir -p "$(dirname "$2")"
  sqlite3 "$2" <"$1"
}
