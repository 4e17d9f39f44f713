#!/usr/bin/env bash
# The Velociraptor artifact without Velociraptor (not packaged for this machine): its fields are
# the artifact format's, the release zip written by scripts/package is pinned in it, and the
# command lines it builds run under Wine from the unpacked zip, exactly as built; their output,
# read with the artifact's field names, gives the expected rows. The cases:
#   feeds    three feeds given as rows of Feeds (one with a name that tries to leave the folder,
#            one naming the address of a loopback listener the test holds open) and one as the tool
#            AptSweepFeed: each detection, the skipped file, the listener's Connections row (the
#            sweep's live step), the Summary record;
#   no-feed  the release as it is, whose ioc\ holds no feed: exit 2, a Summary row saying where
#            feeds go;
#   missing  a folder that does not exist, the only one given: exit 2, its Skipped row
#            (target_missing) and a Summary row saying no folder could be swept;
#   crash    an engine that faults while sweeping: exit 3, no summary record, a Summary row all the
#            same.
set -euo pipefail
: "${APTSWEEP_OUT:?}" "${WINEPREFIX:?}" "${APTSWEEP_SRC:?}" "${APTSWEEP_TEST_BIN:?}"
export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
TMP=$(mktemp -d "${E2E_TMPDIR:-${TMPDIR:-/tmp}}/velociraptor.XXXXXX" 2>/dev/null || mktemp -d)
LISTENER=
trap '[ -z "$LISTENER" ] || kill "$LISTENER" 2>/dev/null; [ -n "${KEEP:-}" ] || rm -rf "$TMP"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
winpath() { local p; p=$(cd "$1" && pwd); echo "Z:${p//\//\\}"; }

T=$TMP/tree
mkdir -p "$T/sub" "$T/b" "$T/c" "$TMP/empty" "$TMP/work" "$TMP/feeds"
printf 'implant %s\n' "$RANDOM" >"$T/sub/implant.dll"
printf 'other %s\n' "$RANDOM" >"$T/b/other.exe"
printf 'third %s\n' "$RANDOM" >"$T/c/third.sys"
printf 'clean\n' >"$T/readme.txt"
truncate -s 104857601 "$T/big.vhd"
echo "$(sha1sum <"$T/sub/implant.dll" | cut -d' ' -f1);APT.Test.Velo" >"$TMP/feeds/a.txt"
printf 'md5,threat\n%s,APT.Test.Csv\n' "$(md5sum <"$T/b/other.exe" | cut -d' ' -f1)" >"$TMP/feeds/b.csv"
echo "$(sha256sum <"$T/c/third.sys" | cut -d' ' -f1);APT.Test.Tool" >"$TMP/feeds/tool.txt"
W=$(winpath "$T")
# A loopback listener of the tests' helper: its address is an indicator of the live step.
wine "$APTSWEEP_TEST_BIN/e2e_probe.exe" listen 120 >"$TMP/listen.log" 2>/dev/null </dev/null &
LISTENER=$!
for _ in $(seq 1 100); do grep -q '^listening ' "$TMP/listen.log" 2>/dev/null && break; sleep 0.1; done
PORT=$(awk '$1 == "listening" { print $2 }' "$TMP/listen.log" | tr -d '\r')
[ -n "$PORT" ] || fail "the listener did not start: $(cat "$TMP/listen.log")"
echo "127.0.0.1:$PORT;APT.Test.Live" >"$TMP/feeds/live.txt"

"$APTSWEEP_SRC/scripts/package" --no-build --from "$APTSWEEP_OUT" --dest "$TMP/pkg" >"$TMP/package.log" ||
  fail "scripts/package: $(cat "$TMP/package.log")"
zip=$(ls "$TMP"/pkg/AptSweep-[0-9]*[0-9].zip)
python3 - "$TMP" "$W" "$(winpath "$TMP/empty")" "$APTSWEEP_TEST_BIN/fake_engine/ZQNIOC.so" >"$TMP/cases.json" <<'PY'
import json, sys
tmp, tree, empty, fake = sys.argv[1:5]
print(json.dumps([
    {"name": "feeds", "folders": [tree], "tool_feed": tmp + "/feeds/tool.txt",
     "feeds": [["case 1.txt", tmp + "/feeds/a.txt"], ["../..\\evil name.csv", tmp + "/feeds/b.csv"],
               ["live.txt", tmp + "/feeds/live.txt"]]},
    {"name": "no-feed", "folders": [empty]},
    {"name": "missing", "folders": [tree + "\\no-such-folder"], "feeds": [["a.txt", tmp + "/feeds/a.txt"]]},
    {"name": "crash", "folders": [tree], "engine": fake, "config_append": "\r\n[fake]\r\ncrash=scan-fault\r\n"},
]))
PY
python3 "$(dirname "$0")/velociraptor_check.py" --artifact "$TMP/pkg/Windows.Detection.AptSweep.yaml" \
  --zip "$zip" --work "$TMP/work" --cases "$TMP/cases.json" --rows "$TMP/rows.json" || fail "artifact check"

python3 - "$TMP/rows.json" "$W" "$T" "$TMP/work" "$PORT" <<'PY' || fail "rows"
import hashlib, json, os, sys
cases, root, unix, work = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3], sys.argv[4]
port = int(sys.argv[5])
bad = []


