#!/usr/bin/env bash
# The main window under Xvfb with real input: it appears on its start page (screenshot kept in
# the build folder), Enter and Escape do not close it, a click on 7002 closes it with exit code 1.
set -uo pipefail
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/ui_lib.sh"
e2e_init

e2e_start AptSweep.exe
e2e_wait_window
e2e_geometry "$E2E_WID"
[ "$W" -eq 780 ] && [ "$H" -eq 540 ] || e2e_fail "main window is ${W}x${H}, expected the layout's 780x540"
ui_wait_active "$E2E_WID" "the main window"
ui_ready "the first paint and the shadow"
e2e_screenshot "$E2E_SHOTS/main-window.png" "$E2E_WID"
e2e_log "screenshot: $E2E_SHOTS/main-window.png"

# The picture is not blank: the start page has many colours (text, images, buttons).
colours=$(convert "$E2E_SHOTS/main-window.png" -format %k info: 2>/dev/null || echo 0)
[ "$colours" -gt 50 ] || e2e_fail "the window looks blank ($colours colours)"

# Enter and Escape: the window stays.
e2e_click "$E2E_WID" 390 470        # focus the window on an empty spot of the start page
e2e_key "$E2E_WID" Escape
e2e_key "$E2E_WID" Return
# Once the window thread has handled them (and what they may have started), it still runs.
out=$(timeout 20 wine "$UI_PROBE_EXE" sync 2>&1) || e2e_fail "Enter or Escape closed the window: $out"
ui_ready "after Enter and Escape"
kill -0 "$E2E_PID" 2>/dev/null || e2e_fail "Enter or Escape closed the window"
[ -n "$(e2e_windows "^AptSweep$")" ] || e2e_fail "the window disappeared after Enter/Escape"

e2e_click_item "$E2E_WID" 1021 7002
e2e_wait_exit "$E2E_PID" 20
[ "$E2E_RC" -eq 1 ] || e2e_fail "exit code after 7002 is $E2E_RC, expected 1"
e2e_log "ok"
