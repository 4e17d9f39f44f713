#!/usr/bin/env bash
# AptSweepCli.exe on a tree built to hide files from a sweep: twins whose names differ by a
# trailing dot or blank, files and folders named like devices, two folder links that loop back, a
# path of over 300 units. Every matching file is reported exactly once under its true path, the
# loops once each as skipped, the sweep ends, and the counts hold only files that were read. Then
# the same folder given twice (and inside itself) is swept once, and an --output file inside the
# tree is left out.
. "$(dirname "$0")/cli_lib.sh"
cli_init cli-hostile

T=$TMP/tree
W=$(mkdir -p "$T" && winpath "$T")
mkdir -p "$TMP/cfg/ioc"
printf '[scan]\r\nlive=0\r\n[engine]\r\nfeeds=ioc\r\n' >"$TMP/cfg/config.ini"
CFG=$(winpath "$TMP/cfg")\\config.ini

# The table of the tree: kind, path under the tree, and for files "bad" (its hash is in the feed)
# or "good". Written by Python so that every name reaches the disk exactly as spelled.
python3 - "$T" "$W" "$TMP/cfg/ioc/hashes.txt" "$TMP/expected" <<'PY'
import hashlib, os, sys
root, wroot, feed, expected = sys.argv[1:5]
deep = "/".join(["deep"] + ["segment-%02d-%s" % (i, "x" * 30) for i in range(8)])
table = [
    ("file", "report.pdf", "good"), ("file", "report.pdf.", "bad"),     # trailing-dot twin
    ("file", "tool.exe", "good"), ("file", "tool.exe ", "bad"),         # trailing-blank twin
    ("file", "aux", "bad"), ("file", "nul.txt", "bad"), ("file", "COM1", "bad"), ("file", "AUX.exe", "bad"),
    ("file", "dev/con/in-con.bin", "bad"), ("file", "dev/aux/in-aux.bin", "bad"),
    ("file", "dev/x./in-dot.bin", "bad"), ("file", "dev/x /in-blank.bin", "bad"),
    ("file", "loop/f.bin", "bad"), ("link", "loop/self", "."), ("link", "loop/m/up", "../.."),
    ("file", deep + "/deep.bin", "bad"),
]
lines, paths = [], []
for n, (kind, rel, what) in enumerate(table):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if kind == "link":
        os.symlink(what, path)
        continue
    data = ("%s sample %d %s\n" % (what, n, rel)).encode()
    with open(path, "wb") as f:
        f.write(data)
    if what == "bad":
        lines.append("%s;Hostile.%d\n" % (hashlib.sha256(data).hexdigest(), n))
        paths.append(wroot + "\\" + rel.replace("/", "\\"))
with open(feed, "w") as f:
    f.writelines(lines)
with open(expected, "w") as f:
    f.write("\n".join(sorted(paths)) + "\n")
assert 300 <= len(wroot) + 1 + len(deep) + 9 < 520, len(wroot) + len(deep)
PY
files=14

# What a run reported: the sorted detection paths, and the skipped records as "reason path".
detections() { python3 -c 'import json,sys; print("\n".join(sorted(json.loads(l)["path"] for l in open(sys.argv[1], encoding="utf-8") if "threat" in l)))' "$1"; }
skips() { python3 -c 'import json,sys; [print(r["skipped"], r["path"]) for r in map(json.loads, open(sys.argv[1], encoding="utf-8")) if "skipped" in r]' "$1"; }

cli --config "$CFG" --format jsonl "$W"
[ "$RC" = 1 ] || fail "exit code $RC; stderr: $ERR"
[ "$(detections "$TMP/out")" = "$(cat "$TMP/expected")" ] || fail "detections:
$(detections "$TMP/out")
expected:
$(cat "$TMP/expected")"
expected_skips="loop $W\\loop\\m\\up
loop $W\\loop\\self"
[ "$(skips "$TMP/out" | sort)" = "$expected_skips" ] || fail "skipped records: $(skips "$TMP/out")"
grep -q "^AptSweepCli: $files files counted, $files scanned, 12 detections, $files checked, 0 not checked, 2 folders not checked (loop 2), " <<<"$ERR" ||
  fail "summary: $ERR"

# The same folder twice, once with a trailing backslash, and a folder inside it: swept once.
cli --config "$CFG" --format jsonl "$W\\loop" "$W" "$W\\"
[ "$RC" = 1 ] || fail "repeated targets: exit code $RC; stderr: $ERR"
[ "$(detections "$TMP/out")" = "$(cat "$TMP/expected")" ] || fail "repeated targets: $(detections "$TMP/out")"
grep -q "^AptSweepCli: $files files counted, $files scanned, 12 detections" <<<"$ERR" || fail "repeated targets: $ERR"

# The output file inside the swept tree is neither counted nor reported (it is open for writing).
cli --config "$CFG" --format jsonl --output "$W\\dev\\results.jsonl" "$W"
[ "$RC" = 1 ] || fail "output inside the tree: exit code $RC; stderr: $ERR"
[ "$(detections "$T/dev/results.jsonl")" = "$(cat "$TMP/expected")" ] || fail "output inside the tree: detections"
[ "$(skips "$T/dev/results.jsonl" | sort)" = "$expected_skips" ] || fail "output inside the tree: $(skips "$T/dev/results.jsonl")"
grep -q "^AptSweepCli: $files files counted, $files scanned, 12 detections, $files checked, 0 not checked, 2 folders not checked (loop 2), " <<<"$ERR" ||
  fail "output inside the tree: summary: $ERR"
echo "cli_hostile_tree: 1 passed, 0 failed"
