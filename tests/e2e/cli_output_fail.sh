#!/usr/bin/env bash
# Results that cannot be written are never lost without a word: standard output on a full device
# and a pipe whose reader has gone stop the sweep, say on standard error what failed, and end with
# exit code 4 and a summary that says so.
. "$(dirname "$0")/cli_lib.sh"
cli_init cli-output

mkdir -p "$TMP/cfg/ioc"
printf '[scan]\r\nlive=0\r\n[engine]\r\nfeeds=ioc\r\n' >"$TMP/cfg/config.ini"
python3 "$(dirname "$0")/detection_tree.py" "$TMP/tree" 300 "$TMP/cfg/ioc/hashes.txt"
ARGS=(--config "$(winpath "$TMP/cfg")\\config.ini" "$(winpath "$TMP/tree")")

check() {  # case exit-code stderr-file
  local err; err=$(tr -d '\r' <"$3")
  [ "$2" = 4 ] || fail "$1: exit code $2, expected 4; stderr: $err"
  grep -qE '^AptSweepCli: cannot write the results to standard output: .* \(error [0-9]+\); the sweep was stopped after [0-9]+ lines$' <<<"$err" ||
    fail "$1: no line saying what failed: $err"
  grep -qE '^AptSweepCli: [0-9]+ files counted, .*, output failed$' <<<"$err" || fail "$1: summary: $err"
}

# A full device: the first write fails.
set +e
timeout 120 wine "$APTSWEEP_OUT/AptSweepCli.exe" "${ARGS[@]}" >/dev/full 2>"$TMP/err" </dev/null
rc=$?
set -e
check "standard output on /dev/full" "$rc" "$TMP/err"
grep -q 'stopped after 0 lines' "$TMP/err" || fail "/dev/full: $(cat "$TMP/err")"

# A reader that takes one line and goes.
set +e
timeout 120 wine "$APTSWEEP_OUT/AptSweepCli.exe" "${ARGS[@]}" 2>"$TMP/err" </dev/null | head -n 1 >"$TMP/head"
rc=${PIPESTATUS[0]}
set -e
check "a pipe closed by its reader" "$rc" "$TMP/err"
[ "$(wc -l <"$TMP/head")" = 1 ] || fail "the reader got: $(cat "$TMP/head")"
echo "cli_output_fail: 1 passed, 0 failed"
