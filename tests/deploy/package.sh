#!/usr/bin/env bash
# scripts/package on a copy of the output folder with the leftovers of earlier runs in it: the zip
# is named by VERSION, holds the shipped files only (no load log, no results, no demo unless
# asked), its SHA-256 file is right, the same files give the same zip, and the artifact written
# beside it pins that zip.
set -euo pipefail
: "${APTSWEEP_OUT:?}" "${APTSWEEP_SRC:?}"
TMP=$(mktemp -d "${E2E_TMPDIR:-${TMPDIR:-/tmp}}/package.XXXXXX" 2>/dev/null || mktemp -d)
trap 'rm -rf "$TMP"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cp -r "$APTSWEEP_OUT" "$TMP/out"
echo "load log" >"$TMP/out/ioc-load.log"
echo "{}" >"$TMP/out/results.jsonl"
mkdir -p "$TMP/out/demo" "$TMP/out/screenshots"
echo "demo" >"$TMP/out/demo/sample.txt"
echo "shot" >"$TMP/out/screenshots/x.png"
version=$(head -n 1 "$APTSWEEP_SRC/VERSION")
zip=AptSweep-$version.zip

pack() {  # pack DEST [args]
  local dest=$1; shift
  "$APTSWEEP_SRC/scripts/package" --no-build --from "$TMP/out" --dest "$dest" "$@" >"$TMP/pack.log" 2>&1 ||
    fail "scripts/package $*: $(cat "$TMP/pack.log")"
  [ -f "$dest/$zip" ] || fail "no $zip in $dest: $(ls "$dest")"
}
entries() { python3 -c 'import sys, zipfile; print("\n".join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))' "$1"; }

pack "$TMP/a"
(cd "$TMP/a" && sha256sum --check --quiet "$zip.sha256") || fail "the SHA-256 file does not match the zip"
got=$(entries "$TMP/a/$zip")
want=$(cd "$TMP/out" && { ls -1 ./*.exe ./*.dll ./*.so config.ini; find ranvik ioc -type f; } | sed 's|^\./||' | sort)
[ "$got" = "$want" ] || fail "zip entries:
$got
expected:
$want"
for leftover in demo/ ioc-load.log results.jsonl screenshots/; do
  grep -q "left out of .*[ ,]$leftover\(,\|\$\)" "$TMP/pack.log" ||
    fail "$leftover is not named as left out: $(cat "$TMP/pack.log")"
done
digest=$(cut -d' ' -f1 "$TMP/a/$zip.sha256")
grep -q "^    expected_hash: $digest\$" "$TMP/a/Windows.Detection.AptSweep.yaml" ||
  fail "the artifact beside the zip does not pin it"

# The same files give the same zip, so the pinned hash holds; --demo adds the demo folder.
pack "$TMP/b"
cmp -s "$TMP/a/$zip" "$TMP/b/$zip" || fail "two packs of the same folder differ"
pack "$TMP/c" --demo --url https://files.example/AptSweep.zip
got=$(entries "$TMP/c/$zip")
grep -qx 'demo/sample.txt' <<<"$got" || fail "--demo left the demo folder out"
grep -q '^    url: https://files.example/AptSweep.zip$' "$TMP/c/Windows.Detection.AptSweep.yaml" ||
  fail "--url did not reach the artifact"

# A folder without the console front-end is refused.
rm "$TMP/out/AptSweepCli.exe"
if "$APTSWEEP_SRC/scripts/package" --no-build --from "$TMP/out" --dest "$TMP/d" >"$TMP/pack.log" 2>&1; then
  fail "packed a folder without AptSweepCli.exe"
fi
grep -q 'lacks AptSweepCli.exe' "$TMP/pack.log" || fail "refusal without a reason: $(cat "$TMP/pack.log")"
echo "package: 1 passed, 0 failed"
