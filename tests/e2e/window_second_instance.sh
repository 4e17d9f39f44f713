#!/usr/bin/env bash
# A second AptSweep.exe while one runs ends at once with -1 (255 as the shell sees it), shows no
# window, and leaves the first running and answering.
set -uo pipefail
. "$(dirname "$0")/lib.sh"
e2e_init

e2e_start AptSweep.exe
first=$E2E_PID
e2e_wait_window
wid=$E2E_WID

e2e_start AptSweep.exe
second=$E2E_PID
e2e_wait_exit "$second" 30
[ "$E2E_RC" -eq 255 ] || e2e_fail "second instance exited with $E2E_RC, expected 255 (-1)"
count=$(e2e_windows "^AptSweep$" | wc -l)
[ "$count" -eq 1 ] || e2e_fail "$count AptSweep windows after the second start, expected 1"
kill -0 "$first" 2>/dev/null || e2e_fail "the first instance ended"

# The first still answers: a click on 7002 closes it normally.
E2E_PID=$first
e2e_click_item "$wid" 1021 7002
e2e_wait_exit "$first" 20
[ "$E2E_RC" -eq 1 ] || e2e_fail "first instance exited with $E2E_RC, expected 1"
e2e_log "ok"