def live_files(case):
    """The live step's files (the running programs', as many as this machine has), counted beside the
    tree's."""
    last = open(os.path.join(work, case, "results.jsonl"), encoding="utf-8").read().splitlines()[-1]
    return json.loads(last)["summary"]["live"].get("files", 0)


def expect(case, what, got, want):
    if got != want:
        bad.append("%s: %s\n  got      %r\n  expected %r" % (case, what, got, want))


def detection(rel, threat, sid, kind):
    path = os.path.join(unix, *rel.split("\\"))
    data = open(path, "rb").read()
    return {"Path": root + "\\" + rel, "Threat": threat, "Sid": sid, "SHA256": hashlib.sha256(data).hexdigest(),
            "Size": len(data), "IndicatorKind": kind}


def summary(case):
    rows = cases[case]["rows"]["Summary"]
    expect(case, "Summary rows", len(rows), 1)
    return rows[0] if rows else {}


# Feeds: the tool feed first, then the rows in order (their sids follow), each under its own name.
c = cases["feeds"]
expect("feeds", "exit code", c["rc"], 1)
expect("feeds", "feed files", c["feed_files"],
       ["feed-01-case_1.txt", "feed-02-.._.._evil_name.csv", "feed-03-live.txt"])
# The live step's finds have rows of their own, never Detections ones: the listener (no remote end,
# no owner under Wine).
expect("feeds", "Connections", c["rows"]["Connections"], [
    {"Threat": "APT.Test.Live", "Sid": 4, "Transport": "tcp", "State": "listen",
     "Local": {"address": "127.0.0.1", "port": port}, "Remote": None, "Process": None,
     "Indicator": {"kind": "ipv4", "value": "127.0.0.1:%d" % port, "feed": "feed-03-live.txt",
                   "where": {"line": 1, "object": None}, "sid": 4}}])
for case in cases:
    for source in ("HostsEntries", "CachedNames"):
        expect(case, source, cases[case]["rows"].get(source, []), [])
expect("feeds", "Detections", sorted(c["rows"]["Detections"], key=lambda r: r["Path"]), [
    detection("b\\other.exe", "APT.Test.Csv", 3, "md5"),
    detection("c\\third.sys", "APT.Test.Tool", 1, "sha256"),
    detection("sub\\implant.dll", "APT.Test.Velo", 2, "sha1")])
expect("feeds", "Skipped", c["rows"]["Skipped"], [{"Path": root + "\\big.vhd", "Reason": "too_large"}])
s = summary("feeds")
expect("feeds", "Summary", {k: s.get(k) for k in ("FilesCounted", "FilesScanned", "Detections", "NotChecked",
                                                  "ExitCode", "Meaning", "Error", "Interrupted", "LoadLog")},
       {"FilesCounted": 5 + live_files("feeds"), "FilesScanned": 5 + live_files("feeds"), "Detections": 3,
        "NotChecked": 1, "ExitCode": 1,
        "Meaning": "swept, something found", "Error": None, "Interrupted": False, "LoadLog": "ioc-load.log"})
expect("feeds", "ScanId given", bool(s.get("ScanId")), True)

# The release's own ioc\ holds no feed: the summary record says why.
s = summary("no-feed")
expect("no-feed", "exit code", (cases["no-feed"]["rc"], s.get("ExitCode"), s.get("FilesCounted")), (2, 2, 0))
expect("no-feed", "Error says where feeds go", "no indicator feed loaded: put feed files in ioc\\" in (s.get("Error") or ""),
       True)
expect("no-feed", "Meaning", (s.get("Meaning") or "").startswith("no sweep"), True)
expect("no-feed", "LoadLog", s.get("LoadLog"), "ioc-load.log")

# The only folder given is not there: its record, and a summary record that says no sweep ran.
s = summary("missing")
expect("missing", "exit code", (cases["missing"]["rc"], s.get("ExitCode"), s.get("FilesCounted")),
       (2, 2, live_files("missing")))
expect("missing", "Error", "no folder given could be swept" in (s.get("Error") or ""), True)
expect("missing", "Meaning", (s.get("Meaning") or "").startswith("no sweep"), True)
expect("missing", "Skipped", cases["missing"]["rows"]["Skipped"],
       [{"Path": root + "\\no-such-folder", "Reason": "target_missing"}])

# No record at all: the row comes from the exit code and standard error.
for case, rc, meaning, text in (("crash", 3, "internal error", "internal error: exception"),):
    s = summary(case)
    expect(case, "exit code", (cases[case]["rc"], s.get("ExitCode")), (rc, rc))
    expect(case, "Meaning", (s.get("Meaning") or "").startswith(meaning), True)
    expect(case, "Error from standard error", text in (s.get("Error") or ""), True)
    expect(case, "counts", (s.get("FilesCounted"), s.get("ScanId"), s.get("Interrupted")), (None, None, None))
    expect(case, "Detections", cases[case]["rows"]["Detections"], [])
print("\n".join(bad))
sys.exit(1 if bad else 0)
PY
echo "velociraptor: 1 passed, 0 failed"
