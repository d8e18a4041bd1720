#!/usr/bin/env bash
# A throw-away Postgres server for the tests, in a directory of the caller's.
#   test-postgres.sh start DIR   initialises DIR/data, starts the server on a
#                                free loopback port and prints that port
#   test-postgres.sh stop DIR    stops it
# The superuser is vesk, with password $POSTGRES_PASSWORD (default hobr) for
# TCP logins, the same defaults as the stack's db service. The server binds
# no fixed port, so it never clashes with a running stack on 5432.
# PG_BINDIR names the server programs' directory when they are not found.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi
dir=$(cd "$dir" && pwd)

bindir=${PG_BINDIR:-}
if [ -z "$bindir" ]; then
  if command -v pg_config >/dev/null 2>&1 && [ -x "$(pg_config --bindir)/initdb" ]; then
    bindir=$(pg_config --bindir)
  elif command -v initdb >/dev/null 2>&1; then
    bindir=$(dirname "$(command -v initdb)")
  elif command -v brew >/dev/null 2>&1 && [ -x "$(brew --prefix postgresql@15 2>/dev/null)/bin/initdb" ]; then
    # Homebrew's versioned formula is keg-only: its programs are not on PATH.
    bindir=$(brew --prefix postgresql@15)/bin
  else
    bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  fi
fi
if [ -z "$bindir" ] || [ ! -x "$bindir/initdb" ]; then
  echo "test-postgres: no Postgres server programs found (set PG_BINDIR)" >&2
  exit 1
fi

# The server refuses to run as root; root hands the directory to postgres.
as_owner=()
if [ "$(id -u)" -eq 0 ]; then
  if ! id postgres >/dev/null 2>&1; then
    echo "test-postgres: running as root and there is no postgres user" >&2
    exit 1
  fi
  chown postgres "$dir"
  as_owner=(setpriv --reuid=postgres --regid=postgres --init-groups --)
  command -v setpriv >/dev/null 2>&1 || as_owner=(su postgres -s /bin/sh -c '"$0" "$@"')
fi

case "$cmd" in
start)
  pwfile="$dir/pwfile"
  printf '%s\n' "${POSTGRES_PASSWORD:-hobr}" >"$pwfile"
  [ "$(id -u)" -eq 0 ] && chown postgres "$pwfile"
  ${as_owner[@]+"${as_owner[@]}"} "$bindir/initdb" -D "$dir/data" -U vesk --pwfile="$pwfile" \
    --auth-local=trust --auth-host=scram-sha-256 --no-locale -E UTF8 --no-sync >"$dir/initdb.log" 2>&1 || {
    cat "$dir/initdb.log" >&2
    exit 1
  }
  rm -f "$pwfile"
  for _ in $(seq 20); do
    port=$((20000 + RANDOM % 30000))
    if ${as_owner[@]+"${as_owner[@]}"} "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -s \
      -o "-p $port -k $dir -c listen_addresses=localhost -c fsync=off -c full_page_writes=off" \
      start >/dev/null 2>&1; then
      # Like the stack's db, the superuser's own database is vesk.
      ${as_owner[@]+"${as_owner[@]}"} "$bindir/psql" -h "$dir" -p "$port" -U vesk -d postgres -q -v ON_ERROR_STOP=1 \
        -c 'CREATE DATABASE vesk' >/dev/null
      echo "$port"
      exit 0
    fi
  done
  cat "$dir/server.log" >&2 || true
  exit 1
  ;;
stop)
  [ -d "$dir/data" ] || exit 0
  ${as_owner[@]+"${as_owner[@]}"} "$bindir/pg_ctl" -D "$dir/data" -m immediate -w -s stop >/dev/null 2>&1 || true
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
