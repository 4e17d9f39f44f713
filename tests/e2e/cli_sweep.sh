#!/usr/bin/env bash
# AptSweepCli.exe with the real engine on fixture folders: the detections of files whose hashes or
# names are in feeds of different formats, in walk order; skipped files by reason; the jsonl and ECS
# records (checked field by field by check_records.py); exit codes 0, 1, 2.
. "$(dirname "$0")/cli_lib.sh"
cli_init cli-sweep

# The fixture: a, m\c, m\n\d and z hold indicator contents, q\beacon.cfg has an indicator's name;
# the rest is clean. The system lists a folder's entries a, m, q, z, so the walk meets m's files
# between a and q.
T=$TMP/tree
mkdir -p "$T/m/n" "$T/q" "$T/clean"
printf 'sample A %s\n' "$RANDOM" >"$T/a.exe"
printf 'sample C %s\n' "$RANDOM" >"$T/m/c.dll"
printf 'sample D %s\n' "$RANDOM" >"$T/m/n/d.sys"
printf 'sample Z %s\n' "$RANDOM" >"$T/z.bin"
printf 'beacon settings %s\n' "$RANDOM" >"$T/q/beacon.cfg"
printf 'harmless\n' >"$T/b.txt"
printf 'harmless too\n' >"$T/m/readme.txt"
printf 'nothing\n' >"$T/clean/one.txt"
truncate -s 104857601 "$T/m/huge.iso"

# Two feed formats: a "hash;name" list (MD5 and SHA-1) and a CSV table (SHA-256).
C=$TMP/cfg
mkdir -p "$C/ioc"
{
  echo "# test feed"
  echo "$(md5sum <"$T/a.exe" | cut -d' ' -f1);APT.Test.Alpha"
  echo "$(sha1sum <"$T/m/n/d.sys" | cut -d' ' -f1);APT.Test.Delta"
} >"$C/ioc/hashes.txt"
{
  printf 'sha256,threat\r\n'
  printf '%s,APT.Test.Charlie\r\n' "$(sha256sum <"$T/m/c.dll" | cut -d' ' -f1)"
  printf '%s,APT.Test.Zulu\r\n' "$(sha256sum <"$T/z.bin" | cut -d' ' -f1)"
} >"$C/ioc/table.csv"
echo "beacon.cfg;APT.Test.Echo" >"$C/ioc/zz-names.txt"
printf '[scan]\r\nlive=0\r\n[engine]\r\nfeeds=ioc\r\n' >"$C/config.ini"
CFG=$(winpath "$C")\\config.ini
W=$(winpath "$T")

# Text: exactly the four detection texts, in walk order, and exit code 1.
cli --config "$CFG" "$W"
[ "$RC" = 1 ] || fail "exit code $RC with detections; stderr: $ERR"
expected="检测到威胁，文件路径【$W\\a.exe】，病毒名【APT.Test.Alpha】
检测到威胁，文件路径【$W\\m\\c.dll】，病毒名【APT.Test.Charlie】
检测到威胁，文件路径【$W\\m\\n\\d.sys】，病毒名【APT.Test.Delta】
检测到威胁，文件路径【$W\\q\\beacon.cfg】，病毒名【APT.Test.Echo】
检测到威胁，文件路径【$W\\z.bin】，病毒名【APT.Test.Zulu】"
[ "$OUT" = "$expected" ] || fail "text output:
$OUT
expected:
$expected"
grep -q '^AptSweepCli: 9 files counted, 9 scanned, 5 detections, 8 checked, 1 not checked (too_large 1), live step skipped, [0-9.]* s$' <<<"$ERR" ||
  fail "summary: $ERR"

