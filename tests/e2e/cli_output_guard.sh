#!/usr/bin/env bash
# --output may not name what the sweep needs: the feed, the settings file, the engine, a device's
# name. Each is refused before anything is written (exit code 2, the reason on standard error) and
# left byte for byte as it was. An earlier results file is replaced only as a whole: a run that
# cannot finish (the engine crashes) leaves it as it was; a run that does replaces it.
. "$(dirname "$0")/cli_lib.sh"
cli_init cli-guard

# A copy of the program's folder, so that a guard that failed could only harm the copy.
P=$TMP/prog
cp -r "$APTSWEEP_OUT" "$P"
CLI_EXE=$P/AptSweepCli.exe
mkdir -p "$P/ioc" "$TMP/tree"
printf 'sample %s\n' "$RANDOM" >"$TMP/tree/a.exe"
echo "$(md5sum <"$TMP/tree/a.exe" | cut -d' ' -f1);APT.Test.Guard" >"$P/ioc/hashes.txt"
printf '[scan]\r\nlive=0\r\n[engine]\r\nfeeds=ioc\r\n' >"$P/config.ini"
printf 'not the results\n' >"$P/aux.jsonl"
PW=$(winpath "$P")
W=$(winpath "$TMP/tree")

for target in 'ioc\hashes.txt' 'config.ini' 'ZQNIOC.so' 'aux.jsonl'; do
  local_path=$P/${target//\\//}
  before=$(sha256sum <"$local_path")
  cli --format jsonl --output "$PW\\$target" "$W"
  [ "$RC" = 2 ] || fail "--output $target: exit code $RC, expected 2; stderr: $ERR"
  grep -qE "^AptSweepCli: cannot write the results to .*: its? " <<<"$ERR" || fail "--output $target: no reason: $ERR"
  [ "$(sha256sum <"$local_path")" = "$before" ] || fail "--output $target: the file was changed"
  [ -z "$(ls "$P/ioc" | grep -v '^hashes.txt$' || true)" ] || fail "--output $target: something was left in ioc: $(ls "$P/ioc")"
done

# With --feed the settings file and its feed folder are still the next run's: refused alike (a
# results file in ioc\ would be loaded as a feed by the next run).
printf 'elsewhere\n' >"$TMP/x.txt"
for target in 'config.ini' 'ioc\r.jsonl'; do
  before=$(sha256sum <"$P/config.ini")
  cli --feed "$(winpath "$TMP")\\x.txt" --format jsonl --output "$PW\\$target" "$W"
  [ "$RC" = 2 ] || fail "--feed with --output $target: exit code $RC, expected 2; stderr: $ERR"
  [ "$(sha256sum <"$P/config.ini")" = "$before" ] || fail "--feed with --output $target: config.ini was changed"
  [ -z "$(ls "$P/ioc" | grep -v '^hashes.txt$' || true)" ] || fail "--feed with --output $target: $(ls "$P/ioc")"
done

# The earlier results stay when the run cannot finish (an engine that faults: exit code 3)...
printf 'earlier results\n' >"$TMP/results.jsonl"
cp "$APTSWEEP_TEST_BIN/fake_engine/ZQNIOC.so" "$P/ZQNIOC.so"
printf '[fake]\r\ncrash=scan-fault\r\n' >"$TMP/crash.ini"
cli --config "$(winpath "$TMP")\\crash.ini" --format jsonl --output "$(winpath "$TMP")\\results.jsonl" "$W"
[ "$RC" = 3 ] || fail "a faulting engine: exit code $RC, expected 3; stderr: $ERR"
[ "$(cat "$TMP/results.jsonl")" = "earlier results" ] || fail "the earlier results were changed by a run that faulted"
ls "$TMP"/results.jsonl.partial >/dev/null 2>&1 || fail "what the faulting run wrote is not kept apart: $(ls "$TMP")"
rm -f "$TMP"/results.jsonl.partial
# ... and are replaced, as a whole, by a run that does.
cp "$APTSWEEP_OUT/ZQNIOC.so" "$P/ZQNIOC.so"
cli --format jsonl --output "$(winpath "$TMP")\\results.jsonl" "$W"
[ "$RC" = 1 ] || fail "exit code $RC after a finding; stderr: $ERR"
grep -q 'APT.Test.Guard' "$TMP/results.jsonl" || fail "the results were not replaced: $(cat "$TMP/results.jsonl")"
! grep -q 'earlier results' "$TMP/results.jsonl" || fail "the earlier results are still in the file"
[ -z "$(ls "$TMP" | grep partial || true)" ] || fail "a partial file was left: $(ls "$TMP")"
echo "cli_output_guard: 1 passed, 0 failed"
