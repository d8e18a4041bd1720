#!/usr/bin/env bash
# Prepares this machine for the Docker-backed tests: a running engine, the
# Compose v2 plugin and the local stand-in images (no registry is reachable).
# Safe to run repeatedly; every step is skipped when already done.
# Runs as root on Debian 12.
set -euo pipefail

# Bump when an image recipe below changes, so stale images are rebuilt.
RECIPE_VERSION=1
RECIPE_LABEL=vesk.testbed.recipe
BUSYBOX_IMAGE=vesk-test/busybox:1
POSTGRES_IMAGE=vesk-test/postgres:15
PG_VERSION=15
MIN_COMPOSE=2.29
PLUGIN_DIR=/usr/local/lib/docker/cli-plugins
DOCKERD_LOG=${DOCKERD_LOG:-/var/log/vesk-testbed-dockerd.log}
ENGINE_WAIT_SECONDS=${ENGINE_WAIT_SECONDS:-60}

export DEBIAN_FRONTEND=noninteractive

die() { echo "testbed: error: $*" >&2; exit 1; }
log() { echo "testbed: $*" >&2; }

[ "$(id -u)" -eq 0 ] || die "must run as root"

WORK=$(mktemp -d /tmp/vesk-testbed.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

declare -a SUMMARY=()
step_start() { STEP_T0=$(date +%s.%N); }
step_done() {
    local secs
    secs=$(awk -v a="$STEP_T0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
    SUMMARY+=("$(printf '%-22s %-32s %6ss' "$1" "$2" "$secs")")
}

APT_UPDATED=0
apt_install() {
    if [ "$APT_UPDATED" -eq 0 ]; then
        apt-get update -qq || die "apt-get update failed"
        APT_UPDATED=1
    fi
    apt-get install -y -qq --no-install-recommends "$@" >/dev/null \
        || die "apt-get install $* failed"
}

# ---------------------------------------------------------------- engine

engine_up() { docker info >/dev/null 2>&1; }

dockerd_pid() {
    local pid
    pid=$(cat /var/run/docker.pid 2>/dev/null) || return 1
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

ensure_engine() {
    step_start
    local note="already running" pid
    if ! engine_up; then
        if pid=$(dockerd_pid); then
            # Another start is under way; wait for it instead of racing it.
            log "waiting for dockerd (pid $pid)"
            note="waited for pid $pid"
        else
            if ! command -v dockerd >/dev/null 2>&1; then
                log "installing docker.io"
                apt_install docker.io
            fi
            log "starting dockerd (log: $DOCKERD_LOG)"
            mkdir -p "$(dirname "$DOCKERD_LOG")"
            # setsid detaches it from this script's session so it outlives us.
            setsid dockerd >>"$DOCKERD_LOG" 2>&1 </dev/null &
            pid=$!
            note="started"
        fi
        local deadline=$((SECONDS + ENGINE_WAIT_SECONDS))
        until engine_up; do
            if ! kill -0 "$pid" 2>/dev/null; then
                tail -n 20 "$DOCKERD_LOG" >&2 || true
                die "dockerd exited during start-up; see $DOCKERD_LOG"
            fi
            if [ "$SECONDS" -ge "$deadline" ]; then
                tail -n 20 "$DOCKERD_LOG" >&2 || true
                die "docker engine did not answer within ${ENGINE_WAIT_SECONDS}s; see $DOCKERD_LOG"
            fi
            sleep 0.2
        done
    fi
    step_done engine "$note ($(docker version -f '{{.Server.Version}}'))"
}

# --------------------------------------------------------------- compose

compose_version() {
    docker compose version --short 2>/dev/null | sed 's/^v//'
}

# True when the version (e.g. "2.40.3-3") is at least MIN_COMPOSE.
version_ok() {
    local v=${1%%-*} have_major have_minor want_major want_minor
    IFS=. read -r have_major have_minor _ <<<"$v"
    IFS=. read -r want_major want_minor <<<"$MIN_COMPOSE"
    [[ "$have_major" =~ ^[0-9]+$ && "$have_minor" =~ ^[0-9]+$ ]] || return 1
    ((have_major > want_major || (have_major == want_major && have_minor >= want_minor)))
}

# Prints "URI KEYRING" of the machine's main Debian archive, read from its own
# apt sources (deb822 .sources files and one-line .list files).
debian_mirror() {
    local codename
    # shellcheck disable=SC1091
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [ -n "$codename" ] || die "cannot read VERSION_CODENAME from /etc/os-release"
    local files=()
    [ -f /etc/apt/sources.list ] && files+=(/etc/apt/sources.list)
    local f
    for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && files+=("$f")
    done
    [ "${#files[@]}" -gt 0 ] || die "no apt sources found"
    mirror_from_sources "$codename" "${files[@]}"
}

mirror_from_sources() {
    local codename=$1
    shift
    awk -v want="$codename" '
        function emit(uri, key) {
            if (key == "") key = "/usr/share/keyrings/debian-archive-keyring.gpg"
            print uri, key
            found = 1
            exit
        }
        function has_suite(list,    n, i, s) {
            n = split(list, s, /[ \t]+/)
            for (i = 1; i <= n; i++) if (s[i] == want) return 1
            return 0
        }
        function flush() {
            if (!off && types ~ /(^|[ \t])deb([ \t]|$)/ && has_suite(suites) && comps ~ /(^|[ \t])main([ \t]|$)/)
                emit(uri, signed)
            types = ""; suites = ""; comps = ""; signed = ""; uri = ""; off = 0
        }
        FNR == 1 { if (deb822) flush(); deb822 = (FILENAME ~ /\.sources$/) }
        deb822 {
            if ($0 ~ /^[ \t]*#/) next
            if ($0 ~ /^[ \t]*$/) { flush(); next }
            key = tolower($1); sub(/:$/, "", key)
            val = $0; sub(/^[^:]*:[ \t]*/, "", val)
            if (key == "types") types = val
            else if (key == "uris") { split(val, u, /[ \t]+/); uri = u[1] }
            else if (key == "suites") suites = val
            else if (key == "components") comps = val
            else if (key == "signed-by" && val ~ /^\//) signed = val
            else if (key == "enabled" && tolower(val) == "no") off = 1
            next
        }
        /^[ \t]*deb[ \t]/ {
            line = $0; sub(/#.*/, "", line)
            opts = ""
            if (match(line, /\[[^]]*\]/)) {
                opts = substr(line, RSTART + 1, RLENGTH - 2)
                line = substr(line, 1, RSTART - 1) substr(line, RSTART + RLENGTH)
            }
            n = split(line, w, /[ \t]+/)
            i = (w[1] == "") ? 2 : 1
            if (w[i + 2] != want) next
            comps = ""
            for (j = i + 3; j <= n; j++) comps = comps " " w[j]
            if (comps !~ /[ \t]main([ \t]|$)/) next
            key = ""
            if (match(opts, /signed-by=[^ \t]+/)) key = substr(opts, RSTART + 10, RLENGTH - 10)
            emit(w[i + 1], key)
        }
        END { if (!found && deb822) flush() }
    ' "$@"
}

ensure_compose() {
    step_start
    local have
    have=$(compose_version || true)
    if [ -n "$have" ] && version_ok "$have"; then
        step_done compose "present ($have)"
        return
    fi
    log "installing Compose v2 plugin from the sid suite (found: ${have:-none})"
    local mirror keyring
    read -r mirror keyring < <(debian_mirror) || true
    [ -n "${mirror:-}" ] || die "cannot find the Debian mirror in the apt sources"
    local apt="$WORK/apt"
    mkdir -p "$apt/parts" "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/pkg"
    echo "deb [signed-by=$keyring] $mirror sid main" >"$apt/sources.list"
    local opts=(
        -o "Dir::Etc::SourceList=$apt/sources.list"
        -o "Dir::Etc::SourceParts=$apt/parts"
        -o "Dir::State::Lists=$apt/lists"
        -o "Dir::Cache=$apt/cache"
        -o "Acquire::Languages=none"
        -o "APT::Sandbox::User=root"
    )
    apt-get "${opts[@]}" update -qq || die "apt-get update of the sid suite failed"
    (cd "$apt/pkg" && apt-get "${opts[@]}" download -qq docker-compose) \
        || die "downloading docker-compose from sid failed"
    local debs=("$apt"/pkg/docker-compose_*.deb) deb
    deb=${debs[0]}
    [ -f "$deb" ] || die "docker-compose .deb not found after download"
    dpkg-deb -x "$deb" "$apt/x"
    local bin="$apt/x/usr/libexec/docker/cli-plugins/docker-compose"
    [ -x "$bin" ] || die "$deb has no usr/libexec/docker/cli-plugins/docker-compose"
    # Searched by both the packaged and the static docker CLI.
    install -D -m 0755 "$bin" "$PLUGIN_DIR/docker-compose"
    have=$(compose_version || true)
    version_ok "${have:-0.0}" || die "docker compose still reports '${have:-nothing}' after installing to $PLUGIN_DIR"
    # The JSON progress events were checked against 2.40; later majors change them.
    [[ "$have" == 2.40.* ]] || log "warning: sid now ships Compose $have, not the 2.40 series"
    step_done compose "installed $have"
}

# ---------------------------------------------------------------- images

image_current() {
    local label
    label=$(docker image inspect -f "{{ index .Config.Labels \"$RECIPE_LABEL\" }}" "$1" 2>/dev/null) || return 1
    [ "$label" = "$RECIPE_VERSION" ]
}

# The static build runs in an image that has no libraries at all.
ensure_busybox_pkg() {
    if ! dpkg -s busybox-static >/dev/null 2>&1; then
        log "installing busybox-static"
        apt_install busybox-static
    fi
}

# Fills a merged-/usr root with the static busybox and one link per applet.
add_busybox() {
    local root=$1 bb=/bin/busybox applet
    ensure_busybox_pkg
    mkdir -p "$root/usr/bin" "$root/usr/sbin" "$root/usr/lib" "$root/usr/lib64" \
        "$root/etc" "$root/tmp" "$root/root"
    local d
    for d in bin sbin lib lib64; do
        [ -e "$root/$d" ] || ln -s "usr/$d" "$root/$d"
    done
    chmod 1777 "$root/tmp"
    install -m 0755 "$bb" "$root/usr/bin/busybox"
    for applet in $("$bb" --list-full); do
        # A link named busybox would replace the binary itself.
        [ "${applet##*/}" = busybox ] && continue
        [ -e "$root/$applet" ] || [ -L "$root/$applet" ] && continue
        ln -s /usr/bin/busybox "$root/$applet"
    done
}

import_image() {
    local root=$1 tag=$2
    shift 2
    local changes=() c
    for c in "$@" "LABEL $RECIPE_LABEL=$RECIPE_VERSION"; do
        changes+=(-c "$c")
    done
    local old
    old=$(docker image inspect -f '{{.Id}}' "$tag" 2>/dev/null || true)
    tar --numeric-owner -C "$root" -cf - . | docker import "${changes[@]}" - "$tag" >/dev/null \
        || die "docker import of $tag failed"
    # Drop the stale build unless a container still uses it.
    if [ -n "$old" ] && [ "$old" != "$(docker image inspect -f '{{.Id}}' "$tag")" ]; then
        docker rmi "$old" >/dev/null 2>&1 || true
    fi
}

ensure_busybox_image() {
    step_start
    if image_current "$BUSYBOX_IMAGE"; then
        step_done "$BUSYBOX_IMAGE" present
        return
    fi
    local root="$WORK/busybox-root"
    add_busybox "$root"
    echo 'root:x:0:0:root:/root:/bin/sh' >"$root/etc/passwd"
    import_image "$root" "$BUSYBOX_IMAGE" 'CMD ["sh"]'
    step_done "$BUSYBOX_IMAGE" built
}

# Copies a host file into the root at the same path, following symlinks.
copy_host_file() {
    local root=$1 path=$2
    [ -e "$root$path" ] && return
    mkdir -p "$root$(dirname "$path")"
    cp -L "$path" "$root$path"
}

write_pg_entrypoint() {
    cat >"$1" <<'EOF'
#!/bin/sh
# Initialises an empty data directory from POSTGRES_USER, POSTGRES_PASSWORD
# and POSTGRES_DB, then runs the server as the postgres user.
set -eu
: "${PGDATA:=/var/lib/postgresql/data}"
export PGDATA
user=${POSTGRES_USER:-postgres}
db=${POSTGRES_DB:-$user}

# busybox su execs the shell, so the command keeps this process (PID 1).
# "--" keeps su from taking the command's own options.
as_postgres() { su -s /bin/sh -c 'exec "$@"' -- postgres postgres "$@"; }

mkdir -p "$PGDATA" /var/run/postgresql
# The data volume is a bind mount created by the engine as root.
chown postgres:postgres /var/lib/postgresql "$PGDATA" /var/run/postgresql
chmod 0700 "$PGDATA"

if [ ! -s "$PGDATA/PG_VERSION" ]; then
    pwfile=$(mktemp)
    printf '%s\n' "${POSTGRES_PASSWORD:-}" >"$pwfile"
    chown postgres "$pwfile"
    as_postgres initdb -D "$PGDATA" -U "$user" --pwfile="$pwfile" \
        --auth-local=trust --auth-host=scram-sha-256 --no-locale -E UTF8 --no-sync >/dev/null
    rm -f "$pwfile"
    echo "host all all all scram-sha-256" >>"$PGDATA/pg_hba.conf"
    # initdb never creates the user's database, even when it is named after
    # the user. The set-up server uses a private socket so that health checks
    # do not report it as the real one. Test data needs no fsync.
    initsock=$(mktemp -d)
    chown postgres "$initsock"
    as_postgres pg_ctl -D "$PGDATA" -w -s \
        -o "-c listen_addresses='' -c unix_socket_directories=$initsock -c fsync=off" start
    printf '%s\n' "SELECT format('CREATE DATABASE %I', :'db') WHERE NOT EXISTS (SELECT FROM pg_database WHERE datname = :'db') \gexec" \
        | as_postgres psql -q -v ON_ERROR_STOP=1 -v db="$db" -h "$initsock" -U "$user" -d postgres
    as_postgres pg_ctl -D "$PGDATA" -m fast -w -s stop
    rm -rf "$initsock"
fi

exec su -s /bin/sh -c 'exec "$@"' -- postgres postgres postgres -D "$PGDATA" -c listen_addresses='*' -p 5432 "$@"
EOF
    chmod 0755 "$1"
}

ensure_postgres_image() {
    step_start
    if image_current "$POSTGRES_IMAGE"; then
        step_done "$POSTGRES_IMAGE" present
        return
    fi
    local pglib=/usr/lib/postgresql/$PG_VERSION pgshare=/usr/share/postgresql/$PG_VERSION
    if [ ! -x "$pglib/bin/postgres" ] || [ ! -x "$pglib/bin/psql" ]; then
        log "installing postgresql-$PG_VERSION"
        apt_install "postgresql-$PG_VERSION" "postgresql-client-$PG_VERSION"
    fi
    local root="$WORK/postgres-root"
    add_busybox "$root"
    mkdir -p "$root/usr/lib/postgresql" "$root/usr/share/postgresql" "$root/usr/share" \
        "$root/var/lib/postgresql" "$root/var/run/postgresql" "$root/usr/local/bin"
    cp -a "$pglib" "$root/usr/lib/postgresql/"
    cp -a "$pgshare" "$root/usr/share/postgresql/"
    cp -a /usr/share/zoneinfo "$root/usr/share/"
    # JIT pulls in all of LLVM (~100 MB); without the module the server
    # simply runs with JIT unavailable.
    rm -rf "$root$pglib"/lib/llvmjit* "$root$pglib/lib/bitcode"

    # Asking the dynamic loader directly lists the same libraries as ldd,
    # about ten times faster than running ldd once per file.
    local loader elf lib
    loader=$(ldd "$pglib/bin/postgres" | awk '$1 ~ /^\// { print $1; exit }')
    [ -x "$loader" ] || die "cannot find the dynamic loader of $pglib/bin/postgres"
    local -A libs=([$loader]=1)
    while IFS= read -r elf; do
        while read -r lib; do
            [ "$lib" = missing ] && die "a library needed by $elf is missing on this machine"
            libs[$lib]=1
        done < <("$loader" --list "$elf" 2>/dev/null \
            | awk '$3 == "not" { print "missing" } $2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }')
    done < <(find "$root$pglib" -type f \( -perm -u+x -o -name '*.so' \) | sed "s|^$root||")
    for lib in "${!libs[@]}"; do
        copy_host_file "$root" "$lib"
    done

    cat >"$root/etc/passwd" <<'EOF'
root:x:0:0:root:/root:/bin/sh
postgres:x:999:999:PostgreSQL:/var/lib/postgresql:/bin/sh
EOF
    printf 'root:x:0:\npostgres:x:999:\n' >"$root/etc/group"
    chown 999:999 "$root/var/lib/postgresql" "$root/var/run/postgresql"
    write_pg_entrypoint "$root/usr/local/bin/postgres-entrypoint"
    import_image "$root" "$POSTGRES_IMAGE" \
        "ENV PATH=$pglib/bin:/usr/local/bin:/usr/bin:/usr/sbin" \
        "ENV PGDATA=/var/lib/postgresql/data" \
        'ENTRYPOINT ["/usr/local/bin/postgres-entrypoint"]' \
        'EXPOSE 5432'
    step_done "$POSTGRES_IMAGE" built
}

# ------------------------------------------------------------------ main

T0=$(date +%s)
ensure_engine
ensure_compose
ensure_busybox_image
ensure_postgres_image

echo "testbed ready in $(($(date +%s) - T0))s:"
printf '  %s\n' "${SUMMARY[@]}"