# jsonl and ecs, to a file, the same folder given with a trailing backslash: detections (with the
# file's SHA-256, size and the indicator's kind) and the skipped file in walk order, the summary last.
for fmt in jsonl ecs; do
  cli --config "$CFG" --format $fmt --output "$(winpath "$TMP")\\out.$fmt" --quiet "$W\\"
  [ "$RC" = 1 ] || fail "$fmt exit code $RC: $ERR"
  [ -z "$OUT" ] || fail "standard output not empty with --output: $OUT"
  python3 "$(dirname "$0")/check_records.py" --format $fmt --file "$TMP/out.$fmt" --rc "$RC" \
    --win-root "$W" --unix-root "$T" --feed-win-root "$(winpath "$C")" --feed-unix-root "$C" --summary 9,9,5,1 \
    --expect 'D|a.exe|APT.Test.Alpha|1|md5' \
    --expect 'D|m\c.dll|APT.Test.Charlie|3|sha256' \
    --expect 'S|m\huge.iso|too_large' \
    --expect 'D|m\n\d.sys|APT.Test.Delta|2|sha1' \
    --expect 'D|q\beacon.cfg|APT.Test.Echo|5|filename' \
    --expect 'D|z.bin|APT.Test.Zulu|4|sha256' || fail "$fmt records"
done

# Which indicator matched, from which feed, where: the MD5 of a.exe is line 2 of hashes.txt; the
# summary lists the three feeds in load order with their sizes and SHA-256 (check_records compares
# them with the files), and the ECS record enriches the detection with the MD5 it matched.
python3 - "$TMP/out.jsonl" "$TMP/out.ecs" "$(md5sum <"$T/a.exe" | cut -d' ' -f1)" <<'PY' || fail "provenance"
import json, sys
jsonl = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8")]
ecs = [json.loads(l) for l in open(sys.argv[2], encoding="utf-8")]
md5 = sys.argv[3]
d = [r for r in jsonl if r.get("path", "").endswith("\\a.exe")][0]
want = {"kind": "md5", "value": md5, "feed": "hashes.txt", "where": {"line": 2, "object": None}, "sid": 1}
assert d["indicator"] == want, d["indicator"]
e = [r for r in ecs if r.get("file", {}).get("name") == "a.exe"][0]
assert e["file"]["hash"]["md5"] == md5 and e["threat"]["enrichments"][0]["matched"]["atomic"] == md5, e
assert [f["name"] for f in jsonl[-1]["summary"]["feeds"]] == ["hashes.txt", "table.csv", "zz-names.txt"], jsonl[-1]
assert jsonl[-1]["summary"]["feeds"][0]["indicators"]["md5"] == 1 and jsonl[-1]["summary"]["feeds_demo_only"] is False
PY

# --version and --feed need no settings file: a copy of the program without config.ini sweeps with
# the feeds given (a folder and a file), and says which version it is.
mkdir -p "$TMP/bare"
cp "$APTSWEEP_OUT"/AptSweepCli.exe "$APTSWEEP_OUT"/ZQNIOC.so "$APTSWEEP_OUT"/lib*.dll "$TMP/bare/"
CLI_EXE=$TMP/bare/AptSweepCli.exe
cli --version
[ "$RC" = 0 ] && [ "$OUT" = "AptSweepCli $(cat "$APTSWEEP_SRC/VERSION") (engine ZQNIOC.so $(cat "$APTSWEEP_SRC/VERSION"))" ] ||
  fail "--version: exit code $RC, '$OUT'"
cli --feed "$(winpath "$C/ioc")" --feed "$(winpath "$C")\\ioc\\zz-names.txt" "$W"
[ "$RC" = 1 ] || fail "--feed without a settings file: exit code $RC: $ERR"
[ "$(grep -c '^检测到威胁' <<<"$OUT")" = 5 ] || fail "--feed without a settings file: $OUT"
[ -z "$(ls "$TMP/bare" | grep -i '\.ini$' || true)" ] || fail "--feed left its settings behind: $(ls "$TMP/bare")"
CLI_EXE=$APTSWEEP_OUT/AptSweepCli.exe

# A clean folder: nothing printed, exit code 0.
cli --config "$CFG" "$W\\clean"
[ "$RC" = 0 ] && [ -z "$OUT" ] || fail "clean folder: exit code $RC, output '$OUT'"
grep -q ' 1 files counted, 1 scanned, 0 detections, 1 checked, 0 not checked' <<<"$ERR" || fail "clean summary: $ERR"

