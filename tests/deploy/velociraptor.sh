#!/usr/bin/env bash
# The Velociraptor artifact without Velociraptor (not packaged for this machine): its fields are
# the artifact format's, the release zip written by scripts/package is pinned in it, and the
# command line it builds runs under Wine on a fixture from the unpacked zip, exactly as built; its
# output read with the artifact's field names gives the expected Detections, Skipped and Summary.
set -euo pipefail
: "${APTSWEEP_OUT:?}" "${WINEPREFIX:?}" "${APTSWEEP_SRC:?}"
export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
TMP=$(mktemp -d "${E2E_TMPDIR:-${TMPDIR:-/tmp}}/velociraptor.XXXXXX" 2>/dev/null || mktemp -d)
trap 'rm -rf "$TMP"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
winpath() { local p; p=$(cd "$1" && pwd); echo "Z:${p//\//\\}"; }

T=$TMP/tree
mkdir -p "$T/sub" "$TMP/empty" "$TMP/work" "$TMP/tools"
printf 'implant %s\n' "$RANDOM" >"$T/sub/implant.dll"
printf 'clean\n' >"$T/readme.txt"
truncate -s 104857601 "$T/big.vhd"
echo "$(sha1sum <"$T/sub/implant.dll" | cut -d' ' -f1);APT.Test.Velo" >"$TMP/tools/feed.txt"

"$APTSWEEP_SRC/scripts/package" --no-build --from "$APTSWEEP_OUT" --dest "$TMP/pkg" >"$TMP/package.log" ||
  fail "scripts/package: $(cat "$TMP/package.log")"
zip=$(ls "$TMP"/pkg/AptSweep-*.zip)
python3 "$(dirname "$0")/velociraptor_check.py" --artifact "$TMP/pkg/Windows.Detection.AptSweep.yaml" \
  --zip "$zip" --work "$TMP/work" --feed "$TMP/tools/feed.txt" --folder "$(winpath "$T")" \
  --empty-folder "$(winpath "$TMP/empty")" --rows "$TMP/rows.json" || fail "artifact check"

W=$(winpath "$T")
python3 - "$TMP/rows.json" "$W" "$(sha256sum <"$T/sub/implant.dll" | cut -d' ' -f1)" "$(stat -c %s "$T/sub/implant.dll")" <<'PY' || fail "rows"
import json, sys
rows, root, digest, size = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3], int(sys.argv[4])
want = {
    "Detections": [{"Path": root + "\\sub\\implant.dll", "Threat": "APT.Test.Velo", "Sid": 1,
                    "SHA256": digest, "Size": size, "IndicatorKind": "sha1"}],
    "Skipped": [{"Path": root + "\\big.vhd", "Reason": "too_large"}],
}
bad = [k for k in want if rows.get(k) != want[k]]
summary = rows.get("Summary") or [{}]
s = summary[0]
if len(summary) != 1 or (s.get("FilesCounted"), s.get("FilesScanned"), s.get("Detections"),
                         s.get("NotChecked"), s.get("ExitCode")) != (3, 3, 1, 1, 1) or s.get("Error") is not None:
    bad.append("Summary")
for k in bad:
    print("%s rows: %s\nexpected: %s" % (k, rows.get(k), want.get(k, "3 counted, 3 scanned, 1 detection, 1 not checked, exit code 1")))
sys.exit(1 if bad else 0)
PY
echo "velociraptor: 1 passed, 0 failed"
