#!/usr/bin/env bash
# scripts/package on a copy of the output folder with the leftovers of earlier runs in it: the zip
# is named by VERSION, holds the shipped files only (no load log, no results, no feed in ioc/, no
# demo unless asked) with the read-me, the licences and SHA256SUMS of the rest; its programs carry
# no debug sections, which are in the debug zip beside it; the same files give the same zips; the
# artifact written beside it pins that zip; a config.ini that holds an upload token is refused.
set -euo pipefail
: "${APTSWEEP_OUT:?}" "${APTSWEEP_SRC:?}"
TMP=$(mktemp -d "${E2E_TMPDIR:-${TMPDIR:-/tmp}}/package.XXXXXX" 2>/dev/null || mktemp -d)
trap 'rm -rf "$TMP"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cp -r "$APTSWEEP_OUT" "$TMP/out"
rm -rf "$TMP/out/demo-feed"
echo "load log" >"$TMP/out/ioc-load.log"
echo "{}" >"$TMP/out/results.jsonl"
mkdir -p "$TMP/out/demo" "$TMP/out/screenshots"
echo "demo" >"$TMP/out/demo/sample.txt"
echo "shot" >"$TMP/out/screenshots/x.png"
# A feed left in ioc/ (the demo feed of an older build, a team's own): a release ships none.
echo "00b0009d45e825a1065364d79f975539219d9820f1af8e423b58510247822650;Left.Behind" >"$TMP/out/ioc/old-feed.txt"
version=$(head -n 1 "$APTSWEEP_SRC/VERSION")
zip=AptSweep-$version.zip
debugzip=AptSweep-$version-debug.zip

pack() {  # pack DEST [args]
  local dest=$1; shift
  "$APTSWEEP_SRC/scripts/package" --no-build --from "$TMP/out" --dest "$dest" "$@" >"$TMP/pack.log" 2>&1 ||
    fail "scripts/package $*: $(cat "$TMP/pack.log")"
  [ -f "$dest/$zip" ] && [ -f "$dest/$debugzip" ] || fail "no $zip or $debugzip in $dest: $(ls "$dest")"
}
entries() { python3 -c 'import sys, zipfile; print("\n".join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))' "$1"; }

