#!/usr/bin/env bash
# A fault in the window program (here the stand-in engine overflows its stack while it loads, on
# the window thread, when the start control is clicked) ends it with exit code 3 after one
# "internal error" line on the debugger output, never with the 1 of a normal end.
set -uo pipefail
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/ui_lib.sh"
: "${APTSWEEP_TEST_BIN:?}"
e2e_init

ui_make_app "$E2E_TMP/app" 0
rm -f "$E2E_TMP/app/ZQNIOC.so"
cp "$APTSWEEP_TEST_BIN/fake_engine/ZQNIOC.so" "$E2E_TMP/app/"
printf '[fake]\r\ncrash=init-overflow\r\n' >>"$E2E_TMP/app/config.ini"
mkdir -p "$E2E_TMP/tree" && echo x >"$E2E_TMP/tree/a.txt"

# Wine shows a program's debugger output in its own log, on these channels.
export WINEDEBUG=-all,warn+seh,warn+debugstr
e2e_start "$E2E_TMP/app/AptSweep.exe" "/path:$(winepath -w "$E2E_TMP/tree" 2>/dev/null)"
e2e_wait_window AptSweep
ui_wait_active "$E2E_WID" "the main window"
ui_ready "after the start"
e2e_click_item "$E2E_WID" 1021 7003
e2e_wait_exit "$E2E_PID" 30
[ "$E2E_RC" -eq 3 ] || e2e_fail "exit code $E2E_RC after the fault, expected 3"
# Wine either hands the overflow to the filter or, with no stack left for it, ends the thread
# outright; the guard reports both.
n=$(grep -ac -e 'OutputDebugString.*"AptSweep: internal error: exception 0xC00000FD at 0x[0-9A-F]\{8\}\\n"' \
  -e 'OutputDebugString.*"AptSweep: internal error: the main thread ended abnormally (code 0x[0-9A-F]\{8\})\\n"' \
  "$E2E_TMP/start.log")
[ "$n" = 1 ] || e2e_fail "the debugger output holds $n internal-error lines: $(grep -a internal "$E2E_TMP/start.log")"
e2e_log "ok"
