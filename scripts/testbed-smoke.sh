#!/usr/bin/env bash
# Brings the shared stack up for real in a throw-away home with the test
# override, checks that every service gets healthy and that Postgres accepts
# a password login from the host, then tears everything down again.
# Needs scripts/testbed.sh to have run first.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PROJECT=vesk
SERVICES=(lb db cache store mail sms)
WAIT_SECONDS=${WAIT_SECONDS:-60}

die() { echo "smoke: error: $*" >&2; exit 1; }
log() { echo "smoke: $*" >&2; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

docker info >/dev/null 2>&1 || die "no docker engine answers; run scripts/testbed.sh first"
command -v psql >/dev/null || die "psql is not installed on the host"

# Never take over a stack that someone else is running under the same name.
if [ -n "$(docker ps -aq --filter "label=com.docker.compose.project=$PROJECT")" ]; then
    die "a Compose project named '$PROJECT' already exists; remove it first (docker compose -p $PROJECT down)"
fi

HOME_DIR=$(mktemp -d "${TMPDIR:-/tmp}/vesk-smoke.XXXXXX")
export HOME=$HOME_DIR VESK_HOME=$HOME_DIR
export VESK_DATA_DIR=$HOME_DIR/data VESK_CERTS_DIR=$HOME_DIR/certs
# The stack's compose.yml falls back to the same default.
PG_PASSWORD=${POSTGRES_PASSWORD:-hobr}

cp "$REPO/compose.yml" "$HOME_DIR/"
cp -R "$REPO/traefik" "$HOME_DIR/"
cp "$REPO/tests/testbed/compose.local.yml" "$HOME_DIR/compose.local.yml"

compose() {
    docker compose -p "$PROJECT" -f "$HOME_DIR/compose.yml" -f "$HOME_DIR/compose.local.yml" "$@" </dev/null
}

cleanup() {
    local rc=$?
    if [ "$rc" -ne 0 ]; then
        compose ps -a >&2 || true
        compose logs --tail 20 db >&2 || true
    fi
    local t
    t=$(now)
    compose down -v --remove-orphans >/dev/null 2>&1 || log "warning: compose down failed"
    log "down in $(since "$t")s"
    rm -rf "$HOME_DIR"
    exit "$rc"
}
trap cleanup EXIT

# Prints "<service> <state>/<health>" for every container of the project.
service_states() {
    local ids
    ids=$(docker ps -aq --filter "label=com.docker.compose.project=$PROJECT")
    [ -n "$ids" ] || return 0
    # shellcheck disable=SC2086
    docker inspect -f '{{ index .Config.Labels "com.docker.compose.service" }} {{ .State.Status }}/{{ if .State.Health }}{{ .State.Health.Status }}{{ end }}' $ids
}

t_up=$(now)
compose up -d --quiet-pull 2>&1 | sed 's/^/  /' >&2
log "up -d returned in $(since "$t_up")s"

deadline=$(($(date +%s) + WAIT_SECONDS))
while :; do
    states=$(service_states)
    pending=()
    for svc in "${SERVICES[@]}"; do
        st=$(awk -v s="$svc" '$1 == s { print $2 }' <<<"$states")
        case $st in
        running/healthy) ;;
        running/) [ "$svc" = lb ] || pending+=("$svc=$st") ;;
        *) pending+=("$svc=${st:-missing}") ;;
        esac
    done
    [ "${#pending[@]}" -eq 0 ] && break
    [ "$(date +%s)" -lt "$deadline" ] || die "not healthy after ${WAIT_SECONDS}s: ${pending[*]}"
    sleep 0.5
done
log "all ${#SERVICES[@]} services up (lb running, the rest healthy) $(since "$t_up")s after up"

got=$(PGPASSWORD=$PG_PASSWORD PGCONNECT_TIMEOUT=5 psql "host=127.0.0.1 port=5432 user=vesk dbname=vesk" \
    -XtAc "SELECT current_user || '@' || current_database()")
[ "$got" = "vesk@vesk" ] || die "unexpected psql answer '$got'"
if PGPASSWORD="wrong-$PG_PASSWORD" psql "host=127.0.0.1 port=5432 user=vesk dbname=vesk" -XtAc "SELECT 1" >/dev/null 2>&1; then
    die "Postgres accepted a wrong password"
fi
log "password login to 127.0.0.1:5432 as vesk works, a wrong password is refused"

# Later features run these tools inside the db container.
restored=$(compose exec -T db sh -ec '
    psql -qX -U vesk -d vesk -c "CREATE TABLE smoke (n int); INSERT INTO smoke VALUES (1), (2)"
    createdb -U vesk smoke_copy
    pg_dump -U vesk -Fc vesk | pg_restore -U vesk -d smoke_copy
    psql -XtA -U vesk -d smoke_copy -c "SELECT sum(n) FROM smoke"')
[ "$restored" = 3 ] || die "pg_dump | pg_restore inside db gave '$restored'"
log "pg_dump | pg_restore inside the db container works"

log "ok"
