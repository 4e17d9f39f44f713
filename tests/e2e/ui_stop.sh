#!/usr/bin/env bash
# Stop during a sweep, with real input: with findings the window lands on the results page (rows
# drawn, back control shown); without findings it returns to the start page.
set -uo pipefail
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/ui_lib.sh"
e2e_init

# One file at a time: the sweep must still be running some seconds after its start, on any machine.
ui_make_app "$E2E_TMP/app" 0 'live=0\r\nworkers=1\r\n'
ui_short_dir
ui_make_fixture "$UI_FIX/found" 40000 20   # the findings come first in the walk
ui_make_fixture "$UI_FIX/clean" 40000 0

# stop_sweep FOLDER: starts the program on FOLDER, starts the sweep, stops it while it runs.
stop_sweep() {
  ui_start "/path:$(winepath -w "$1" 2>/dev/null)"
  ui_shot "$E2E_TMP/start.png"
  ui_click_start "$E2E_WID"
  ui_wait_state scanning 10 "the start of the sweep of $1"
  ui_shot "$E2E_TMP/running.png"
  # Still sweeping: the stop control is there and the file in hand moves.
  ui_wait_region_change "$E2E_TMP/running.png" 172 90 440 40 5 || e2e_fail "the sweep of $1 was not running"
  e2e_click_item "$E2E_WID" 1021 7006
}

# With findings: the results page, rows drawn, back (7010) where stop was.
stop_sweep "$UI_FIX/found"
ui_wait_state finished 20 "stop with findings"
ui_shot "$E2E_TMP/stopped.png"
ui_same_region "$E2E_TMP/running.png" "$E2E_TMP/stopped.png" 664 494 96 32 && e2e_fail "stop with findings: no result commands"
e2e_screenshot "$E2E_SHOTS/ui-stopped-found.png" "$E2E_WID"
ui_region_colours "$E2E_TMP/stopped.png" 16 192 748 288 | awk '{ exit !($1 > 8) }' ||
  e2e_fail "stop with findings: the results list shows no rows"
ui_same_region "$E2E_TMP/start.png" "$E2E_TMP/stopped.png" 30 60 700 230 &&
  e2e_fail "stop with findings went back to the start page"
e2e_click_item "$E2E_WID" 1021 7002
e2e_wait_exit "$E2E_PID" 30

# Without findings: the start page again.
stop_sweep "$UI_FIX/clean"
ui_wait_state idle 20 "stop without findings"
ui_wait_region_same "$E2E_TMP/start.png" 30 60 700 230 5 || e2e_fail "stop without findings did not return to the start page"
e2e_screenshot "$E2E_SHOTS/ui-stopped-clean.png" "$E2E_WID"
e2e_click_item "$E2E_WID" 1021 7002
e2e_wait_exit "$E2E_PID" 30
[ "$E2E_RC" -eq 1 ] || e2e_fail "exit code $E2E_RC after 7002, expected 1"
e2e_log "ok"
