# Shared set-up steps for scripts/test.sh and scripts/run.sh. Source it.

# Debian packages that building and running the service need: build
# tools, libraries, the ODBC drivers of the engines it can use, the web
# server.
SCAN_PACKAGES=(
  cmake g++ make pkg-config libpugixml-dev
  unixodbc unixodbc-dev odbcinst libsqliteodbc odbc-postgresql odbc-mariadb sqlite3
  libcurl4-openssl-dev curl openssl ca-certificates lighttpd libfcgi-dev
  libcli11-dev nlohmann-json3-dev lighttpd-mod-openssl libcrypt-dev libvips-dev libpq-dev
  libseccomp-dev libpoppler-cpp-dev libtesseract-dev tesseract-ocr-spa tesseract-ocr-eng
  libsystemd-dev
)

# What only the tests, the benchmarks and the fuzz targets need besides:
# the test libraries, the database servers they start, the helper servers'
# interpreter, clang for the fuzz build, dpkg-dev for the package tests,
# nginx and spawn-fcgi for the nginx example's test, systemd (systemd-analyze,
# systemd-socket-activate) for the units' tests, lintian for the package's,
# the headless browser
# and its driver for the viewer's browser tests, vipsthumbnail for the
# viewer's benchmark.
SCAN_TEST_PACKAGES=(
  googletest libgtest-dev libexpat1-dev postgresql mariadb-server
  python3 clang libclang-rt-14-dev dpkg-dev nginx spawn-fcgi systemd lintian
  chromium chromium-driver python3-selenium libvips-tools
  postgresql-15-auto-failover pg-auto-failover-cli fonts-dejavu-core tesseract-ocr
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
# busy timeout in ms (default 10000), its longest wait for a lock. The
# write-ahead log lets readers (a long scan-admin copy, say) and the one
# writer go on side by side instead of blocking each other.
add_sqlite_dsn() {
  cat >>"$ODBCINI" <<INI
[$1]
Driver=SQLite3
Database=$2
Timeout=${3:-10000}
JournalMode=WAL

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

# Appends a PostgreSQL data source that lists several servers on the
# loopback address: $1 name, $2 their ports (comma-separated, in order), $3
# database. The programs log in only to the one that takes writes.
add_pg_multi_dsn() {
  local hosts=127.0.0.1 n
  for ((n = 1; n < $(tr ',' '\n' <<<"$2" | wc -l); n++)); do hosts+=,127.0.0.1; done
  cat >>"$ODBCINI" <<INI
[$1]
Driver=PostgreSQL ANSI
Servername=$hosts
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
      -o \"-p $SCAN_TEST_PG_PORT -c listen_addresses=127.0.0.1 -k '$dir' -c max_connections=200 $(pg_speed_options)\" start >/dev/null"
}

# The servers' durability: tests run them without flushing to disk (fast,
# and a lost test database costs nothing); SCAN_DB_DURABLE=1 (what the
# benchmarks set) leaves PostgreSQL and MariaDB at their durable defaults,
# as users run them.
pg_speed_options() { [ "${SCAN_DB_DURABLE:-0}" = 1 ] || echo "-c fsync=off"; }
mariadb_speed_options() { [ "${SCAN_DB_DURABLE:-0}" = 1 ] || echo "--innodb-flush-log-at-trx-commit=0"; }

# Prints the durability settings the running servers use (PostgreSQL of
# start_postgres, MariaDB of start_mariadb when started, SQLite's journal
# mode and synchronous level on database file $1 when given, as the SQLite
# ODBC driver opens it).
print_db_settings() {
  local pg
  if [ -n "${SCAN_TEST_PG_PORT:-}" ]; then
    pg=$(su postgres -s /bin/sh -c "'$SCAN_TEST_PG_BIN/psql' -Atq -h '$(dirname "$SCAN_TEST_PG_DATA")' \
        -p $SCAN_TEST_PG_PORT -d postgres -c \"select string_agg(name || '=' || setting, ' ' order by name) \
        from pg_settings where name in ('fsync','synchronous_commit','full_page_writes','wal_sync_method')\"")
    echo "PostgreSQL settings: $pg"
  fi
  if [ -n "${SCAN_TEST_MY_DIR:-}" ] && [ -S "$SCAN_TEST_MY_DIR/sock" ]; then
    echo "MariaDB settings: $(mariadb --no-defaults --socket="$SCAN_TEST_MY_DIR/sock" -uroot -N -e \
      "select concat('innodb_flush_log_at_trx_commit=', @@innodb_flush_log_at_trx_commit,
        ' sync_binlog=', @@sync_binlog, ' log_bin=', @@log_bin, ' innodb_doublewrite=', @@innodb_doublewrite)")"
  fi
  if [ -n "${1:-}" ]; then
    # The SQLite ODBC driver's defaults: the rollback journal (delete) and
    # synchronous=NORMAL unless the data source says otherwise.
    echo "SQLite settings: journal_mode=$(sqlite3 "$1" 'pragma journal_mode') synchronous=NORMAL (the SQLite ODBC driver sets it when it opens a database)"
  fi
}

# Stops that server with a fast shutdown: sessions are cut off and their
# open transactions rolled back.
stop_postgres_server_fast() {  # $1: the folder given to start_postgres
  su postgres -s /bin/sh -c "'$SCAN_TEST_PG_BIN/pg_ctl' -D '$1/data' -m fast -w stop" >/dev/null
}

# Starts a read-only streaming standby of the cluster that start_postgres
# made (its server running) in $1: a base backup of it (pg_basebackup -R,
# not flushed to disk: a test's throwaway copy), started on a free loopback
# port, which it prints once the standby accepts connections. stop_postgres
# "$1" stops it.
start_postgres_standby() {
  local dir=$1 port try
  mkdir -p "$dir"
  chown postgres "$dir"
  su postgres -s /bin/sh -c "'$SCAN_TEST_PG_BIN/pg_basebackup' -h '$(dirname "$SCAN_TEST_PG_DATA")' \
      -p $SCAN_TEST_PG_PORT -D '$dir/data' -R -X stream -c fast --no-sync" >/dev/null || return 1
  for try in 1 2 3 4 5; do
    port=$(free_port $((57500 + RANDOM % 2000)))
    # The primary's own settings: a standby needs its max_connections.
    if (SCAN_TEST_PG_PORT=$port && start_postgres_server "$dir"); then
      echo "$port"
      return 0
    fi
  done
  tail -n 20 "$dir/server.log" >&2
  return 1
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
    --innodb-buffer-pool-size=32M $(mariadb_speed_options) \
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

# Prints the whole-number setting $1 (unit $4, e.g. "bytes") as the
# programs read it: $2 when it is unset or empty, else digits (an optional
# "-" first) of at least $3 within a 64-bit integer. Anything else fails
# with the programs' own message, so that a configuration is never written
# with a value the program would refuse.
setting_number() {
  local name=$1 fallback=$2 min=$3 unit=$4 text=${!1:-} digits
  [ -z "$text" ] && { echo "$fallback"; return 0; }
  if [[ $text =~ ^-?[0-9]+$ ]]; then
    digits=${text#-}
    digits=${digits#"${digits%%[!0]*}"}  # leading zeros off
    if [ ${#digits} -lt 19 ] || { [ ${#digits} -eq 19 ] && [[ ! $digits > 9223372036854775807 ]]; }; then
      local value=$((10#${digits:-0}))
      [[ $text == -* ]] && value=$((-value))
      if ((value >= min)); then
        echo "$value"
        return 0
      fi
    fi
  fi
  echo "$name must be a whole number of $unit of at least $min, not \"$text\"" >&2
  return 1
}

# Prints value $2 of setting $1 as a lighttpd string literal. A double quote
# is escaped; a backslash before the closing quote would escape it, and
# lighttpd has no way to write one there, so a value that ends in a
# backslash is refused with an error naming the setting.
lighttpd_string() {
  local name=$1 value=$2
  if [[ $value == *\\ ]]; then
    echo "$name ends in a backslash, which a lighttpd configuration cannot carry" >&2
    return 1
  fi
  printf '"%s"' "${value//\"/\\\"}"
}

# Prints one item of an environment list for lighttpd_program_conf: a line
# '  "NAME" => "value",' with the value escaped (see lighttpd_string).
lighttpd_env_item() {
  local value
  value=$(lighttpd_string "$1" "$2") || return 1
  printf '\n  "%s" => %s,' "$1" "$value"
}

# Replaces file $1 with text $2 (and a final line end) as one step: written
# under a temporary name beside it (mode 0600), then renamed over it, so
# that a failure never leaves a short or empty file in its place.
replace_file() {
  local file=$1 tmp
  tmp=$(mktemp "$file.XXXXXX") || return 1
  if ! printf '%s\n' "$2" >"$tmp" || ! mv -f "$tmp" "$file"; then
    rm -f "$tmp"
    echo "cannot write $file" >&2
    return 1
  fi
}

# The unprivileged user that lighttpd and the programs it starts run as
# when the scripts run as root: SCAN_SERVICE_USER, default www-data (every
# Debian system has it). It owns the data folders (give_to_service_user).
service_user() { echo "${SCAN_SERVICE_USER:-www-data}"; }

# Makes the folders and files $@ (recursively) the service user's, so that
# the programs may write there: SQLite writes its journal beside the
# database file. Does nothing unless run as root.
give_to_service_user() {
  [ "$(id -u)" = 0 ] || return 0
  local user
  user=$(service_user)
  id -u "$user" >/dev/null 2>&1 || { echo "no such user: $user (SCAN_SERVICE_USER)" >&2; return 1; }
  chown -R "$user:$(id -gn "$user")" "$@"
}

# Succeeds when the service user can read file $1 (as lighttpd does once it
# has switched to that user: with the user's groups). Not run as root,
# lighttpd stays the caller: then when the caller can.
readable_by_service_user() {
  [ "$(id -u)" = 0 ] || { [ -r "$1" ]; return; }
  local user
  user=$(service_user)
  id -u "$user" >/dev/null 2>&1 || { echo "no such user: $user (SCAN_SERVICE_USER)" >&2; return 1; }
  setpriv --reuid="$user" --regid="$(id -gn "$user")" --init-groups -- test -r "$1"
}

# Makes the folders and files $@ (recursively) the service user's alone
# (see give_to_service_user): no access for group or others, content left
# as it is. Whoever reads a store reads every document, whatever the
# viewer's logins; SQLite gives the journals it writes beside a database
# (-wal, -shm, -journal) the database file's mode.
keep_to_service_user() {
  give_to_service_user "$@" && chmod -R go= "$@"
}

# Creates the empty SQLite database $1 (an empty file is one) in a folder of
# its own, both the service user's alone: the programs that the servers
# start write there, and SQLite gives the journals that root makes there the
# database file's owner.
create_service_sqlite_file() {
  mkdir -p "$(dirname "$1")"
  (umask 077 && : >"$1") && keep_to_service_user "$(dirname "$1")"
}

# The run command's SQLite stores: creates $1/data (mode 0700) with the
# databases scan.db and aduana.db from schema/sqlite/ (existing ones are
# never touched, but a mode looser than 0600, or 0700 for the folder, is
# narrowed, and an older scan.db gets the indexer's tables,
# upgrade-text.sql), all the service user's alone, and registers them as "dbScan"
# and "aduana" in the unixODBC configuration $1/odbc (see write_odbcinst).
create_run_stores() {
  local data=$1/data
  mkdir -p -m 0700 "$data" &&
    # Created unreadable to others: a reader who opens the file before a
    # later chmod would keep reading it.
    (umask 077 &&
      create_sqlite_db "$SCAN_ROOT/schema/sqlite/scan.sql" "$data/scan.db" &&
      sqlite3 "$data/scan.db" <"$SCAN_ROOT/schema/sqlite/upgrade-text.sql" &&
      create_sqlite_db "$SCAN_ROOT/schema/sqlite/aduana.sql" "$data/aduana.db") &&
    keep_to_service_user "$data" || return 1
  write_odbcinst "$1/odbc"
  # Each lock wait short: an upload reruns until its deadline (SCAN_LOCK_WAIT).
  add_sqlite_dsn dbScan "$data/scan.db" 2000
  add_sqlite_dsn aduana "$data/aduana.db" 2000
}

# Moves the calling shell, and so what it starts later, into the cgroup
# scan-idle, whose CPU time counts as idle (cpu.idle 1, as CPUWeight=idle
# gives scan-indexer's unit), where it can make one (as root, with the cpu
# controller of cgroup v1 or v2); elsewhere it does nothing. The scheduler
# weighs sessions (autogroups) and cgroups against each other before a
# process's own policy: without this a SCHED_IDLE process of another session
# holds a CPU as an equal of the service's and PostgreSQL's, and a server
# process woken by its disk write waits up to a clock tick for it.
enter_idle_cpu_group() {
  [ "$(id -u)" = 0 ] || return 0
  local base group
  for base in /sys/fs/cgroup/cpu /sys/fs/cgroup; do
    group=$base/scan-idle
    [ -e "$base/cgroup.procs" ] && mkdir -p "$group" 2>/dev/null &&
      echo 1 2>/dev/null >"$group/cpu.idle" && echo "$BASHPID" 2>/dev/null >"$group/cgroup.procs" &&
      return 0
  done
  return 0
}

# Runs scan-indexer $1, following new uploads, in place of the calling
# shell: in an idle cgroup where one can be had (enter_idle_cpu_group), as
# the service user when started as root (never as root), with what it
# creates the service user's alone (umask 077), as the servers'.
exec_indexer() {
  local user
  enter_idle_cpu_group
  umask 077
  [ "$(id -u)" = 0 ] || exec "$1"
  user=$(service_user)
  id -u "$user" >/dev/null 2>&1 || { echo "no such user: $user (SCAN_SERVICE_USER)" >&2; return 1; }
  exec setpriv --reuid="$(id -u "$user")" --regid="$(id -g "$user")" --init-groups -- "$1"
}

# Runs lighttpd in the foreground with the configuration $1 (see
# lighttpd_program_conf), in place of the calling shell. What it and the
# programs it starts create (database journals, logs, request bodies,
# sockets) is the service user's alone (umask 077).
exec_lighttpd() {
  umask 077
  exec lighttpd -D -f "$1"
}

# Writes $1/lighttpd.conf: lighttpd on 127.0.0.1:$2 serving the program $3
# for every path and method, with the environment the service reads
# (unixODBC configuration, database and service settings) passed to it.
# SCAN_MODE chooses how (see lighttpd_program_conf); lighttpd's own body
# limit (in KiB) follows SCAN_MAX_BODY, so that a larger body is refused
# before the program sees it. A setting the program would refuse, or a
# value lighttpd cannot carry, fails with an error and leaves any earlier
# configuration as it was.
write_lighttpd_conf() {
  local dir=$1 port=$2 cgi=$3 max_body items conf
  max_body=$(setting_number SCAN_MAX_BODY 67108864 1 bytes) || return 1
  setting_number SCAN_LOCK_WAIT 30 1 seconds >/dev/null || return 1
  case ${SCAN_PG_DIRECT:-1} in
    0|1) ;;
    *) echo "SCAN_PG_DIRECT must be 0 or 1, not \"$SCAN_PG_DIRECT\"" >&2; return 1 ;;
  esac
  items=$(lighttpd_env_item SCAN_DB_USER "${SCAN_DB_USER:-sysdba}") &&
    items+=$(lighttpd_env_item SCAN_DB_PASSWORD "${SCAN_DB_PASSWORD:-}") &&
    items+=$(lighttpd_env_item SCAN_MAX_BODY "$max_body") &&
    items+=$(lighttpd_env_item SCAN_LOCK_WAIT "${SCAN_LOCK_WAIT:-}") &&
    items+=$(lighttpd_env_item SCAN_LOG_REQUESTS "${SCAN_LOG_REQUESTS:-}") &&
    items+=$(lighttpd_env_item SCAN_PG_DIRECT "${SCAN_PG_DIRECT:-}") || return 1
  mkdir -p "$dir/www"
  ln -sf "$cgi" "$dir/www/scan-cgi"
  conf=$(lighttpd_program_conf "$dir" "$port" scan-cgi $(((max_body - 1) / 1024 + 1)) 127.0.0.1 "$items") ||
    return 1
  replace_file "$dir/lighttpd.conf" "$conf"  # mode 0600: it carries the password
}

# Prints a lighttpd configuration: listen on $5:$2, serve folder $1/www
# where the program $3 lives and gets every path (the original path becomes
# PATH_INFO), take bodies of up to $4 KiB, and hand the program the unixODBC
# configuration plus the environment items $6 (made by lighttpd_env_item).
# $7 names further modules (', "mod_openssl"'). SCAN_MODE chooses how the
# program runs: "fastcgi" (the default) keeps SCAN_WORKERS processes
# (default: twice the cores) that serve request after request; "cgi" starts
# one process per request. Fails, printing nothing, on a value it cannot
# write.
lighttpd_program_conf() {
  local dir=$1 port=$2 program=$3 max_kib=$4 bind=$5 env_items=$6 modules=${7:-}
  local mode=${SCAN_MODE:-fastcgi} workers odbc_items q_dir q_bind
  case $mode in
    fastcgi | cgi) ;;
    *) echo "SCAN_MODE must be fastcgi or cgi, not '$mode'" >&2; return 1 ;;
  esac
  workers=$(SCAN_WORKERS=${SCAN_WORKERS:-$(($(nproc) * 2))} setting_number SCAN_WORKERS 1 1 processes) ||
    return 1
  [[ $port =~ ^[0-9]+$ ]] && ((10#$port >= 1 && 10#$port <= 65535)) ||
    { echo "the port must be a number from 1 to 65535, not '$port'" >&2; return 1; }
  ((max_kib > 2147483647)) && max_kib=2147483647  # lighttpd's largest
  q_dir=$(lighttpd_string "the folder" "$dir") &&
    q_bind=$(lighttpd_string SCAN_BIND "$bind") &&
    odbc_items=$(lighttpd_env_item ODBCSYSINI "${ODBCSYSINI:-}") &&
    odbc_items+=$(lighttpd_env_item ODBCINI "${ODBCINI:-}") || return 1
  dir=${q_dir:1:-1}  # escaped, for use inside the literals below
  # lighttpd binds its port as root, then runs as the service user, and so
  # do the programs it starts; their sockets and lighttpd's temporary
  # files go into state/, which that user alone may use, as it alone may
  # read the error log (opened after the switch).
  local user_conf=
  if [ "$(id -u)" = 0 ]; then
    local user q_user q_group
    user=$(service_user)
    q_user=$(lighttpd_string SCAN_SERVICE_USER "$user") &&
      q_group=$(lighttpd_string "the group" "$(id -gn "$user" 2>/dev/null)") || return 1
    id -u "$user" >/dev/null 2>&1 || { echo "no such user: $user (SCAN_SERVICE_USER)" >&2; return 1; }
    user_conf="server.username = $q_user
server.groupname = $q_group"
  fi
  mkdir -p "$1" && (umask 077 && mkdir -p "$1/state" && touch "$1/error.log") &&
    keep_to_service_user "$1/state" "$1/error.log" || return 1
  env_items=$odbc_items'
  "PGCLIENTENCODING" => "UTF8",'$env_items
  cat <<CONF
server.modules = ("mod_rewrite", "mod_setenv"$modules, "mod_cgi", "mod_fastcgi")
server.bind = $q_bind
server.port = $((10#$port))
server.document-root = "$dir/www"
server.errorlog = "$dir/error.log"
server.max-request-size = $max_kib
server.follow-symlink = "enable"
server.upload-dirs = ("$dir/state")
$user_conf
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
  "socket" => "$dir/state/$program.sock",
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

# Writes $1/lighttpd.conf: lighttpd on 127.0.0.1:$2 with the package's
# snippet (packaging/lighttpd/50-scan.conf) forwarding to sockets already
# listening, as the systemd units' do: its port $4 (8080, the upload
# service; 8081, the viewer) becomes $2 and its socket folder /run/scan
# becomes $5. $3, the program, is not started: the sockets' owner runs it.
write_lighttpd_snippet_conf() {
  local dir=$1 port=$2 snippet_port=$4 sockets=$5 user_conf=
  if [ "$(id -u)" = 0 ]; then
    user_conf="server.username = \"$(service_user)\"
server.groupname = \"$(id -gn "$(service_user)")\""
  fi
  mkdir -p "$dir/www" && (umask 077 && mkdir -p "$dir/state" && touch "$dir/error.log") &&
    keep_to_service_user "$dir/state" "$dir/error.log" || return 1
  sed -e "s|127.0.0.1:$snippet_port\"|127.0.0.1:$port\"|" -e "s|/run/scan/|$sockets/|" \
    "$(dirname "${BASH_SOURCE[0]}")/../packaging/lighttpd/50-scan.conf" >"$dir/50-scan.conf" || return 1
  # mod_fastcgi, which Debian's 10-fastcgi.conf loads for the snippet.
  cat >"$dir/lighttpd.conf" <<CONF
server.modules = ("mod_fastcgi")
server.bind = "127.0.0.1"
server.port = $port
server.document-root = "$dir/www"
server.errorlog = "$dir/error.log"
server.upload-dirs = ("$dir/state")
$user_conf
include "$dir/50-scan.conf"
CONF
}

# Writes $1/lighttpd.conf: lighttpd on 127.0.0.1:$2 serving the data
# service's program $3 (as SCAN_MODE says, see lighttpd_program_conf) for
# every path (clients post to /ws/qorvel.exe),
# over HTTPS when a certificate $4 and its private key $5 (PEM files) are
# given, plain HTTP otherwise. The program gets the unixODBC configuration
# and its own settings (SCAN_DATASERVICE_ALIASES, SCAN_DATASERVICE_MAX_BODY,
# SCAN_DATASERVICE_USERS, SCAN_DATASERVICE_MAX_CONNECTIONS,
# SCAN_DATASERVICE_IDLE_TIMEOUT) from the environment. lighttpd's own body
# limit lies far above the service's (16 times it, at least 64 MiB), so
# that the service answers an oversized request itself.
# SCAN_BIND changes the address (default 127.0.0.1). Fails as
# write_lighttpd_conf does, leaving any earlier configuration in place.
write_dataservice_lighttpd_conf() {
  local dir=$1 port=$2 cgi=$3 cert=${4:-} key=${5:-} max_body items conf tls=
  max_body=$(setting_number SCAN_DATASERVICE_MAX_BODY 1048576 1 bytes) || return 1
  items=$(lighttpd_env_item SCAN_DATASERVICE_ALIASES "${SCAN_DATASERVICE_ALIASES:-}") &&
    items+=$(lighttpd_env_item SCAN_DATASERVICE_MAX_BODY "$max_body") || return 1
  if [ -n "${SCAN_DATASERVICE_USERS:-}" ]; then
    items+=$(lighttpd_env_item SCAN_DATASERVICE_USERS "$SCAN_DATASERVICE_USERS") || return 1
  fi
  local name value
  for name in SCAN_DATASERVICE_MAX_CONNECTIONS SCAN_DATASERVICE_IDLE_TIMEOUT; do
    [ -n "${!name:-}" ] || continue
    value=$(setting_number "$name" 0 1 "$([ $name = SCAN_DATASERVICE_IDLE_TIMEOUT ] && echo seconds || echo connections)") &&
      items+=$(lighttpd_env_item "$name" "$value") || return 1
  done
  if [ -n "$cert" ]; then
    local q_cert q_key
    q_cert=$(lighttpd_string "the certificate's path" "$cert") &&
      q_key=$(lighttpd_string "the key's path" "$key") || return 1
    tls="
ssl.engine = \"enable\"
ssl.pemfile = $q_cert
ssl.privkey = $q_key
ssl.openssl.ssl-conf-cmd = (\"MinProtocol\" => \"TLSv1.2\")"
  fi
  mkdir -p "$dir/www"
  ln -sf "$cgi" "$dir/www/scan-dataservice"
  local max_kib=$((max_body / 1024 * 16))
  ((max_kib >= 65536)) || max_kib=65536
  conf=$(lighttpd_program_conf "$dir" "$port" scan-dataservice $max_kib \
    "${SCAN_BIND:-127.0.0.1}" "$items" "$([ -n "$cert" ] && echo ', "mod_openssl"')") || return 1
  replace_file "$dir/lighttpd.conf" "$conf$tls"
}

# Writes $1/lighttpd.conf: lighttpd on $SCAN_VIEWER_BIND (default
# 127.0.0.1):$2 serving the viewer's program $3 for every path (as
# SCAN_MODE says, see lighttpd_program_conf), with the database login and
# the viewer's render limits, the names it answers to (SCAN_VIEWER_NAMES)
# and the server it reads from (SCAN_READ_TARGET) in its environment. With SCAN_VIEWER_USERS
# naming an htpasswd file, every path asks for one of its logins (HTTP basic
# authentication, lighttpd's mod_auth); bound beyond loopback without such a
# file it refuses, since the pages show every document to whoever asks.
write_viewer_lighttpd_conf() {
  local dir=$1 port=$2 program=$3 bind=${SCAN_VIEWER_BIND:-127.0.0.1} users=${SCAN_VIEWER_USERS:-}
  local items conf auth= q_users
  if [ -n "$users" ]; then
    [ -r "$users" ] || { echo "SCAN_VIEWER_USERS: cannot read '$users'" >&2; return 1; }
    users=$(cd "$(dirname "$users")" && pwd)/$(basename "$users")
    readable_by_service_user "$users" || {
      echo "SCAN_VIEWER_USERS: the service user $(service_user) cannot read '$users'," \
        "and lighttpd reads it as that user; e.g. chgrp $(service_user) FILE && chmod 0640 FILE" \
        "(and let it reach the folders above)" >&2
      return 1
    }
    q_users=$(lighttpd_string SCAN_VIEWER_USERS "$users") || return 1
    auth='
auth.backend = "htpasswd"
auth.backend.htpasswd.userfile = '"$q_users"'
auth.require = ("/" => ("method" => "basic", "realm" => "scan-viewer", "require" => "valid-user"))'
  elif [[ ! $bind =~ ^(127\.[0-9.]+|::1|localhost)$ ]]; then
    echo "refusing to serve the viewer on $bind without logins: set SCAN_VIEWER_USERS to an htpasswd file" >&2
    return 1
  fi
  setting_number SCAN_VIEWER_MAX_PIXELS 1 1 pixels >/dev/null &&
    setting_number SCAN_VIEWER_MAX_IMAGE_BYTES 1 1 bytes >/dev/null &&
    setting_number SCAN_VIEWER_RENDER_SECONDS 1 1 seconds >/dev/null &&
    setting_number SCAN_VIEWER_RENDER_MEMORY_MIB 64 64 MiB >/dev/null || return 1
  case ${SCAN_READ_TARGET:-} in
    "" | read-write | prefer-standby | any) ;;
    *) echo "SCAN_READ_TARGET must be read-write, prefer-standby or any, not '$SCAN_READ_TARGET'" >&2
       return 1 ;;
  esac
  items=$(lighttpd_env_item SCAN_DB_USER "${SCAN_DB_USER:-sysdba}") &&
    items+=$(lighttpd_env_item SCAN_DB_PASSWORD "${SCAN_DB_PASSWORD:-}") || return 1
  local name
  for name in SCAN_VIEWER_MAX_PIXELS SCAN_VIEWER_MAX_IMAGE_BYTES SCAN_VIEWER_RENDER_SECONDS \
    SCAN_VIEWER_RENDER_MEMORY_MIB SCAN_VIEWER_NAMES SCAN_READ_TARGET; do
    items+=$(lighttpd_env_item "$name" "${!name:-}") || return 1
  done
  mkdir -p "$dir/www"
  ln -sf "$program" "$dir/www/scan-viewer"
  conf=$(lighttpd_program_conf "$dir" "$port" scan-viewer 1 "$bind" "$items" \
    "$([ -n "$users" ] && echo ', "mod_auth", "mod_authn_file"')") || return 1
  replace_file "$dir/lighttpd.conf" "$conf$auth"  # mode 0600: it carries the password
}

# Scratch set-up of the benchmarks: a temporary folder SCAN_TEST_TMP (named
# after $1), removed on exit together with the PostgreSQL cluster started
# in it at its durable defaults (SCAN_DB_DURABLE=1), unixODBC configured there, and the PostgreSQL data source test_pg
# (SCAN_TEST_PG_DSN). A benchmark adds its own SQLite data sources.
bench_scratch_with_postgres() {
  export SCAN_TEST_TMP SCAN_DB_DURABLE=1
  SCAN_TEST_TMP=$(mktemp -d "/tmp/scan-$1.XXXXXX")
  chmod 755 "$SCAN_TEST_TMP"
  trap 'stop_postgres "$SCAN_TEST_TMP/pg"; rm -rf "$SCAN_TEST_TMP"' EXIT
  write_odbcinst "$SCAN_TEST_TMP/odbc"
  start_postgres "$SCAN_TEST_TMP/pg"
  export SCAN_TEST_PG_DSN=test_pg
  add_pg_dsn test_pg "$SCAN_TEST_PG_PORT" "$SCAN_TEST_PG_DB"
}

# Draws page $1 of the benchmarks' scanned pages into $2: four lines of
# Spanish text (accents, numbers, a container code; its own code and amounts,
# so that no two pages are alike) in DejaVu Sans 11 pt at 300 dpi on a page of
# 1800 x 900 pixels, saved as a CCITT group 4 TIFF. Its scratch images lie
# beside $2 and go afterwards, so that pages may be drawn side by side.
draw_bench_page() {
  local text
  text="Declaración de importación número 2024-$(printf %04d "$1") del puerto de Valparaíso.
Contenedor MSCU$(printf %07d $((1234567 + $1))) con $((40 + $1 % 50)) cajas de café y azúcar.
El señor José Pérez pagó $((1000 + $1)),75 euros en la aduana de Cádiz.
Página revisada: código arancelario 0901.21, peso bruto $((3000 + $1)) kg."
  vips text "$2.ink.v" "$text" --font "DejaVu Sans 11" \
    --fontfile /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf --dpi 300 --width 1500 &&
    vips invert "$2.ink.v" "$2.paper.v" &&
    vips embed "$2.paper.v" "$2.page.v" 150 150 1800 900 --extend white &&
    vips tiffsave "$2.page.v" "$2" --compression ccittfax4 --bitdepth 1 --xres 11.811 --yres 11.811
  local drawn=$?
  rm -f "$2.ink.v" "$2.paper.v" "$2.page.v"
  return $drawn
}

# Draws pages 1..$1 of the benchmarks' scanned pages into folder $2 as
# 1.tif, 2.tif... (draw_bench_page), as many at once as there are cores.
draw_bench_pages() {
  mkdir -p "$2"
  local k
  for ((k = 1; k <= $1; k++)); do
    draw_bench_page "$k" "$2/$k.tif" &
    (($(jobs -rp | wc -l) < $(nproc))) || wait -n
  done
  wait
}

# Creates the SQLite database $2 from schema file $1 unless it exists.
create_sqlite_db() {
  [ -e "$2" ] && return 0
  mkdir -p "$(dirname "$2")"
  sqlite3 "$2" <"$1"
}

# A pg_auto_failover formation on one machine: a monitor and data nodes
# (PostgreSQL servers that pg_autoctl keeps, as the postgres user) on
# loopback ports, all in folder $1: $1/monitor and $1/node1, node2, ...,
# each with its data folder (data/), its port (port) and pg_autoctl's log
# (autoctl.log); pg_autoctl's own configuration, state and pid files under
# $1/xdg. No TLS and trust logins: loopback only (see the README for real
# hosts).

# Runs pg_autoctl with arguments $2... for the formation in $1, as the
# postgres user, in place of the calling shell (run it in a subshell).
exec_ha_autoctl() {
  local dir=$1
  shift
  exec setpriv --reuid=postgres --regid=postgres --init-groups \
    env -i PATH="$(pg_bin):/usr/bin:/bin" HOME="$dir" LANG=C.UTF-8 \
    XDG_CONFIG_HOME="$dir/xdg/config" XDG_DATA_HOME="$dir/xdg/data" XDG_RUNTIME_DIR="$dir/xdg/run" \
    pg_autoctl "$@"
}
ha_autoctl() { (exec_ha_autoctl "$@"); }

# Starts pg_autoctl's service for member $2 (monitor, node1, ...) of the
# formation in $1 in the background, in a process group of its own (its
# leader's pid in $1/$2/run.pid), so that ha_kill_node ends all of it.
ha_run_member() {
  local d=$1/$2
  # Job control gives a background job a process group of its own.
  (set -m; exec_ha_autoctl "$1" run --pgdata "$d/data" </dev/null >>"$d/autoctl.log" 2>&1 &
    echo $! >"$d/run.pid")
}

# Runs SQL $3 (psql -Atq) as the postgres user on member $2 of the
# formation in $1, over its loopback port, on database $4 (default postgres;
# pg_auto_failover on the monitor).
ha_psql() {
  local db=${4:-postgres}
  [ "$2" = monitor ] && db=${4:-pg_auto_failover}
  setpriv --reuid=postgres --regid=postgres --init-groups \
    "$(pg_bin)/psql" -Atq -X -h 127.0.0.1 -p "$(cat "$1/$2/port")" -d "$db" -c "$3"
}

# The nodes of the formation in $1 (node1 node2 ...) and their ports, in the
# same order, comma-separated.
ha_nodes() { (cd "$1" && ls -d node* | sort -V); }
ha_node_ports() {
  local n ports=
  for n in $(ha_nodes "$1"); do ports+=${ports:+,}$(cat "$1/$n/port"); done
  echo "$ports"
}

# The monitor's view of the formation in $1: one line per node, "name|port|
# reported state|goal state|health" (health 1 when the monitor's checks
# pass).
ha_states() {
  ha_psql "$1" monitor "select nodename, nodeport, reportedstate, goalstate, health
    from pgautofailover.node order by nodeid"
}

# The node (node1, ...) that is primary now, by the monitor's word: its
# reported and goal states both "primary". Fails when there is none.
ha_primary() {
  ha_states "$1" | awk -F'|' '$3 == "primary" && $4 == "primary" { print $1; found = 1 }
    END { exit !found }'
}

# Waits up to $3 seconds (default 300) until the formation in $1 has one
# primary and $2 (default: every other node) secondaries, each settled (its
# reported state its goal), and the primary names its synchronous standbys.
# Fails, printing the states, when that does not come.
ha_wait_state() {
  local dir=$1 want=${2:-$(($(ha_nodes "$1" | wc -l) - 1))} seconds=${3:-300} i primary
  for ((i = 0; i < seconds * 2; i++)); do
    if primary=$(ha_primary "$dir" 2>/dev/null) &&
      [ "$(ha_states "$dir" | awk -F'|' '$3 == "secondary" && $4 == "secondary"' | wc -l)" = "$want" ] &&
      [ -n "$(ha_psql "$dir" "$primary" 'show synchronous_standby_names' 2>/dev/null)" ]; then
      return 0
    fi
    sleep 0.5
  done
  echo "the formation in $dir did not settle with a primary and $want secondaries:" >&2
  ha_states "$dir" >&2
  return 1
}

# Creates and starts the formation in $1 unless it exists (then starts its
# members again): a monitor and $2 data nodes (default 3), each on a free
# loopback port, the first the primary. The formation's settings are the
# ones under which no acknowledged commit is lost (see the README): with
# three data nodes, number-sync-standbys 1, both standbys in the
# replication quorum with the same candidate priority, so that the primary
# keeps synchronous replication on whatever the monitor thinks of one
# standby; the monitor's health checks keep their defaults. Returns once
# the formation has settled (ha_wait_state).
start_ha_formation() {
  local dir=$1 nodes=${2:-3} member port monitor_url i
  mkdir -p "$dir/xdg/run"
  chown postgres "$dir" "$dir/xdg" "$dir/xdg/run"
  chmod 700 "$dir/xdg/run"  # pg_autoctl keeps its pid files there
  if [ -f "$dir/monitor/port" ]; then
    for member in monitor $(ha_nodes "$dir"); do ha_run_member "$dir" "$member"; done
    ha_wait_state "$dir"
    return
  fi
  for member in monitor $(seq -f node%g 1 "$nodes"); do
    mkdir -p "$dir/$member"
    chown postgres "$dir/$member"
    port=$(free_port $((56000 + RANDOM % 4000)))
    echo "$port" >"$dir/$member/port"
  done
  ha_autoctl "$dir" create monitor --pgdata "$dir/monitor/data" --pgport "$(cat "$dir/monitor/port")" \
    --hostname 127.0.0.1 --auth trust --no-ssl >"$dir/monitor/create.log" 2>&1 ||
    { cat "$dir/monitor/create.log" >&2; return 1; }
  # The monitor would listen on every address.
  ha_autoctl "$dir" config set --pgdata "$dir/monitor/data" postgresql.listen_addresses 127.0.0.1 \
    >/dev/null 2>&1 || return 1
  ha_run_member "$dir" monitor
  monitor_url="postgres://autoctl_node@127.0.0.1:$(cat "$dir/monitor/port")/pg_auto_failover?sslmode=disable"
  for ((i = 1; i <= nodes; i++)); do
    member=node$i
    # One after the other: a standby is made from the primary's backup.
    ha_autoctl "$dir" create postgres --pgdata "$dir/$member/data" --pgport "$(cat "$dir/$member/port")" \
      --hostname 127.0.0.1 --listen 127.0.0.1 --name "$member" --monitor "$monitor_url" \
      --auth trust --no-ssl --pgctl "$(pg_bin)/pg_ctl" \
      --replication-quorum true --candidate-priority 50 >"$dir/$member/create.log" 2>&1 ||
      { cat "$dir/$member/create.log" >&2; return 1; }
    ha_run_member "$dir" "$member"
    ((i == 1)) && { ha_wait_primary_alone "$dir" || return 1; }
    ((i > 1)) && { ha_wait_state "$dir" $((i - 1)) || return 1; }
  done
  ((nodes < 3)) || ha_autoctl "$dir" set formation number-sync-standbys 1 \
    --pgdata "$dir/node1/data" >/dev/null 2>&1 || return 1
  ha_wait_state "$dir"
}

# Waits until the first node of the formation in $1 is a primary alone
# ("single"), as it is before any standby joins.
ha_wait_primary_alone() {
  local i
  for ((i = 0; i < 600; i++)); do
    ha_states "$1" 2>/dev/null | grep -q '|single|single|' && return 0
    sleep 0.5
  done
  echo "the first node of $1 did not start" >&2
  ha_states "$1" >&2
  return 1
}

# Ends every member of the formation in $1 at once (SIGKILL to each
# pg_autoctl service and its servers); its data stays.
stop_ha_formation() {
  local member
  [ -d "$1" ] || return 0
  for member in $(ha_nodes "$1" 2>/dev/null) monitor; do ha_kill_node "$1" "$member" >/dev/null; done
}

# Kills node $2 of the formation in $1 as a crash would: SIGKILL to its
# postmaster and to its pg_autoctl service (which would otherwise start a
# killed postmaster again and keep the node primary). Prints the time of
# the kill (seconds since the epoch, with fractions).
ha_kill_node() {
  local d=$1/$2 pm group
  group=$(cat "$d/run.pid" 2>/dev/null) || group=
  pm=$(head -n1 "$d/data/postmaster.pid" 2>/dev/null) || pm=
  date +%s.%N
  # Either may be gone already (the group's kill took the postmaster).
  [ -z "$group" ] || kill -KILL -- "-$group" 2>/dev/null || true
  [ -z "$pm" ] || kill -KILL "$pm" 2>/dev/null || true
  # Backends end once they see their postmaster gone; wait for the port.
  local i
  for ((i = 0; i < 100; i++)); do
    (echo >/dev/tcp/127.0.0.1/"$(cat "$d/port")") 2>/dev/null || break
    sleep 0.1
  done
  return 0
}

# Brings node $2 of the formation in $1 back after ha_kill_node: its
# pg_autoctl service starts again and, a new primary having been promoted
# meanwhile, rejoins as a standby of it. Returns once the formation has
# settled again.
ha_rejoin_node() {
  ha_run_member "$1" "$2" && ha_wait_state "$1"
}

# A planned switchover of the formation in $1: the primary hands over to a
# standby; returns once the formation has settled.
ha_switchover() {
  ha_autoctl "$1" perform switchover --pgdata "$1/node1/data" --wait 120 >/dev/null 2>&1 &&
    ha_wait_state "$1"
}

# The monitor's events of the formation in $1 since the one numbered $2
# (default 0), one a line: "id|time (seconds since the epoch)|node|reported
# state|goal state|description".
ha_events() {
  ha_psql "$1" monitor "select eventid, extract(epoch from eventtime), nodename, reportedstate,
    goalstate, description from pgautofailover.event where eventid > ${2:-0} order by eventid"
}

# The service's databases on the primary of the formation in $1: a login
# $2 with password $3 that owns them, "scan" and "aduana" made from
# schema/postgresql/ (the reference codes included), and the unixODBC
# configuration in $1/odbc with data sources "dbScan" and "aduana" that
# list every node (see add_pg_multi_dsn).
create_ha_stores() {
  local dir=$1 user=$2 password=$3 primary db
  primary=$(ha_primary "$dir") || return 1
  if [ -z "$(ha_psql "$dir" "$primary" "select 1 from pg_roles where rolname = '$user'")" ]; then
    ha_psql "$dir" "$primary" "create role $user login password '$password'" >/dev/null &&
      ha_psql "$dir" "$primary" "create database scan owner $user" >/dev/null &&
      ha_psql "$dir" "$primary" "create database aduana owner $user" >/dev/null || return 1
  fi
  for db in scan aduana; do
    PGPASSWORD=$password "$(pg_bin)/psql" -q -X -v ON_ERROR_STOP=1 -h 127.0.0.1 \
      -p "$(cat "$dir/$primary/port")" -U "$user" -d "$db" \
      -f "$SCAN_ROOT/schema/postgresql/$db.sql" >/dev/null 2>&1 || return 1
  done
  write_odbcinst "$dir/odbc"
  add_pg_multi_dsn dbScan "$(ha_node_ports "$dir")" scan
  add_pg_multi_dsn aduana "$(ha_node_ports "$dir")" aduana
}
