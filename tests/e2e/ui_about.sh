#!/usr/bin/env bash
# The About window with real clicks: 8007 opens it over the disabled main window with both
# texts; its mail link, clicked twice, starts the mail program twice - a mailto handler of ours
# registered in the test prefix records the link - with the support address from config.ini,
# and the window stays open; 7001 closes it; opened again it shows the same texts.
# Screenshot: ui-about.png.
set -uo pipefail
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/ui_lib.sh"
e2e_init

ui_need_helper
ui_make_app "$E2E_TMP/app" 0
printf '[handle]\r\nvalue=0\r\n[ui]\r\nlink=\r\nsupport=soc-desk@corp.example\r\n[engine]\r\nfeeds=ioc\r\n' >"$UI_APP/config.ini"
printf '0000000000000000000000000000000000000000000000000000000000000000;E2E.None\n' >"$UI_APP/ioc/e2e.txt"

# The mail program: our helper, for this prefix's mailto links; the old handler comes back at exit.
key='HKLM\Software\Classes\mailto\shell\open\command'
mail_log="$E2E_TMP/mailto.log"
wine reg export 'HKLM\Software\Classes\mailto' "$(winepath -w "$E2E_TMP/mailto.reg" 2>/dev/null)" /y >/dev/null 2>&1
restore_mailto() {
  wine reg delete 'HKLM\Software\Classes\mailto' /f >/dev/null 2>&1
  [ -s "$E2E_TMP/mailto.reg" ] && wine reg import "$(winepath -w "$E2E_TMP/mailto.reg" 2>/dev/null)" >/dev/null 2>&1
}
trap 'restore_mailto; e2e_cleanup' EXIT
wine reg add "$key" /ve /f /d "\"$(winepath -w "$UI_HELPER" 2>/dev/null)\" log \"$(winepath -w "$mail_log" 2>/dev/null)\" \"%1\"" >/dev/null 2>&1 ||
  e2e_fail "cannot register the mailto handler"

ui_start
app_pid=$E2E_PID
main=$E2E_WID

open_about() {
  e2e_click_item "$main" 1021 8007
  # Generous: on a loaded two-core machine the dialog was once not there 15 s after the click.
  # Failing, the names of the visible windows say what was there instead.
  local end=$(( $(date +%s) + 45 ))
  about=
  while [ -z "$about" ] && [ "$(date +%s)" -lt "$end" ]; do
    about=$(e2e_windows '^关于 AptSweep$' | head -n 1)
    [ -n "$about" ] || sleep 0.2
  done
  if [ -z "$about" ]; then
    e2e_fail "no About window within 45 s of the click on 8007; visible windows:$(e2e_window_list)"
  fi
  E2E_WID=$main
  ui_wait_active "$about" "the About window"
  ui_ready "the About window"
}

open_about
e2e_screenshot "$E2E_SHOTS/ui-about.png" "$about"
ui_shot_of() { e2e_geometry "$1"; import -window root -crop "${W}x${H}+${X}+${Y}" +repage "$2" 2>/dev/null; }
ui_shot_of "$about" "$E2E_TMP/about1.png"
# Both text blocks are drawn (more than the background's colours there).
for block in "220 68 190 57" "220 184 210 116"; do
  set -- $block
  [ "$(ui_region_colours "$E2E_TMP/about1.png" "$@")" -gt 4 ] || e2e_fail "no text in the block at $1,$2"
done

# The main window is disabled meanwhile: its close control does nothing (the click handled by
# the time a later click on the About window has had its effect).
e2e_click "$main" 762 20

# mail_lines: lines the mail program has written.
mail_lines() { [ -f "$mail_log" ] && wc -l <"$mail_log" || echo 0; }
e2e_click_item "$about" 1022 7002
for _ in $(seq 1 200); do [ "$(mail_lines)" -ge 1 ] && break; sleep 0.05; done
kill -0 "$app_pid" 2>/dev/null || e2e_fail "the main window closed while the About window was open"
e2e_click_item "$about" 1022 7002
for _ in $(seq 1 200); do [ "$(mail_lines)" -ge 2 ] && break; sleep 0.05; done
printf 'mailto:soc-desk@corp.example\nmailto:soc-desk@corp.example\n' | diff - "$mail_log" >&2 ||
  e2e_fail "the mail link did not start the mail program twice with the support address"
xdotool getwindowname "$about" >/dev/null 2>&1 || e2e_fail "the mail link closed the About window"

# Escape does not close it; 7001 does.
e2e_key "$about" Escape
ui_ready "after Escape"
xdotool getwindowname "$about" >/dev/null 2>&1 || e2e_fail "Escape closed the About window"
e2e_click_item "$about" 1022 7001
for _ in $(seq 1 50); do xdotool getwindowname "$about" >/dev/null 2>&1 || break; sleep 0.1; done
xdotool getwindowname "$about" >/dev/null 2>&1 && e2e_fail "7001 did not close the About window"

open_about
ui_shot_of "$about" "$E2E_TMP/about2.png"
ui_same_region "$E2E_TMP/about1.png" "$E2E_TMP/about2.png" 220 68 190 57 &&
  ui_same_region "$E2E_TMP/about1.png" "$E2E_TMP/about2.png" 220 184 210 116 ||
  e2e_fail "the texts differ when the window is opened again"
e2e_click_item "$about" 1022 7001
for _ in $(seq 1 50); do xdotool getwindowname "$about" >/dev/null 2>&1 || break; sleep 0.1; done

e2e_click_item "$main" 1021 7002
e2e_wait_exit "$app_pid" 30
[ "$E2E_RC" -eq 1 ] || e2e_fail "exit code $E2E_RC after 7002, expected 1"
e2e_log "ok"
