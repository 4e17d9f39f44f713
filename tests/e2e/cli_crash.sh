#!/usr/bin/env bash
# A fault never passes for a result: AptSweepCli.exe beside a stand-in engine that overflows its
# stack or writes through null, on the main thread (while loading its feeds) and on the sweeping
# worker. Each run ends at once with exit code 3 and one "internal error" line, and no summary.
: "${APTSWEEP_TEST_BIN:?}"
. "$(dirname "$0")/cli_lib.sh"
cli_init cli-crash

# The console front-end loads the engine from its own folder.
mkdir -p "$TMP/app" "$TMP/tree"
cp "$APTSWEEP_OUT/AptSweepCli.exe" "$TMP/app/"
cp "$APTSWEEP_TEST_BIN/fake_engine/ZQNIOC.so" "$TMP/app/"
CLI_EXE=$TMP/app/AptSweepCli.exe
for i in 1 2 3; do echo "file $i" >"$TMP/tree/f$i.txt"; done

for crash in init-overflow scan-overflow scan-fault; do
  printf '[fake]\r\ncrash=%s\r\n' "$crash" >"$TMP/app/config.ini"
  cli "$(winpath "$TMP/tree")"
  err=$(grep -v '^[0-9a-f]*:err:' <<<"$ERR" || true)
  [ "$RC" = 3 ] || fail "$crash: exit code $RC, expected 3; stderr: $err"
  grep -qE '^AptSweepCli: internal error: exception 0xC00000(FD|05) at 0x[0-9A-F]{8}$' <<<"$err" ||
    fail "$crash: no internal-error line: $err"
  [ "$(grep -c 'AptSweepCli:' <<<"$err")" = 1 ] || fail "$crash: more than the one line (a summary?): $err"
  [ -z "$OUT" ] || fail "$crash: results written: $OUT"
done
echo "cli_crash: 1 passed, 0 failed"