pack "$TMP/a"
(cd "$TMP/a" && sha256sum --check --quiet "$zip.sha256") || fail "the SHA-256 file does not match the zip"
got=$(entries "$TMP/a/$zip")
want=$( (cd "$TMP/out" && { ls -1 ./*.exe ./*.dll ./*.so config.ini; find ranvik -type f; } | sed 's|^\./||'
         printf '%s\n' ioc/.README.txt README.txt LICENSE SHA256SUMS licenses/THIRD-PARTY.txt licenses/LGPL-2.1.txt \
           licenses/libgcrypt.txt licenses/libgpg-error.txt licenses/nlohmann-json.txt licenses/rapidxml.txt \
           licenses/mingw-w64.txt licenses/gcc-runtime.txt) | sort)
[ "$got" = "$want" ] || fail "zip entries:
$got
expected:
$want"
for leftover in demo/ ioc-load.log results.jsonl screenshots/ ioc/old-feed.txt; do
  grep -q "left out of .*[ ,]$leftover\(,\|\$\)" "$TMP/pack.log" ||
    fail "$leftover is not named as left out: $(cat "$TMP/pack.log")"
done
digest=$(cut -d' ' -f1 "$TMP/a/$zip.sha256")
grep -q "^    expected_hash: $digest\$" "$TMP/a/Windows.Detection.AptSweep.yaml" ||
  fail "the artifact beside the zip does not pin it"

# Unpacked: the sums hold for every other file, the programs have no debug sections and name their
# symbols file, which the debug zip holds with the sections; the read-me and the licences say what
# a Windows admin needs.
mkdir "$TMP/u" "$TMP/d"
(cd "$TMP/u" && python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall()' "$TMP/a/$zip")
(cd "$TMP/d" && python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall()' "$TMP/a/$debugzip")
(cd "$TMP/u" && sha256sum --check --quiet --strict SHA256SUMS) || fail "SHA256SUMS does not match the files"
listed=$(cut -d' ' -f3- "$TMP/u/SHA256SUMS" | sort)
[ "$listed" = "$(grep -vx SHA256SUMS <<<"$want")" ] || fail "SHA256SUMS lists: $listed"
for f in "$TMP"/u/*.exe "$TMP"/u/*.dll "$TMP"/u/*.so; do
  name=$(basename "$f")
  sections=$(i686-w64-mingw32-objdump -h "$f" | awk '$2 ~ /^\./ {print $2}')
  ! grep -q '^\.debug_' <<<"$sections" || fail "$name still has debug sections: $(tr '\n' ' ' <<<"$sections")"
  grep -qx '\.gnu_debuglink' <<<"$sections" || fail "$name does not name its symbols file"
  [ -f "$TMP/d/$name.debug" ] || fail "no $name.debug in $debugzip: $(ls "$TMP/d")"
  if i686-w64-mingw32-objdump -h "$TMP/out/$name" | grep -q ' \.debug_info '; then
    i686-w64-mingw32-objdump -h "$TMP/d/$name.debug" | grep -q ' \.debug_info ' ||
      fail "$name.debug lacks the debug sections of $name"
  fi
done
[ "$(stat -c %s "$TMP/u/libgcrypt-20.dll")" -lt "$(stat -c %s "$TMP/out/libgcrypt-20.dll")" ] ||
  fail "libgcrypt-20.dll was not stripped"
grep -q 'Apache License' "$TMP/u/LICENSE" && grep -q 'Version 2.0, January 2004' "$TMP/u/LICENSE" ||
  fail "LICENSE is not the Apache License 2.0"
for pair in libgcrypt.txt:Libgcrypt libgpg-error.txt:libgpg-error nlohmann-json.txt:nlohmann \
            rapidxml.txt:Kalicinski mingw-w64.txt:mingw-w64 gcc-runtime.txt:'RUNTIME LIBRARY EXCEPTION' \
            'LGPL-2.1.txt:GNU LESSER GENERAL PUBLIC LICENSE'; do
  grep -q "${pair#*:}" "$TMP/u/licenses/${pair%%:*}" || fail "licenses/${pair%%:*} lacks '${pair#*:}'"
  [ "${pair%%:*}" = LGPL-2.1.txt ] || grep -q "text ${pair%%:*}" "$TMP/u/licenses/THIRD-PARTY.txt" ||
    fail "THIRD-PARTY.txt does not name ${pair%%:*}"
done
readme=$(tr -d '\r' <"$TMP/u/README.txt")
for want_text in "AptSweep $version" 'Run as Administrator' 'ioc\' 'AptSweepCli.exe --format jsonl' \
                 '  5  interrupted' 'ioc-load.log' 'SHA256SUMS' 'LICENSE'; do
  grep -qF -- "$want_text" <<<"$readme" || fail "README.txt lacks '$want_text'"
done
[ "$(find "$TMP/u/ioc" -type f)" = "$TMP/u/ioc/.README.txt" ] || fail "ioc/ holds more than its read-me"

# The same files give the same zips, so the pinned hash holds; --demo adds the demo folder and the
# demo feed with its settings.
pack "$TMP/b"
cmp -s "$TMP/a/$zip" "$TMP/b/$zip" && cmp -s "$TMP/a/$debugzip" "$TMP/b/$debugzip" ||
  fail "two packs of the same folder differ"
pack "$TMP/c" --demo --url https://files.example/AptSweep.zip
got=$(entries "$TMP/c/$zip")
for entry in demo/sample.txt demo-feed/config.ini demo-feed/aptsweep-demo-hashes.txt; do
  grep -qx "$entry" <<<"$got" || fail "--demo left $entry out"
done
grep -q '^    url: https://files.example/AptSweep.zip$' "$TMP/c/Windows.Detection.AptSweep.yaml" ||
  fail "--url did not reach the artifact"

# An upload token in config.ini: refused, and nothing is written; --drop-token ships the file with
# the key emptied and everything else as it was. Comments, empty values and other sections pass.
cp "$TMP/out/config.ini" "$TMP/config.orig"
token_case() {  # token_case refused|passes CONTENT [utf16]
  local expect=$1 content=$2
  if [ "${3:-}" = utf16 ]; then
    printf '%s' "$content" | python3 -c 'import sys; sys.stdout.buffer.write(b"\xff\xfe" + sys.stdin.read().encode("utf-16-le"))' \
      >"$TMP/out/config.ini"
  else
    printf '%s' "$content" >"$TMP/out/config.ini"
  fi
  rm -rf "$TMP/t"
  if "$APTSWEEP_SRC/scripts/package" --no-build --from "$TMP/out" --dest "$TMP/t" >"$TMP/pack.log" 2>&1; then
    [ "$expect" = passes ] || fail "packed a config.ini with a token: $content"
  else
    [ "$expect" = refused ] || fail "refused a config.ini without a token ($content): $(cat "$TMP/pack.log")"
    grep -q 'holds an upload token' "$TMP/pack.log" || fail "refusal without a reason: $(cat "$TMP/pack.log")"
    ! grep -q 's3cr3t' "$TMP/pack.log" || fail "the refusal shows the token: $(cat "$TMP/pack.log")"
    [ ! -e "$TMP/t/$zip" ] || fail "a zip was written for a config.ini with a token"
  fi
}
token_case refused $'[upload]\r\nurl=https://collect.example\r\ntoken=s3cr3t\r\n'
token_case refused $'[ui]\nlink=\n[ Upload ]\nTOKEN = s3cr3t\n'
token_case refused $'[upload]\r\ntoken=s3cr3t\r\n' utf16
token_case passes $'[upload]\r\ntoken=\r\n;token=s3cr3t\r\n'
token_case passes $'[upload]\r\ntoken=""\r\n[other]\r\ntoken=s3cr3t\r\n'
printf '[upload]\r\nurl=https://collect.example\r\ntoken = s3cr3t\r\ntimeout=30\r\n' >"$TMP/out/config.ini"
pack "$TMP/e" --drop-token
grep -q 'token of config.ini was left out' "$TMP/pack.log" || fail "--drop-token without a warning: $(cat "$TMP/pack.log")"
shipped=$(python3 -c 'import sys, zipfile; sys.stdout.write(zipfile.ZipFile(sys.argv[1]).read("config.ini").decode())' "$TMP/e/$zip")
[ "$shipped" = $'[upload]\r\nurl=https://collect.example\r\ntoken =\r\ntimeout=30\r' ] ||
  fail "--drop-token shipped: $(cat -A <<<"$shipped")"
cp "$TMP/config.orig" "$TMP/out/config.ini"

# A folder without the console front-end is refused.
rm "$TMP/out/AptSweepCli.exe"
if "$APTSWEEP_SRC/scripts/package" --no-build --from "$TMP/out" --dest "$TMP/d2" >"$TMP/pack.log" 2>&1; then
  fail "packed a folder without AptSweepCli.exe"
fi
grep -q 'lacks AptSweepCli.exe' "$TMP/pack.log" || fail "refusal without a reason: $(cat "$TMP/pack.log")"
echo "package: 1 passed, 0 failed"