# A folder nested beyond the walk's 520-unit paths is passed over, and said so, as a folder (its
# files are neither counted nor checked); its shallower siblings are still swept.
long=$(printf 'd%.0s' $(seq 1 200))
mkdir -p "$TMP/deep/$long/$long/$long" "$TMP/deep/ok"
echo deep >"$TMP/deep/$long/$long/$long/f.txt"
echo ok >"$TMP/deep/ok/g.txt"
cli --config "$CFG" --format jsonl "$(winpath "$TMP/deep")"
[ "$RC" = 0 ] || fail "deep folder: exit code $RC: $ERR"
grep -qF "$long\\\\$long\",\"skipped\":\"path_too_long\"}" <<<"$OUT" || fail "deep folder output: $OUT"
grep -q ' 1 files counted, 1 scanned, 0 detections, 1 checked, 0 not checked, 1 folders not checked (path_too_long 1)' <<<"$ERR" ||
  fail "deep summary: $ERR"

# A folder that is not there, among others: the others are swept, the missing one has its record
# (a folder not checked), and the exit code is that of what was found. Only when no folder given
# could be swept is it 2, with the summary record still written.
cli --config "$CFG" --format jsonl -- "$W\\m" "Q:\\nope" "$W\\q"
[ "$RC" = 1 ] || fail "a missing folder among others: exit code $RC: $ERR"
grep -qF '"path":"Q:\\nope","skipped":"target_missing"}' <<<"$OUT" || fail "no target_missing record: $OUT"
[ "$(grep -c '"threat"' <<<"$OUT")" = 3 ] || fail "a missing folder among others: detections: $OUT"
grep -q ', 1 folders not checked (target_missing 1), ' <<<"$ERR" || fail "a missing folder among others: $ERR"
cli --config "$CFG" --format jsonl --output "$(winpath "$TMP")\\none.jsonl" -- "Q:\\nope" "Q:\\also-missing"
[ "$RC" = 2 ] || fail "no folder could be swept: exit code $RC: $ERR"
grep -q '^AptSweepCli: no folder given could be swept$' <<<"$ERR" || fail "no folder could be swept: $ERR"
python3 "$(dirname "$0")/check_records.py" --format jsonl --file "$TMP/none.jsonl" --rc 2 \
  --win-root 'Q:' --unix-root "$TMP/none" --summary 0,0,0,0 --error 'no folder given could be swept' \
  --expect 'S|nope|target_missing' --expect 'S|also-missing|target_missing' || fail "no folder could be swept: records"

# A load log the engine cannot replace (here a folder in its place) is an earlier run's: the summary
# says the feeds are not known rather than what that log says.
mv "$C/ioc-load.log" "$TMP/ioc-load.log.kept"
mkdir "$C/ioc-load.log"
cli --config "$CFG" --format jsonl "$W"
rmdir "$C/ioc-load.log"
mv "$TMP/ioc-load.log.kept" "$C/ioc-load.log"
[ "$RC" = 1 ] || fail "a load log not replaced: exit code $RC: $ERR"
grep -q '"summary":{.*"feeds":null,' <<<"$OUT" || fail "a load log not replaced: $(tail -n 1 <<<"$OUT")"

# A broken feed: exit code 2 and the engine's code on one line.
printf '{"type": "bundle", "objects": [' >"$C/ioc/broken.json"
cli --config "$CFG" "$W"
[ "$RC" = 2 ] || fail "broken feed: exit code $RC"
[ -z "$OUT" ] || fail "broken feed printed: $OUT"
grep -q '^AptSweepCli: the engine could not be initialised: code 6 ' <<<"$ERR" || fail "broken feed message: $ERR"
[ "$(wc -l <"$TMP/err")" = 1 ] || fail "more than one line: $ERR"
# ... and with records, a summary record that says why, for whoever collects the file.
cli --config "$CFG" --format jsonl --output "$(winpath "$TMP")\\failed.jsonl" "$W"
[ "$RC" = 2 ] || fail "broken feed, jsonl: exit code $RC"
python3 "$(dirname "$0")/check_records.py" --format jsonl --file "$TMP/failed.jsonl" --rc 2 \
  --summary 0,0,0,0 --error 'could not be initialised: code 6' || fail "broken feed summary record"
rm "$C/ioc/broken.json"

# Wrong arguments: exit code 2 with a reason.
for args in "--format xml $W" "--bogus $W" "--config" "$W\\no-such-folder"; do
  # shellcheck disable=SC2086
  cli $args
  [ "$RC" = 2 ] || fail "arguments '$args': exit code $RC"
  [ -n "$ERR" ] || fail "arguments '$args': no reason given"
done

echo "cli_sweep: 1 passed, 0 failed"
