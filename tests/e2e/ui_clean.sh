#!/usr/bin/env bash
# Cleaning in the cleaning edition, with real clicks and real processes: a running detected
# program of ours is ended and deleted while one of the same name in another folder keeps
# running; a detected file held open without sharing by a process that cleaning cannot end stays,
# and its row stays unchecked; a row unchecked by hand and every file that was not checked keep
# their bytes (the whole fixture hashed before and after). Once the holder is gone, a second run
# takes the rest and the page shows the list cleaned. Screenshots: ui-cleaned.png (the page after
# the first run), ui-cleaned-all.png.
set -uo pipefail
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/ui_lib.sh"
e2e_init

ui_need_helper
ui_make_app "$E2E_TMP/app" 1
ui_short_dir
mkdir -p "$UI_FIX/run" "$UI_FIX/docs" "$UI_FIX/held" "$E2E_TMP/elsewhere" "$E2E_TMP/holder"
cp "$UI_HELPER" "$UI_FIX/run/implant.exe"
cp "$UI_HELPER" "$E2E_TMP/elsewhere/implant.exe"   # same name, same bytes, not swept
cp "$UI_HELPER" "$E2E_TMP/holder/holder.exe"
printf 'first implant payload\n' >"$UI_FIX/docs/evil-a.bin"
printf 'second implant payload\n' >"$UI_FIX/docs/evil-b.bin"
printf 'locked implant payload\n' >"$UI_FIX/held/locked.bin"
for f in run/notes.txt docs/readme.txt docs/report.doc held/evil-a.bin.txt; do
  printf 'clean file %s\n' "$f" >"$UI_FIX/$f"
done
for f in run/implant.exe docs/evil-a.bin docs/evil-b.bin held/locked.bin; do
  echo "$(sha256sum "$UI_FIX/$f" | cut -d' ' -f1);E2E.Clean.$(basename "$f")"
done >"$UI_APP/ioc/e2e-clean.txt"

win() { winepath -w "$1" 2>/dev/null; }
fix_win=$(win "$UI_FIX")
hash_tree() { (cd "$UI_FIX" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }

# Rows follow the sweep's walk order; the helper walks the same way.
mapfile -t walk < <(wine "$UI_HELPER" walk "$fix_win" 2>/dev/null | tr -d '\r')
rows=()
for p in "${walk[@]}"; do
  case "$p" in *\\implant.exe|*\\evil-a.bin|*\\evil-b.bin|*\\locked.bin) rows+=("${p##*\\}") ;; esac
done
[ "${#rows[@]}" -eq 4 ] || e2e_fail "walk order: ${rows[*]}"
row_of() { local i; for i in "${!rows[@]}"; do [ "${rows[$i]}" = "$1" ] && { echo "$i"; return; }; done; }
box_y() { echo $(( 209 + 34 * $1 )); }   # centre of row i's check box; the list starts at y 192

wine "$UI_FIX/run/implant.exe" sleep 120 >/dev/null 2>&1 &
implant_pid=$!; E2E_PIDS+=("$implant_pid")
wine "$E2E_TMP/elsewhere/implant.exe" sleep 120 >/dev/null 2>&1 &
other_pid=$!; E2E_PIDS+=("$other_pid")

ui_start "/path:$fix_win"
app_pid=$E2E_PID
ui_shot "$E2E_TMP/start.png"
ui_click_start "$E2E_WID"
ui_wait_state finished 30 "the sweep"
ui_shot "$E2E_TMP/finished.png"
ui_same_region "$E2E_TMP/start.png" "$E2E_TMP/finished.png" 664 494 96 32 && e2e_fail "the finished page shows no commands"
kill -0 "$implant_pid" 2>/dev/null || e2e_fail "the implant was not running during the sweep"

# Now the holder: a process that cleaning has no reason to end keeps locked.bin open.
wine "$E2E_TMP/holder/holder.exe" hold "$(win "$UI_FIX/held/locked.bin")" 120 >"$E2E_TMP/holder.log" 2>&1 &
holder_pid=$!; E2E_PIDS+=("$holder_pid")
for _ in $(seq 1 200); do grep -q held "$E2E_TMP/holder.log" 2>/dev/null && break; sleep 0.05; done
grep -q held "$E2E_TMP/holder.log" || e2e_fail "the holder did not open the file: $(cat "$E2E_TMP/holder.log")"

# Uncheck evil-b's row by hand; keep the look of a checked and an unchecked box.
b=$(row_of evil-b.bin)
e2e_click "$E2E_WID" 46 "$(box_y "$b")"
xdotool mousemove --window "$E2E_WID" 390 150
ui_wait_region_change "$E2E_TMP/finished.png" 40 $(( $(box_y "$b") - 6 )) 13 13 5 ||
  e2e_fail "the click did not uncheck evil-b's row"
