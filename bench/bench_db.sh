# Sourced by the benches that time database work against a Postgres
# container of their own (they set $vesk, $rows, $ctr and $project, the
# Compose project its labels name, first): starts it on a free loopback
# port, points vesk at it in a temporary home ($work) and fills a tracked
# database bench_src with $rows rows; psql runs in the container. Removed
# on exit.
work=$(mktemp -d)
cleanup() {
  docker rm -f -v "$ctr" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

docker run -d --name "$ctr" --label "com.docker.compose.project=$project" \
  --label com.docker.compose.service=db -e POSTGRES_USER=vesk -e POSTGRES_PASSWORD=bench \
  -e POSTGRES_DB=vesk -p 127.0.0.1::5432 vesk-test/postgres:15 >/dev/null
psql() { docker exec -i "$ctr" psql -U vesk -v ON_ERROR_STOP=1 -Atq "$@"; }
for _ in $(seq 240); do
  [ "$(psql -c 'select 1' 2>/dev/null)" = 1 ] && break
  sleep 0.25
done
port=$(docker port "$ctr" 5432/tcp | head -n 1 | sed 's/.*://')
export HOME="$work" VESK_HOME="$work/vesk" VESK_TEST_POSTGRES_PORT="$port" POSTGRES_PASSWORD=bench
mkdir -p "$VESK_HOME"
"$vesk" db create bench_src >/dev/null
psql -d bench_src -c "SET ROLE bench_src; CREATE TABLE t AS SELECT g AS id, md5(g::text) AS a, md5((g * 2)::text) AS b
  FROM generate_series(1, $rows) g; ALTER TABLE t ADD PRIMARY KEY (id);"
psql -c CHECKPOINT
