# live_lib.sh - helpers of the live step's whole-program tests (cli_live.sh, ui_live.sh). Sourced
# after lib.sh or cli_lib.sh, with LIVE_FAIL naming that library's failing function.
#
#   live_helper LOG ARGS...   starts a process of ours under Wine, its output in LOG, and waits
#                             (bounded) for its "pid" line; its Wine loader's id in LIVE_PID,
#                             every one in LIVE_PIDS (live_stop_helpers ends them)
#   live_wait LOG REGEX       waits (bounded) for such a line of LOG
#   live_field LOG WORD       the value after WORD on its line of LOG
#   live_implant EXE DIR      a copy of EXE with bytes of its own (only this test's copy matches its
#                             SHA-256) as DIR/implant.exe
#   live_hosts_line LINE      one more line in the test prefix's hosts file; the file as it was in
#                             LIVE_HOSTS_ORIG (live_hosts_restore puts it back), as it is now in
#                             LIVE_HOSTS_FIXTURE
LIVE_PIDS=()
LIVE_HOSTS=$WINEPREFIX/drive_c/windows/system32/drivers/etc/hosts

live_helper() {
  local log=$1; shift
  wine "$@" >"$log" 2>/dev/null </dev/null &
  LIVE_PID=$!
  LIVE_PIDS+=("$LIVE_PID")
  live_wait "$log" '^pid '
}

live_wait() {
  for _ in $(seq 1 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  "$LIVE_FAIL" "no '$2' in $1: $(cat "$1" 2>/dev/null)"
}

live_field() { awk -v k="$2" '$1 == k { print $2; exit }' "$1" | tr -d '\r'; }

live_stop_helpers() {
  local p
  for p in "${LIVE_PIDS[@]}"; do kill "$p" 2>/dev/null; done
  return 0
}

live_implant() {
  mkdir -p "$2"
  cp "$1" "$2/implant.exe"
  head -c 32 /dev/urandom >>"$2/implant.exe"
}

live_hosts_line() {
  [ -f "$LIVE_HOSTS" ] || "$LIVE_FAIL" "the test prefix has no hosts file at $LIVE_HOSTS"
  LIVE_HOSTS_ORIG=$(mktemp)
  LIVE_HOSTS_FIXTURE=$(mktemp)
  cp "$LIVE_HOSTS" "$LIVE_HOSTS_ORIG"
  [ -z "$(tail -c 1 "$LIVE_HOSTS")" ] || printf '\r\n' >>"$LIVE_HOSTS"   # a last line without its end
  printf '%s\r\n' "$1" >>"$LIVE_HOSTS"
  cp "$LIVE_HOSTS" "$LIVE_HOSTS_FIXTURE"
}

live_hosts_restore() {
  [ -n "${LIVE_HOSTS_ORIG:-}" ] || return 0
  cp "$LIVE_HOSTS_ORIG" "$LIVE_HOSTS" && rm -f "$LIVE_HOSTS_ORIG" "$LIVE_HOSTS_FIXTURE"
}
