#!/usr/bin/env bash
# A whole sweep in the main window with real input: start from the start control on a fixture
# folder with a known feed, pause and continue, let it finish; the rows are drawn and checked,
# select-all unchecks and checks them, the skinned bar and the wheel scroll them, a tip shows a
# row's text; back returns to the start page. Screenshots of the start, sweeping and results
# pages stay in the build folder (ui-start.png, ui-sweeping.png, ui-results.png).
set -uo pipefail
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/ui_lib.sh"
e2e_init

ui_make_app "$E2E_TMP/app" 0
ui_short_dir
ui_make_fixture "$UI_FIX" 30000 40   # 30,000 files, 40 of them in the feed
fix_win=$(winepath -w "$UI_FIX" 2>/dev/null)

ui_start "/path:$fix_win"
e2e_screenshot "$E2E_SHOTS/ui-start.png" "$E2E_WID"
ui_shot "$E2E_TMP/start.png"

# Start, then pause at once: the file in hand and the percentage stand still while paused.
ui_click_start "$E2E_WID"
ui_wait_state scanning 10 "the start control"
e2e_click_item "$E2E_WID" 1021 7005
# The files in flight at the pause still come out; from then on nothing moves for as long as the
# pause lasts (1.2 s looked at).
ui_wait_still 172 60 578 70 10 || e2e_fail "the file in hand or the percentage did not stand still after the pause"
cp "$E2E_TMP/still.png" "$E2E_TMP/p1.png"
sleep 1.2
ui_shot "$E2E_TMP/p2.png"
ui_same_region "$E2E_TMP/p1.png" "$E2E_TMP/p2.png" 172 60 578 70 ||
  e2e_fail "the file in hand or the percentage moved while paused"
e2e_screenshot "$E2E_SHOTS/ui-sweeping.png" "$E2E_WID"
ui_same_region "$E2E_TMP/start.png" "$E2E_TMP/p2.png" 0 40 780 276 &&
  e2e_fail "the sweeping page did not replace the start page"
e2e_click_item "$E2E_WID" 1021 7005   # continue
ui_wait_region_change "$E2E_TMP/p2.png" 172 60 578 70 10 ||
  e2e_fail "the sweep did not continue after the second click of 7005"

# Finished: the back control appears where stop was (measured against the paused page).
ui_wait_state finished 60 "the sweep"
ui_shot "$E2E_TMP/finished.png"
ui_same_region "$E2E_TMP/p2.png" "$E2E_TMP/finished.png" 664 494 96 32 && e2e_fail "the finished page shows no back control"
e2e_screenshot "$E2E_SHOTS/ui-results.png" "$E2E_WID"
ui_shot "$E2E_TMP/done.png"

# Rows: drawn (the list is not its plain background) and checked; select-all toggles them.
ui_region_colours "$E2E_TMP/done.png" 16 192 748 288 | awk '{ exit !($1 > 8) }' ||
  e2e_fail "the results list shows no rows"
e2e_click_item "$E2E_WID" 1021 7004
ui_wait_region_change "$E2E_TMP/done.png" 16 192 748 288 5 || e2e_fail "select-all changed nothing"
ui_shot "$E2E_TMP/unchecked.png"
e2e_click_item "$E2E_WID" 1021 7004
ui_wait_region_same "$E2E_TMP/done.png" 16 192 60 288 5 ||
  e2e_fail "a second click of select-all did not check every row again"
ui_shot "$E2E_TMP/checked.png"

# The skinned bar: a click on its lower band and on the track below the thumb scroll the rows.
e2e_click "$E2E_WID" 755 477          # lower band (5 px at the bottom of the bar)
ui_wait_region_change "$E2E_TMP/checked.png" 16 192 748 288 5 || e2e_fail "the bar's lower band did not scroll"
ui_ready "after the lower band"
ui_shot "$E2E_TMP/bar1.png"
e2e_click "$E2E_WID" 755 400          # track below the thumb: a page
ui_wait_region_change "$E2E_TMP/bar1.png" 16 192 748 288 5 || e2e_fail "a page click on the bar did not scroll"
ui_ready "after the page click"
ui_shot "$E2E_TMP/bar2.png"

# The wheel over the rows (the list has the focus after a click on a row's text).
e2e_click "$E2E_WID" 400 300
xdotool click 4 click 4 click 4
ui_wait_region_change "$E2E_TMP/bar2.png" 16 192 748 288 5 || e2e_fail "the wheel did not scroll the rows"

# Dragging the thumb: back to the top with the wheel, then the thumb (at the top of the track)
# dragged to the bottom.
xdotool click 4 click 4 click 4 click 4 click 4 click 4
ui_wait_still 16 192 748 288 5 || e2e_fail "the rows did not come to rest after the wheel"
cp "$E2E_TMP/still.png" "$E2E_TMP/top.png"
xdotool mousemove --window "$E2E_WID" 755 205 && sleep 0.15
xdotool mousedown 1
for y in 240 300 360 420 470; do xdotool mousemove --window "$E2E_WID" 755 $y; sleep 0.1; done
xdotool mouseup 1
ui_wait_region_change "$E2E_TMP/top.png" 16 192 748 288 5 || e2e_fail "dragging the thumb did not scroll"
ui_wait_still 16 192 748 288 5 || e2e_fail "the rows did not come to rest after the drag"
cp "$E2E_TMP/still.png" "$E2E_TMP/dragged.png"
ui_same_region "$E2E_TMP/top.png" "$E2E_TMP/dragged.png" 746 192 18 60 && e2e_fail "the thumb did not leave the top"

# A tip under the pointer after resting on a row: a new picture appears 20 px below the pointer.
xdotool mousemove --window "$E2E_WID" 300 262
ui_ready "the pointer over a row"
ui_shot "$E2E_TMP/notip.png"
xdotool mousemove --window "$E2E_WID" 302 264
ui_wait_region_change "$E2E_TMP/notip.png" 302 290 200 24 5 || e2e_fail "no tip appeared over a row"
ui_ready "the tip"
e2e_screenshot "$E2E_SHOTS/ui-tip.png" "$E2E_WID"

# Back, straight from the tip (which holds the foreground): the start page returns.
e2e_click_item "$E2E_WID" 1021 7010
ui_wait_state idle 10 "back"
# Once the window has had the foreground, Wine may report its place a few pixels off: compare
# the start page's inner part only.
ui_wait_region_same "$E2E_TMP/start.png" 30 60 700 230 5 || e2e_fail "back did not return to the start page"

e2e_click_item "$E2E_WID" 1021 7002
e2e_wait_exit "$E2E_PID" 30
[ "$E2E_RC" -eq 1 ] || e2e_fail "exit code $E2E_RC after 7002, expected 1"
e2e_log "ok"
