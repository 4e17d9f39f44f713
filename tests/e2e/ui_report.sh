#!/usr/bin/env bash
# Reporting through real clicks, to a real nginx on loopback: the program runs under dbgout.exe,
# which keeps its debugger output, with the Chinese code page so that the lines read as written.
#  1. No component beside the program: 7008 with nothing checked says "加载文件上报模块失败" (its
#     debugger line before it), and only that; once QUploadFile.dll is there, the next 7008
#     loads it and asks for a choice instead.
#  2. Three of five rows checked: those three files, and only they, are on the server under
#     /collect/<computer>/<sha256>/<name> with their exact bytes; upload.log has their three
#     lines; the status ends short ("上报完成").
#  3. The server is down: every checked file fails after its three tries; the status ends long
#     (the failure count and upload.log named).
#  4. A server that never answers, the default timeout (30 s), and 7002 during the run: the file
#     in hand is cancelled and the program ends within 3 s (the README's bound); the other files
#     are logged as not sent.
#  5. The same server, and back (7010) then start (7003) during the run: the old run ends with the
#     file in hand and reports none of the new sweep's rows (the same five files, checked again);
#     7008 while it is still ending changes the status line and starts nothing.
# The back-off between tries is set to 0 (backoff_ms, a setting for tests) but in 3, whose running
# status is looked at while it waits.
# No output of the run (debugger lines, program output, upload.log, nginx's logs) holds the token.
set -uo pipefail
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/ui_lib.sh"
. "$(dirname "$0")/../upload/collect_server.sh"
e2e_init
export LC_ALL=zh_CN.UTF-8
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY

ui_make_app "$E2E_TMP/app" 0
ui_short_dir
trap 'cs_stop; e2e_cleanup; rm -rf "$UI_FIX"' EXIT
ui_make_fixture "$UI_FIX" 20 5   # rows 0..4: d000/f00000.bin .. f00004.bin (the walk is in name order)
token="e2e-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
cs_start "$E2E_TMP/server" "$token" || e2e_fail "nginx did not start"
cs_front hang hang_port || e2e_fail "the hanging server did not start"
fix_win=$(winepath -w "$UI_FIX" 2>/dev/null)
UI_DBG=$E2E_TMP/debugger.txt
DEBUG_TXT=$UI_DBG
LOG=$E2E_TMP/app/upload.log

# set_upload URL TIMEOUT [BACKOFF_MS]: the [upload] section of the program's config.ini (an empty
# TIMEOUT is the default, 30 s; BACKOFF_MS is 0 unless given, "" for the users' 1 s and 2 s).
set_upload() {
  printf '[handle]\r\nvalue=0\r\n[scan]\r\nlive=0\r\n[engine]\r\nfeeds=ioc\r\n[upload]\r\nurl=%s\r\ntoken=%s\r\nverify_tls=1\r\ntimeout=%s\r\nbackoff_ms=%s\r\n' \
    "$1" "$token" "$2" "${3-0}" >"$E2E_TMP/app/config.ini"
  rm -f "$LOG"
}
# Connections the hanging server has taken, and a wait for their number.
hang_log=$E2E_TMP/server/logs/front-hang.log
connections() { grep -c '^connection$' "$hang_log"; }
wait_connections() {
  local end=$(( $(date +%s) + $2 ))
  while [ "$(connections)" -lt "$1" ]; do
    [ "$(date +%s)" -lt "$end" ] || e2e_fail "the hanging server has $(connections) connections after $2 s, expected $1"
    sleep 0.1
  done
}

# Starts the program under dbgout and sweeps the fixture: all five rows found and checked.
start_and_sweep() {
  ui_start "/path:$fix_win"
  ui_click_start "$E2E_WID"
  ui_wait_state finished 30 "the sweep"
}

# lines FILE: its number of lines (0 when missing).
lines() { [ -f "$1" ] && wc -l <"$1" || echo 0; }
wait_lines() {
  local end=$(( $(date +%s) + $3 ))
  while [ "$(lines "$1")" -lt "$2" ]; do
    [ "$(date +%s)" -lt "$end" ] || e2e_fail "$1 has $(lines "$1") lines after $3 s, expected $2"
    sleep 0.2
  done
}
# The message box "提示": waits for it (true, BOX is its window), false after the seconds.
wait_box() {
  local end=$(( $(date +%s) + ${2:-10} )) wid
  while [ "$(date +%s)" -lt "$end" ]; do
    wid=$(e2e_windows '^提示$' | head -n 1)
    if [ -n "$wid" ]; then BOX=$wid; return 0; fi
    sleep 0.2
  done
  return 1
}
close_box() {
  e2e_key "$BOX" Return
  local end=$(( $(date +%s) + 10 ))
  while [ -n "$(e2e_windows '^提示$')" ]; do
    [ "$(date +%s)" -lt "$end" ] || e2e_fail "the message box did not close"
    sleep 0.2
  done
}
# Width in pixels of the status text (item 8012 at 136,62-610,90).
status_width() {
  ui_shot "$E2E_TMP/status.png"
  convert "$E2E_TMP/status.png" -crop 474x28+136+62 +repage -fuzz 10% -trim -format '%w' info: 2>/dev/null
}
check_row() { e2e_click "$E2E_WID" 46 $(( 209 + 34 * $1 )); }
# no_box_after_close: once the window thread has handled a message sent after the box closed,
# any further box of the same command would be there already.
no_box_after_close() {
  local out
  out=$(timeout 20 wine "$UI_PROBE_EXE" sync 2>&1) || e2e_fail "the window did not answer after the box: $out"
  [ -z "$(e2e_windows '^提示$')" ]
}

