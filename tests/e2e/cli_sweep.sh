#!/usr/bin/env bash
# AptSweepCli.exe with the real engine on fixture folders: the detections of files whose hashes are
# in two feeds of different formats, in walk order; skipped files by reason; exit codes 0, 1, 2.
. "$(dirname "$0")/cli_lib.sh"
cli_init cli-sweep

# The fixture: a, m\c, m\n\d and z hold indicator contents; the rest is clean. The system lists
# a folder's entries a, m, z, so the walk meets m's files between a and z.
T=$TMP/tree
mkdir -p "$T/m/n" "$T/clean"
printf 'sample A %s\n' "$RANDOM" >"$T/a.exe"
printf 'sample C %s\n' "$RANDOM" >"$T/m/c.dll"
printf 'sample D %s\n' "$RANDOM" >"$T/m/n/d.sys"
printf 'sample Z %s\n' "$RANDOM" >"$T/z.bin"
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
printf '[engine]\r\nfeeds=ioc\r\n' >"$C/config.ini"
CFG=$(winpath "$C")\\config.ini
W=$(winpath "$T")

# Text: exactly the four detection texts, in walk order, and exit code 1.
cli --config "$CFG" "$W"
[ "$RC" = 1 ] || fail "exit code $RC with detections; stderr: $ERR"
expected="检测到威胁，文件路径【$W\\a.exe】，病毒名【APT.Test.Alpha】
检测到威胁，文件路径【$W\\m\\c.dll】，病毒名【APT.Test.Charlie】
检测到威胁，文件路径【$W\\m\\n\\d.sys】，病毒名【APT.Test.Delta】
检测到威胁，文件路径【$W\\z.bin】，病毒名【APT.Test.Zulu】"
[ "$OUT" = "$expected" ] || fail "text output:
$OUT
expected:
$expected"
grep -q '^AptSweepCli: 8 files counted, 8 scanned, 4 detections, 1 not checked (too_large 1), [0-9.]* s$' <<<"$ERR" ||
  fail "summary: $ERR"

# jsonl, to a file, the same folder given with a trailing backslash: detections and the skipped file.
cli --config "$CFG" --format jsonl --output "$(winpath "$TMP")\\out.jsonl" --quiet "$W\\"
[ "$RC" = 1 ] || fail "jsonl exit code $RC: $ERR"
[ -z "$OUT" ] || fail "standard output not empty with --output: $OUT"
jw=${W//\\/\\\\}
expected="{\"path\":\"$jw\\\\a.exe\",\"threat\":\"APT.Test.Alpha\",\"sid\":1}
{\"path\":\"$jw\\\\m\\\\c.dll\",\"threat\":\"APT.Test.Charlie\",\"sid\":3}
{\"path\":\"$jw\\\\m\\\\huge.iso\",\"skipped\":\"too_large\"}
{\"path\":\"$jw\\\\m\\\\n\\\\d.sys\",\"threat\":\"APT.Test.Delta\",\"sid\":2}
{\"path\":\"$jw\\\\z.bin\",\"threat\":\"APT.Test.Zulu\",\"sid\":4}"
[ "$(cat "$TMP/out.jsonl")" = "$expected" ] || fail "jsonl output:
$(cat "$TMP/out.jsonl")
expected:
$expected"

# A clean folder: nothing printed, exit code 0.
cli --config "$CFG" "$W\\clean"
[ "$RC" = 0 ] && [ -z "$OUT" ] || fail "clean folder: exit code $RC, output '$OUT'"
grep -q ' 1 files counted, 1 scanned, 0 detections, 0 not checked' <<<"$ERR" || fail "clean summary: $ERR"

# A folder nested beyond the walk's 520-unit paths is passed over, and said so; its shallower
# siblings are still swept.
long=$(printf 'd%.0s' $(seq 1 200))
mkdir -p "$TMP/deep/$long/$long/$long" "$TMP/deep/ok"
echo deep >"$TMP/deep/$long/$long/$long/f.txt"
echo ok >"$TMP/deep/ok/g.txt"
cli --config "$CFG" --format jsonl "$(winpath "$TMP/deep")"
[ "$RC" = 0 ] || fail "deep folder: exit code $RC: $ERR"
grep -qF "$long\\\\$long\",\"skipped\":\"path_too_long\"}" <<<"$OUT" || fail "deep folder output: $OUT"
grep -q ' 1 files counted, 1 scanned, 0 detections, 1 not checked (path_too_long 1)' <<<"$ERR" || fail "deep summary: $ERR"

# A broken feed: exit code 2 and the engine's code on one line.
printf '{"type": "bundle", "objects": [' >"$C/ioc/broken.json"
cli --config "$CFG" "$W"
[ "$RC" = 2 ] || fail "broken feed: exit code $RC"
[ -z "$OUT" ] || fail "broken feed printed: $OUT"
grep -q '^AptSweepCli: the engine could not be initialised: code 6 ' <<<"$ERR" || fail "broken feed message: $ERR"
[ "$(wc -l <"$TMP/err")" = 1 ] || fail "more than one line: $ERR"
rm "$C/ioc/broken.json"

# Wrong arguments: exit code 2 with a reason.
for args in "--format xml $W" "--bogus $W" "--config" "$W\\no-such-folder"; do
  # shellcheck disable=SC2086
  cli $args
  [ "$RC" = 2 ] || fail "arguments '$args': exit code $RC"
  [ -n "$ERR" ] || fail "arguments '$args': no reason given"
done

echo "cli_sweep: 1 passed, 0 failed"
