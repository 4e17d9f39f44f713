#!/usr/bin/env bash
# --output on a disk that fills up during the sweep (a 16 KiB tmpfs): the sweep stops, standard
# error says what failed, after how many lines and where they are kept, the exit code is 4, the
# summary says so, the partial file holds exactly those lines, each whole, and the earlier results
# file is left as it was. Needs to mount a tmpfs (root); skipped otherwise.
. "$(dirname "$0")/cli_lib.sh"
cli_init cli-full
CLI_CLEANUP='mountpoint -q "$TMP/full" && umount "$TMP/full"'

mkdir -p "$TMP/full"
# The mount must be seen by the running wineserver, which opens the files: no namespace of our own.
if [ "$(id -u)" != 0 ] || ! mount -t tmpfs -o size=16k aptsweep-full "$TMP/full" 2>"$TMP/mount.err"; then
  echo "skipped: cannot mount a small tmpfs here ($( [ "$(id -u)" = 0 ] && cat "$TMP/mount.err" || echo "not root"))"
  exit 77
fi

mkdir -p "$TMP/cfg/ioc"
printf '[scan]\r\nlive=0\r\n[engine]\r\nfeeds=ioc\r\n' >"$TMP/cfg/config.ini"
python3 "$(dirname "$0")/detection_tree.py" "$TMP/tree" 300 "$TMP/cfg/ioc/hashes.txt"
OUTW=$(winpath "$TMP/full")\\results.txt
printf 'earlier results\n' >"$TMP/full/results.txt"
printf 'earlier records\n' >"$TMP/full/records.jsonl"
printf "an earlier run's results\n" >"$TMP/full/appended.txt"
cli --config "$(winpath "$TMP/cfg")\\config.ini" --output "$OUTW" "$(winpath "$TMP/tree")"
err=$ERR
[ "$RC" = 4 ] || fail "exit code $RC, expected 4; stderr: $err"
n=$(sed -n 's/^AptSweepCli: cannot write the results to .*results.txt: .* (error [0-9]*); the sweep was stopped after \([0-9]*\) lines (kept in .*results.txt.partial)$/\1/p' <<<"$err")
[ -n "$n" ] || fail "no line saying what failed: $err"
[ "$(cat "$TMP/full/results.txt")" = "earlier results" ] || fail "the earlier results were changed"
partial=$(ls "$TMP/full"/results.txt.partial 2>/dev/null | head -n 1)
[ -n "$partial" ] || fail "no partial results file: $(ls "$TMP/full")"
grep -qE '^AptSweepCli: [0-9]+ files counted, .*, output failed$' <<<"$err" || fail "summary: $err"
[ "$n" -gt 0 ] && [ "$n" -lt 300 ] || fail "$n lines written of 300"
[ "$(wc -l <"$partial")" = "$n" ] || fail "the file holds $(wc -l <"$partial") lines, stderr says $n"
[ "$(tail -c 1 "$partial" | od -An -c | tr -d ' ')" = '\n' ] || fail "the file ends inside a line"
! grep -qv '^检测到威胁，文件路径【.*implant-.*\.bin】，病毒名【Output\.Test\.[0-9]*】$' "$partial" ||
  fail "the file holds a line that is not a whole detection"
# The disk is full now. A run whose engine cannot start writes only its summary record: that
# failing too, exit code 4 and the earlier records file as it was.
mkdir -p "$TMP/broken/ioc"
printf '[scan]\r\nlive=0\r\n[engine]\r\nfeeds=ioc\r\n' >"$TMP/broken/config.ini"
printf '{"type": "bundle", "objects": [' >"$TMP/broken/ioc/broken.json"
cli --config "$(winpath "$TMP/broken")\\config.ini" --format jsonl --output "$(winpath "$TMP/full")\\records.jsonl" \
  "$(winpath "$TMP/tree")"
[ "$RC" = 4 ] || fail "a failed start on a full disk: exit code $RC, expected 4; stderr: $ERR"
[ "$(cat "$TMP/full/records.jsonl")" = "earlier records" ] || fail "a failed start on a full disk changed the earlier records"
# Standard output appended to a file on the full disk: the sweep stops and what the file held
# stays. (Its last line may be cut here: Wine's SetEndOfFile refuses a redirected standard
# handle, error 6, so the part of a line that got in stays.)
set +e
timeout 120 wine "$CLI_EXE" --config "$(winpath "$TMP/cfg")\\config.ini" "$(winpath "$TMP/tree")" \
  >>"$TMP/full/appended.txt" 2>"$TMP/appended.err" </dev/null
rc=$?
set -e
[ "$rc" = 4 ] || fail "standard output appended on a full disk: exit code $rc; stderr: $(cat "$TMP/appended.err")"
[ "$(head -n 1 "$TMP/full/appended.txt")" = "an earlier run's results" ] ||
  fail "standard output appended on a full disk: the file lost what it held: $(head -c 200 "$TMP/full/appended.txt")"
echo "cli_output_disk_full: 1 passed, 0 failed ($n lines written before the disk was full)"