ui_ready "after the click on evil-b's box"
ui_shot "$E2E_TMP/before.png"
convert "$E2E_TMP/before.png" -crop "13x13+40+$(( $(box_y "$b") - 6 ))" +repage "$E2E_TMP/box-off.png"
a=$(row_of evil-a.bin)
convert "$E2E_TMP/before.png" -crop "13x13+40+$(( $(box_y "$a") - 6 ))" +repage "$E2E_TMP/box-on.png"
compare -metric AE "$E2E_TMP/box-on.png" "$E2E_TMP/box-off.png" null: 2>/dev/null &&
  e2e_fail "the click did not uncheck evil-b's row"
hash_tree >"$E2E_TMP/before.sha"

e2e_click_item "$E2E_WID" 1021 7011
ui_wait_state cleaned 30 "the first cleaning run"
for _ in $(seq 1 100); do kill -0 "$implant_pid" 2>/dev/null || break; sleep 0.05; done   # its end, once ended
kill -0 "$implant_pid" 2>/dev/null && e2e_fail "the detected running program was not ended"
[ -e "$UI_FIX/run/implant.exe" ] && e2e_fail "the ended program's file is still there"
[ -e "$UI_FIX/docs/evil-a.bin" ] && e2e_fail "evil-a.bin was not deleted"
kill -0 "$other_pid" 2>/dev/null || e2e_fail "the program of the same name in another folder was ended"
xdotool mousemove --window "$E2E_WID" 390 150
ui_ready "after the first cleaning run"
e2e_screenshot "$E2E_SHOTS/ui-cleaned.png" "$E2E_WID"
ui_shot "$E2E_TMP/after.png"

# Every file but the two cleaned ones has its bytes; nothing new appeared (no ".at" left behind).
grep -v -e ' ./run/implant.exe$' -e ' ./docs/evil-a.bin$' "$E2E_TMP/before.sha" >"$E2E_TMP/expected.sha"
hash_tree >"$E2E_TMP/after.sha"
diff "$E2E_TMP/expected.sha" "$E2E_TMP/after.sha" >&2 || e2e_fail "files that were not cleaned changed"

# Two rows are left, in their old order: evil-b (unchecked by hand) and locked.bin (still there,
# so unchecked by the run). Both boxes show unchecked.
for i in 0 1; do
  convert "$E2E_TMP/after.png" -crop "13x13+40+$(( $(box_y $i) - 6 ))" +repage "$E2E_TMP/left-$i.png"
  compare -metric AE "$E2E_TMP/left-$i.png" "$E2E_TMP/box-off.png" null: 2>/dev/null ||
    e2e_fail "row $i after cleaning does not show an unchecked box"
done
convert "$E2E_TMP/after.png" -crop "13x13+40+$(( $(box_y 2) - 6 ))" +repage "$E2E_TMP/left-2.png"
compare -metric AE "$E2E_TMP/left-2.png" "$E2E_TMP/box-off.png" null: 2>/dev/null &&
  e2e_fail "more than two rows are left"

# A second click with nothing checked changes nothing.
e2e_click_item "$E2E_WID" 1021 7011
ui_wait_state cleaned 30 "the run with nothing checked"
hash_tree | diff "$E2E_TMP/expected.sha" - >&2 || e2e_fail "a run with nothing checked changed files"

# The holder goes; select-all (off, then on) checks both rows; the run takes them and the page
# says the list is cleaned.
kill "$holder_pid" 2>/dev/null
wait "$holder_pid" 2>/dev/null
e2e_click_item "$E2E_WID" 1021 7004
e2e_click_item "$E2E_WID" 1021 7004
xdotool mousemove --window "$E2E_WID" 390 150
ui_wait_region_change "$E2E_TMP/after.png" 40 $(( $(box_y 0) - 6 )) 13 $(( 34 + 13 )) 5 ||
  e2e_fail "select-all (off, then on) did not check the two rows"
ui_ready "after select-all"
ui_shot "$E2E_TMP/second.png"
e2e_click_item "$E2E_WID" 1021 7011
ui_wait_state cleaned 30 "the run once the holder had gone"
[ -e "$UI_FIX/held/locked.bin" ] && e2e_fail "locked.bin was not cleaned once its holder had gone"
[ -e "$UI_FIX/docs/evil-b.bin" ] && e2e_fail "evil-b.bin was not cleaned"
xdotool mousemove --window "$E2E_WID" 390 150
ui_ready "after the last cleaning run"
ui_shot "$E2E_TMP/cleaned-all.png"
ui_same_region "$E2E_TMP/second.png" "$E2E_TMP/cleaned-all.png" 16 40 748 140 && e2e_fail "the status did not change after the list was cleaned"
e2e_screenshot "$E2E_SHOTS/ui-cleaned-all.png" "$E2E_WID"
ls "$UI_FIX"/*/*.at 2>/dev/null && e2e_fail "a renamed file was left behind"

e2e_click_item "$E2E_WID" 1021 7002
e2e_wait_exit "$app_pid" 30
[ "$E2E_RC" -eq 1 ] || e2e_fail "exit code $E2E_RC after 7002, expected 1"
kill -0 "$other_pid" 2>/dev/null || e2e_fail "the other program did not survive the whole test"
e2e_log "ok"
