# Sourced by the benches that run a shared stack of their own in a temporary
# home (they set $here and $vesk first): refuses to run beside an existing
# stack, installs the stack's files with the test bed's local override and
# brings it up; on exit takes it down, after the bench's own_stack_cleanup
# when it defines one.
if docker ps -aq --filter label=com.docker.compose.project=vesk | grep -q . || docker network inspect vesk >/dev/null 2>&1; then
  echo "a 'vesk' stack already exists; not touching it" >&2
  exit 1
fi
root=$(mktemp -d)
export HOME="$root" VESK_HOME="$root/vesk" VESK_CERTS_DIR="$root/vesk/certs" VESK_DATA_DIR="$root/vesk/data"
stack=(docker compose -p vesk -f "$VESK_HOME/compose.yml" -f "$VESK_HOME/compose.local.yml")
cleanup() {
  if declare -F own_stack_cleanup >/dev/null; then own_stack_cleanup; fi
  "${stack[@]}" down --volumes --timeout 1 >/dev/null 2>&1 || true
  rm -rf "$root"
}
trap cleanup EXIT

"$vesk" install >/dev/null
cp "$here/../tests/testbed/compose.local.yml" "$VESK_HOME/compose.local.yml"
"$vesk" up 2>/dev/null