# --- 1. the component missing, then there ------------------------------------------------------
set_upload "http://127.0.0.1:$CS_HTTP_PORT/collect" 5
rm -f "$E2E_TMP/app/QUploadFile.dll"
start_and_sweep
e2e_click_item "$E2E_WID" 1021 7004          # uncheck all
e2e_click_item "$E2E_WID" 1021 7008
wait_box || e2e_fail "no message box after 7008 without the component"
grep -qx 'Sarnow 加载 ： QUploadFile.dll 失败' "$DEBUG_TXT" || e2e_fail "no debugger line of the failed load"
e2e_screenshot "$E2E_SHOTS/ui-report-no-component.png" "$BOX"
close_box
no_box_after_close || e2e_fail "a second message box after the failed load"
grep -q '^QUploadFile: ' "$DEBUG_TXT" && e2e_fail "the component spoke though it is not there"

cp "$APTSWEEP_OUT/QUploadFile.dll" "$E2E_TMP/app/"
e2e_click_item "$E2E_WID" 1021 7008
wait_box || e2e_fail "no message box for an empty choice"
grep -q '^QUploadFile: sending to http://127.0.0.1:' "$DEBUG_TXT" || e2e_fail "the component was not loaded at the second 7008"
[ "$(grep -c '^Sarnow' "$DEBUG_TXT")" = 1 ] || e2e_fail "the second 7008 failed to load the component"
close_box

# --- 2. three of five ----------------------------------------------------------------------------
e2e_click_item "$E2E_WID" 1021 7004          # check all
check_row 1
check_row 3
e2e_click_item "$E2E_WID" 1021 7008
ui_wait_state reporting 10 "the clean run"
ui_wait_state reported 30 "the clean run"
wait_lines "$LOG" 3 5
e2e_screenshot "$E2E_SHOTS/ui-report-done.png" "$E2E_WID"
width=$(status_width)
e2e_log "status after the clean run: $width px wide"
[ -n "$width" ] && [ "$width" -lt 100 ] || e2e_fail "the status after a clean run is $width px wide, not the short \"上报完成\""
[ "$(lines "$LOG")" = 3 ] || e2e_fail "upload.log has $(lines "$LOG") lines, expected 3"
computer=$(ls "$CS_ROOT/collect")   # the one folder: the computer's name
[ "$(echo "$computer" | wc -l)" = 1 ] || e2e_fail "more than one computer folder: $computer"
for i in 0 2 4; do
  name=$(printf 'f%05d.bin' "$i")
  sha=$(sha256sum "$UI_FIX/d000/$name" | cut -d' ' -f1)
  stored=$CS_ROOT/collect/$computer/$sha/$name
  [ -f "$stored" ] || e2e_fail "not on the server: $stored ($(find "$CS_ROOT" -type f | head -n 5))"
  [ "$(sha256sum "$stored" | cut -d' ' -f1)" = "$sha" ] || e2e_fail "$stored does not have the file's bytes"
  grep -qP "\t[^\t]*\\\\$name\t[0-9]+\t$sha\thttp 201\t1\r?\$" "$LOG" || e2e_fail "no log line for $name: $(cat "$LOG")"
done
[ "$(find "$CS_ROOT/collect" -type f | wc -l)" = 3 ] || e2e_fail "the server holds other files: $(find "$CS_ROOT/collect" -type f)"
e2e_click_item "$E2E_WID" 1021 7002
e2e_wait_exit "$E2E_PID" 30
[ "$E2E_RC" -eq 1 ] || e2e_fail "exit code $E2E_RC after 7002, expected 1"

# --- 3. the server is down -------------------------------------------------------------------------
set_upload "http://127.0.0.1:$(cs_free_port)/collect" 2 ""
start_and_sweep
e2e_click_item "$E2E_WID" 1021 7004          # uncheck all, then two rows
check_row 0
check_row 1
started=$(date +%s)
e2e_click_item "$E2E_WID" 1021 7008
ui_wait_state reporting 10 "the run to a server that is down"
running=$(status_width)
ui_wait_state reported 30 "the run to a server that is down"
wait_lines "$LOG" 2 5
e2e_screenshot "$E2E_SHOTS/ui-report-failed.png" "$E2E_WID"
width=$(status_width)
e2e_log "status while running: $running px, after the failed run: $width px"
[ "$(grep -c $'\twinhttp 12029 cannot connect\t3\r$' "$LOG")" = 2 ] || e2e_fail "expected two failures after three tries: $(cat "$LOG")"
[ $(( $(date +%s) - started )) -le 20 ] || e2e_fail "two files to a server that is down took over 20 s"
[ -n "$width" ] && [ "$width" -gt 250 ] && [ "$width" != "$running" ] ||
  e2e_fail "the status after a failed run is $width px wide (while running: $running): not the failure count"
