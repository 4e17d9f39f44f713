#!/usr/bin/env bash
# Ctrl+C during a sweep of AptSweepCli.exe: the sweep stops as the stop control does, the summary
# says so, and the exit code tells what was found so far. The records go to a jsonl file, written as
# out.jsonl.partial beside it until the end: the first detection must be in that file while the
# sweep still runs (a collector tailing it sees it at once); at the end it becomes out.jsonl, whose
# closing summary record must say interrupted. The records form an exact prefix of the walk.
set -euo pipefail
: "${APTSWEEP_OUT:?}" "${WINEPREFIX:?}"
export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
TMP=$(mktemp -d "${E2E_TMPDIR:-${TMPDIR:-/tmp}}/cli-interrupt.XXXXXX" 2>/dev/null || mktemp -d)
PID=
cleanup() { [ -n "$PID" ] && kill -9 "$PID" 2>/dev/null; rm -rf "$TMP"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
winpath() { local p; p=$(cd "$1" && pwd); echo "Z:${p//\//\\}"; }

# 40 folders of 500 small files: several seconds of sweeping. The first file the walk meets is an
# indicator: the walk follows the system's listing, which is the file system's own order (a hash
# order on ext4, which differs between file systems), so that file is looked up, not assumed.
T=$TMP/tree
for d in $(seq -w 1 40); do
  mkdir -p "$T/d$d"
  for f in $(seq -w 1 500); do echo "file $d $f" >"$T/d$d/f$f"; done
done
FIRST=$(python3 -c 'import os, sys
d = os.listdir(sys.argv[1])[0]
print(d + "/" + os.listdir(os.path.join(sys.argv[1], d))[0])' "$T")
mkdir -p "$TMP/cfg/ioc"
echo "$(md5sum <"$T/$FIRST" | cut -d' ' -f1);APT.Test.First" >"$TMP/cfg/ioc/hashes.txt"
printf '[scan]\r\nlive=0\r\n[engine]\r\nfeeds=ioc\r\n' >"$TMP/cfg/config.ini"

wine "$APTSWEEP_OUT/AptSweepCli.exe" --config "$(winpath "$TMP/cfg")\\config.ini" --format jsonl \
  --output "$(winpath "$TMP")\\out.jsonl" "$(winpath "$T")" >"$TMP/out" 2>"$TMP/err" </dev/null &
PID=$!
START=$(date +%s)
partial() { ls "$TMP"/out.jsonl.partial 2>/dev/null | head -n 1; }
# What the run has shown so far, for a failure message.
seen() {
  local f; f=$(partial); f=${f:-$TMP/out.jsonl}
  echo "after $(( $(date +%s) - START )) s: $(wc -l <"$f" 2>/dev/null || echo 0) record(s) in $(basename "$f")$(
    [ -s "$f" ] && printf ', the first: %s' "$(head -c 300 "$f" | head -n 1)"); stderr: $(
    [ -s "$TMP/err" ] && tail -c 600 "$TMP/err" | tr '\n' ' ' || echo '(empty)')"
}
# Ctrl+C to the running sweep, then its exit code (RC) and standard error (ERR), within 30 s.
interrupt() {
  kill -INT "$PID" 2>/dev/null || fail "$1: the sweep ended before it could be interrupted; $(seen)"
  RC=
  for _ in $(seq 1 300); do
    if ! kill -0 "$PID" 2>/dev/null; then
      set +e; wait "$PID"; RC=$?; set -e
      break
    fi
    sleep 0.1
  done
  [ -n "$RC" ] || fail "$1: still running 30 s after Ctrl+C; $(seen)"
  PID=
  ERR=$(cat "$TMP/err")
}
# Interrupt once the first detection is out, while most files are still ahead. A first run on a
# new Wine prefix spends many seconds starting up: wait for the detection itself, not a time.
WAIT=90
while ! grep -q 'APT.Test.First' "$(partial)" 2>/dev/null; do
  if ! kill -0 "$PID" 2>/dev/null; then
    set +e; wait "$PID"; RC=$?; set -e; PID=
    fail "the sweep ended (exit code $RC) before its first detection could be interrupted; $(seen)"
  fi
  [ $(( $(date +%s) - START )) -lt "$WAIT" ] || fail "no detection within $WAIT s of the start, so no Ctrl+C was sent; $(seen)"
  sleep 0.05
done
interrupt "after a detection"
[ "$RC" = 1 ] || fail "exit code $RC after a detection and Ctrl+C; stderr: $ERR"
grep -q 'APT.Test.First' "$TMP/out.jsonl" || fail "the detection before Ctrl+C is missing"
[ -z "$(partial)" ] || fail "the partial file is still there: $(partial)"
python3 "$(dirname "$0")/check_records.py" --format jsonl --file "$TMP/out.jsonl" --rc "$RC" \
  --win-root "$(winpath "$T")" --unix-root "$T" --expect "D|${FIRST/\//\\}|APT.Test.First|1|md5" ||
  fail "records after Ctrl+C"
tail -n 1 "$TMP/out.jsonl" | python3 -c 'import json, sys; sys.exit(0 if json.load(sys.stdin)["summary"]["interrupted"] is True else 1)' ||
  fail "the summary record does not say interrupted: $(tail -n 1 "$TMP/out.jsonl")"
grep -q ', interrupted$' <<<"$ERR" || fail "summary does not say interrupted: $ERR"
scanned=$(sed -n 's/.* \([0-9]*\) scanned,.*/\1/p' <<<"$ERR")
[ -n "$scanned" ] && [ "$scanned" -lt 20000 ] || fail "nothing was left unswept: $ERR"

# Unfinished is not clean: Ctrl+C with nothing found so far gives exit code 5, not 0, also when it
# comes while the engine loads its feeds. A feed of two million hashes that match nothing takes
# seconds to load and the tree seconds to sweep; Ctrl+C comes soon after the start, in either.
python3 -c 'import random, sys
r = random.Random(7)
with open(sys.argv[1], "w") as f:
    for _ in range(2000000):
        f.write("%032x;APT.Test.None\n" % r.getrandbits(128))' "$TMP/cfg/ioc/hashes.txt"
rm -f "$TMP/out.jsonl"
wine "$APTSWEEP_OUT/AptSweepCli.exe" --config "$(winpath "$TMP/cfg")\\config.ini" --format jsonl \
  --output "$(winpath "$TMP")\\out.jsonl" "$(winpath "$T")" >"$TMP/out" 2>"$TMP/err" </dev/null &
PID=$!
START=$(date +%s)
while [ -z "$(partial)" ]; do
  kill -0 "$PID" 2>/dev/null || fail "the sweep ended before its results file was opened; $(seen)"
  [ $(( $(date +%s) - START )) -lt "$WAIT" ] || fail "no results file within $WAIT s; $(seen)"
  sleep 0.05
done
sleep 0.3
interrupt "with nothing found"
[ "$RC" = 5 ] || fail "exit code $RC after Ctrl+C with nothing found, expected 5; stderr: $ERR"
tail -n 1 "$TMP/out.jsonl" | python3 -c 'import json, sys
s = json.load(sys.stdin)["summary"]
sys.exit(0 if s["interrupted"] is True and s["exit_code"] == 5 and s["detections"] == 0 else 1)' ||
  fail "the summary record of an interrupted clean sweep: $(tail -n 1 "$TMP/out.jsonl")"
grep -q ', interrupted$' <<<"$ERR" || fail "nothing found: the summary does not say interrupted: $ERR"
echo "cli_interrupt: 1 passed, 0 failed"
