#!/usr/bin/env bash
# What the window says about a sweep's scope, with real input: with /path: the start page names
# the folder instead of the fixed drives (ui-start-folder.png); over a tree with a file held open
# by another program and a file over 100 MiB, the finished page shows the coverage line below the
# status line when something was found (ui-finished-found.png) and in the empty list's place when
# nothing was (ui-finished-nothing.png), the result commands shown in both.
set -uo pipefail
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/ui_lib.sh"
: "${APTSWEEP_TEST_BIN:?}"
e2e_init
ui_need_helper

ui_make_app "$E2E_TMP/app" 0
ui_short_dir
ui_make_fixture "$UI_FIX/found" 3000 3
ui_make_fixture "$UI_FIX/clean" 3000 0
for tree in found clean; do
  truncate -s 101M "$UI_FIX/$tree/big.bin"   # sparse: nothing is written
  printf 'held open\n' >"$UI_FIX/$tree/locked.bin"
done

# The start page's second start control (8013), without and with /path:.
ui_start
ui_shot "$E2E_TMP/start-drives.png"
e2e_click_item "$E2E_WID" 1021 7002
e2e_wait_exit "$E2E_PID" 30

# sweep FOLDER SHOT [START_SHOT]: the program on FOLDER with its locked.bin held open by another
# program, swept to the end; the finished page is kept as SHOT (and the start page as START_SHOT).
sweep() {
  wine "$UI_HELPER" hold "$(winepath -w "$1/locked.bin" 2>/dev/null)" 120 >"$E2E_TMP/lock.txt" 2>&1 &
  lock_pid=$!
  E2E_PIDS+=("$lock_pid")
  for _ in $(seq 1 200); do grep -q held "$E2E_TMP/lock.txt" 2>/dev/null && break; sleep 0.05; done
  grep -q held "$E2E_TMP/lock.txt" || e2e_fail "could not hold $1/locked.bin open: $(cat "$E2E_TMP/lock.txt")"
  ui_start "/path:$(winepath -w "$1" 2>/dev/null)"
  ui_shot "$E2E_TMP/start.png"
  [ -n "${3:-}" ] && e2e_screenshot "$E2E_SHOTS/$3" "$E2E_WID"
  ui_click_start "$E2E_WID"
  ui_wait_state finished 60 "the sweep of $1"
  ui_shot "$E2E_TMP/done.png"
  # The sweep page has replaced the start page.
  ui_same_region "$E2E_TMP/start.png" "$E2E_TMP/done.png" 0 40 780 112 && e2e_fail "the sweep of $1 left the start page shown"
  e2e_screenshot "$E2E_SHOTS/$2" "$E2E_WID"
  kill "$lock_pid" 2>/dev/null
}

sweep "$UI_FIX/found" ui-finished-found.png ui-start-folder.png
cp "$E2E_TMP/start.png" "$E2E_TMP/start-folder.png"
ui_same_region "$E2E_TMP/start-drives.png" "$E2E_TMP/start-folder.png" 140 410 500 22 &&
  e2e_fail "with /path: the start page still names the fixed drives"
# Found: a line below the status line (text on the panel's colour), the rows in the list.
ui_region_colours "$E2E_TMP/done.png" 172 88 300 14 | awk '{ exit !($1 > 4) }' ||
  e2e_fail "no coverage line below the status line"
ui_region_colours "$E2E_TMP/done.png" 16 192 748 100 | awk '{ exit !($1 > 8) }' || e2e_fail "the rows are not shown"
e2e_click_item "$E2E_WID" 1021 7002
e2e_wait_exit "$E2E_PID" 30

sweep "$UI_FIX/clean" ui-finished-nothing.png
# Nothing found: the line in the list's place (text on the list's colour, centred), no line below
# the status line, the commands as always (back where stop was).
ui_region_colours "$E2E_TMP/done.png" 200 300 380 40 | awk '{ exit !($1 > 2) }' ||
  e2e_fail "nothing found: no coverage line in the list's place"
ui_region_colours "$E2E_TMP/done.png" 172 88 300 14 | awk '{ exit !($1 == 1) }' ||
  e2e_fail "nothing found: a line below the status line as well"
e2e_click_item "$E2E_WID" 1021 7002
e2e_wait_exit "$E2E_PID" 30
[ "$E2E_RC" -eq 1 ] || e2e_fail "exit code $E2E_RC after 7002, expected 1"
e2e_log "ok"