e2e_click_item "$E2E_WID" 1021 7002
e2e_wait_exit "$E2E_PID" 30

# --- 4. closing during a run -----------------------------------------------------------------------
set_upload "http://127.0.0.1:$hang_port/collect" ""
start_and_sweep                                 # all five checked
before=$(connections)
e2e_click_item "$E2E_WID" 1021 7008
wait_connections $(( before + 1 )) 10           # the first file's try is under way
closed=$(date +%s%N)
e2e_click_item "$E2E_WID" 1021 7002
e2e_wait_exit "$E2E_PID" 30
close_ms=$(( ($(date +%s%N) - closed) / 1000000 ))
e2e_log "closing during a hung try (timeout 30 s): the program ended $close_ms ms after the click"
[ "$E2E_RC" -eq 1 ] || e2e_fail "exit code $E2E_RC after closing during a run, expected 1"
[ "$close_ms" -le 3000 ] || e2e_fail "closing during a run took $close_ms ms, over the README's 3 s"
[ "$(lines "$LOG")" = 5 ] || e2e_fail "closing during a run: upload.log has $(lines "$LOG") lines, expected 5: $(cat "$LOG")"
[ "$(grep -c $'\tcancelled\t1\r$' "$LOG")" = 1 ] || e2e_fail "the file in hand is not logged cancelled: $(cat "$LOG")"
[ "$(grep -c $'\t-\t-\tnot sent (cancelled)\t0\r$' "$LOG")" = 4 ] ||
  e2e_fail "the files not reached are not logged as not sent: $(cat "$LOG")"
[ $(( $(connections) - before )) = 1 ] || e2e_fail "closing during a run: $(( $(connections) - before )) connections, expected 1"

# --- 5. a new sweep during a run ---------------------------------------------------------------------
before=$(connections)
set_upload "http://127.0.0.1:$hang_port/collect" 5
start_and_sweep
e2e_click_item "$E2E_WID" 1021 7008
wait_connections $(( before + 1 )) 10
e2e_click_item "$E2E_WID" 1021 7010
ui_wait_state idle 10 "back during a run"
ui_click_start "$E2E_WID"
ui_wait_state finished 30 "the new sweep"
# The old run still has its file in hand (three tries of 5 s, time enough for the new sweep on a
# loaded machine): 7008 says so in the status line.
[ "$(lines "$LOG")" = 0 ] || e2e_fail "the old run ended before the new sweep did: $(cat "$LOG")"
ui_shot "$E2E_TMP/ending-a.png"
e2e_click_item "$E2E_WID" 1021 7008
ui_wait_region_change "$E2E_TMP/ending-a.png" 136 62 474 28 5 ||
  e2e_fail "7008 while the cut-off run ends left the status line as it was"
[ "$(lines "$LOG")" = 0 ] || e2e_fail "the old run ended while the status was checked: $(cat "$LOG")"
no_box_after_close || e2e_fail "a message box after 7008 while the cut-off run ends"
e2e_screenshot "$E2E_SHOTS/ui-report-still-ending.png" "$E2E_WID"
wait_lines "$LOG" 1 30                          # the file in hand, after its three tries
# An old run that went on would take the new sweep's next checked row at once.
sleep 2
[ "$(lines "$LOG")" = 1 ] || e2e_fail "a new sweep during a run: upload.log has $(lines "$LOG") lines: $(cat "$LOG")"
[ $(( $(connections) - before )) = 3 ] ||
  e2e_fail "a new sweep during a run: $(( $(connections) - before )) connections, expected the three tries of the file in hand"
grep -q $'\twinhttp 1[0-9]* timeout\t3\r$' "$LOG" || e2e_fail "the file in hand did not end in its timeouts: $(cat "$LOG")"
e2e_click_item "$E2E_WID" 1021 7002
e2e_wait_exit "$E2E_PID" 30
[ "$E2E_RC" -eq 1 ] || e2e_fail "exit code $E2E_RC after a new sweep during a run, expected 1"

# --- the token --------------------------------------------------------------------------------------
for f in "$DEBUG_TXT" "$E2E_TMP/start.log" "$LOG" "$E2E_TMP/server/logs/"*; do
  grep -qF -- "$token" "$f" && e2e_fail "the token appears in $f"
done
[ "$(grep -c '^QUploadFile: ' "$DEBUG_TXT")" -ge 11 ] || e2e_fail "the component's debugger lines are missing"
e2e_log "ok"
