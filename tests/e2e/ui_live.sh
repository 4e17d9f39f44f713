#!/usr/bin/env bash
# The window's live step in the cleaning edition with real clicks, real processes and a real
# loopback connection: a program of ours (its bytes made unique) runs from a folder outside the
# swept one, a listener and a client hold a TCP connection, the test prefix's hosts file names an
# indicator domain (put back at the end). After a sweep of another folder, clean (7011) ends the
# running program and deletes its file; the listener, the client and the hosts file are left alone;
# a second clean, with only the rows that name no file checked, changes the status line and
# nothing else. Screenshots: ui-live.png (the results page), ui-live-no-files.png.
set -uo pipefail
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/ui_lib.sh"
. "$(dirname "$0")/live_lib.sh"
LIVE_FAIL=e2e_fail
e2e_init

ui_need_helper
ui_make_app "$E2E_TMP/app" 1 'live=1\r\n'
ui_short_dir
trap 'live_stop_helpers; live_hosts_restore; e2e_cleanup; rm -rf "$UI_FIX"' EXIT
printf 'a clean file\n' >"$UI_FIX/notes.txt"
live_implant "$UI_HELPER" "$E2E_TMP/elsewhere"

live_helper "$E2E_TMP/implant.log" "$E2E_TMP/elsewhere/implant.exe" sleep 120
implant_pid=$LIVE_PID
live_helper "$E2E_TMP/listen.log" "$UI_HELPER" listen 120
listen_pid=$LIVE_PID
live_wait "$E2E_TMP/listen.log" '^listening '
port=$(live_field "$E2E_TMP/listen.log" listening)
live_helper "$E2E_TMP/connect.log" "$UI_HELPER" connect "$port" 120
connect_pid=$LIVE_PID
live_wait "$E2E_TMP/connect.log" '^connected '
domain="c2-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n').aptsweep-e2e.org"
live_hosts_line "192.0.2.46 www.$domain"
{
  echo "$(sha256sum "$E2E_TMP/elsewhere/implant.exe" | cut -d' ' -f1);E2E.Live.Implant"
  echo "127.0.0.1:$port;E2E.Live.C2"
  echo "$domain;E2E.Live.Domain"
} >"$UI_APP/ioc/e2e-live.txt"

ui_start "/path:$(winepath -w "$UI_FIX" 2>/dev/null)"
app_pid=$E2E_PID
ui_click_start "$E2E_WID"
ui_wait_state finished 30 "the sweep"
xdotool mousemove --window "$E2E_WID" 390 150
ui_ready "after the sweep"
e2e_screenshot "$E2E_SHOTS/ui-live.png" "$E2E_WID"
# Five rows (the program, three ends of the connection, the hosts entry): drawn, not the plain list.
ui_shot "$E2E_TMP/results.png"
ui_region_colours "$E2E_TMP/results.png" 16 192 748 160 | awk '{ exit !($1 > 8) }' ||
  e2e_fail "the rows are not shown"
kill -0 "$implant_pid" 2>/dev/null || e2e_fail "the program was not running during the sweep"

e2e_click_item "$E2E_WID" 1021 7011
ui_wait_state cleaned 30 "the cleaning run"
for _ in $(seq 1 100); do kill -0 "$implant_pid" 2>/dev/null || break; sleep 0.05; done   # its end, once ended
kill -0 "$implant_pid" 2>/dev/null && e2e_fail "the running program was not ended"
[ -e "$E2E_TMP/elsewhere/implant.exe" ] && e2e_fail "the running program's file is still there"
kill -0 "$listen_pid" 2>/dev/null && kill -0 "$connect_pid" 2>/dev/null ||
  e2e_fail "cleaning ended a process of a connection row"
cmp -s "$LIVE_HOSTS" "$LIVE_HOSTS_FIXTURE" || e2e_fail "cleaning changed the hosts file"

# The rows left name no file: a second clean says so in the status line (no run starts, so no state
# line comes) and changes nothing.
xdotool mousemove --window "$E2E_WID" 390 150
ui_ready "after the cleaning run"
ui_shot "$E2E_TMP/before-second.png"
e2e_click_item "$E2E_WID" 1021 7011
xdotool mousemove --window "$E2E_WID" 390 150
ui_wait_region_change "$E2E_TMP/before-second.png" 16 40 748 140 10 ||
  e2e_fail "the status line did not change"
ui_ready "after the second clean"
e2e_screenshot "$E2E_SHOTS/ui-live-no-files.png" "$E2E_WID"
ui_shot "$E2E_TMP/after-second.png"
ui_same_region "$E2E_TMP/before-second.png" "$E2E_TMP/after-second.png" 16 192 748 170 ||
  e2e_fail "the rows changed on a clean with no file to clean"
cmp -s "$LIVE_HOSTS" "$LIVE_HOSTS_FIXTURE" || e2e_fail "the second clean changed the hosts file"

e2e_click_item "$E2E_WID" 1021 7002
e2e_wait_exit "$app_pid" 30
[ "$E2E_RC" -eq 1 ] || e2e_fail "exit code $E2E_RC after 7002, expected 1"
e2e_log "ok"
