#!/usr/bin/env bash
# The shadow and the tip as a responder meets them, with real input on the display's window
# manager: the shadows stay behind their windows (the system's z-order after the start, with a tip
# up and after a click; the window's own edge pixels on the screen); resting on one row after the
# other brings a tip for every row, and no handling of the window takes over 200 ms while tips
# come and go (figures printed); a click on a check box right after a tip lands at once; a wheel
# turn with a tip up scrolls and takes the tip away; the tip of a detection with a 400-character
# path wraps and stays on the screen (screenshot ui-tip-wrapped.png).
set -uo pipefail
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/ui_lib.sh"
e2e_init

wm_check=$(xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null)
grep -q 'window id' <<<"$wm_check" ||
  e2e_fail "the display has no window manager (scripts/env.sh starts openbox; scripts/setup installs it)"

ui_make_app "$E2E_TMP/app" 0
ui_short_dir
ui_make_fixture "$UI_FIX/rows" 2000 40

# sweep_to_end FOLDER: starts the program on FOLDER and its sweep, and waits for the result page.
sweep_to_end() {
  ui_start "/path:$(winepath -w "$1" 2>/dev/null)"
  ui_stack_ok "after the start"
  ui_click_start "$E2E_WID"
  ui_wait_state finished 60 "the sweep of $1"
  e2e_geometry "$E2E_WID"
  WX=$X WY=$Y
}

sweep_to_end "$UI_FIX/rows"

# The window's own pixels at its corners: the title bar's colour at the top, the page's at the
# bottom; no shadow over them, however the window manager stacks the shadow.
import -window root "$E2E_TMP/screen.png"
for spot in "1 1 1c2a3b" "$(( 780 - 2 )) 1 1c2a3b" "1 $(( 540 - 2 )) 26384d" "$(( 780 - 2 )) $(( 540 - 2 )) 26384d"; do
  set -- $spot
  seen=$(ui_pixel "$E2E_TMP/screen.png" $(( WX + $1 )) $(( WY + $2 )))
  [ "$seen" = "$3" ] || e2e_fail "the window's pixel $1,$2 is $seen on the screen, not $3: something covers its edge"
done

# watch_start FILE SECONDS: ui_probe watch into FILE until watch_stop (or the seconds); returns
# once the probe has found the window and looks at it (its first line).
watch_start() {
  rm -f "$E2E_TMP/watch.stop"
  ui_probe watch "$2" "$(winepath -w "$E2E_TMP/watch.stop" 2>/dev/null)" >"$1" &
  probe_pid=$!
  E2E_PIDS+=("$probe_pid")
  WATCH=$1
  for _ in $(seq 1 400); do grep -q '^watch start' "$WATCH" && return 0; sleep 0.05; done
  e2e_fail "the watch did not start within 20 s: $(cat "$WATCH")"
}
watch_stop() {
  : >"$E2E_TMP/watch.stop"
  local end=$(( $(date +%s) + 10 ))
  while kill -0 "$probe_pid" 2>/dev/null; do
    [ "$(date +%s)" -lt "$end" ] || e2e_fail "the watch did not end"
    sleep 0.05
  done
  wait "$probe_pid" 2>/dev/null
}
# wait_tip TOP SINCE_MS SECONDS: waits until the watch has seen a tip shown with its top at TOP
# (screen coordinates) at or after SINCE_MS; true when it has.
wait_tip() {
  local end=$(( $(date +%s) + $3 ))
  while [ "$(date +%s)" -lt "$end" ]; do
    awk -v top="$1" -v since="$2" '$1 == "tip" && $2 == "shown" && $3 >= since && $5 == top { f = 1 } END { exit !f }' "$WATCH" && return 0
    sleep 0.05
  done
  return 1
}

# Rest on eight rows one after the other (a row is 34 px; the pointer at each row's middle), each
# until its tip is up (at most 5 s, the awk below names any row without one).
xdotool mousemove --window "$E2E_WID" 300 140
ui_ready "the pointer away from the rows"
watch_start "$E2E_TMP/watch.txt" 60
: >"$E2E_TMP/moves.txt"
for i in 0 1 2 3 4 5 6 7; do
  y=$(( 192 + 34 * i + 17 ))
  t=$(ui_now_ms)
  xdotool mousemove --window "$E2E_WID" 300 "$y"
  echo "$i $t $(( WY + y + 20 ))" >>"$E2E_TMP/moves.txt"
  wait_tip $(( WY + y + 20 )) "$t" 5 || break
done
ui_stack_ok "with a tip up"
# A click on the check box of the row under the tip, right away: it lands at once. (The list lies
# at 16,192 in the window; a row's box at 24..37 and 10..23 in the row.)
ui_shot "$E2E_TMP/before-click.png"
t_click=$(ui_now_ms)
xdotool mousemove --window "$E2E_WID" 46 $(( 192 + 34 * 7 + 17 )) click 1
ui_wait_region_change "$E2E_TMP/before-click.png" 40 $(( 192 + 34 * 7 + 10 )) 13 13 3 ||
  e2e_fail "the check box click right after a tip did not land within 3 s"
e2e_log "check box redrawn $(( $(ui_now_ms) - t_click )) ms after the click (screenshots included)"
ui_ready "after the click on the check box"
ui_stack_ok "after a click"
# A wheel turn with a tip up: the rows move and the tip goes.
t=$(ui_now_ms)
xdotool mousemove --window "$E2E_WID" 300 $(( 192 + 34 * 2 + 17 ))
wait_tip $(( WY + 192 + 34 * 2 + 17 + 20 )) "$t" 5 || e2e_fail "no tip over row 2 before the wheel turn"
ui_ready "the tip over row 2"
ui_shot "$E2E_TMP/before-wheel.png"
t_wheel=$(ui_now_ms)
xdotool click 5
ui_wait_region_change "$E2E_TMP/before-wheel.png" 16 192 700 100 5 ||
  e2e_fail "the wheel with a tip up did not scroll the rows"
# The tip goes within the watch (the awk below says how long after the turn).
for _ in $(seq 1 60); do
  awk -v t="$t_wheel" '$1 == "tip" && $2 == "hidden" && $3 >= t { f = 1 } END { exit !f }' "$WATCH" && break
  sleep 0.05
done
watch_stop

# A tip for every row rested on, and how long after the pointer arrived.
report=$(awk '
  FNR == NR { at[$1] = $2; top[$1] = $3; n = $1 + 1; next }
  $1 == "tip" && $2 == "shown" { shown[++m] = $3; stop[m] = $5 }
  $1 == "tip" && $2 == "hidden" { hidden[++h] = $3 }
  $1 == "gap" && $2 == "max" { gapmax = $3 }
  $1 == "gaps" { over = $4 }
  END {
    missing = ""; worst = 0
    for (i = 0; i < n; i++) {
      found = 0
      for (j = 1; j <= m; j++) if (stop[j] == top[i] && shown[j] >= at[i] && (i == n - 1 || shown[j] < at[i + 1])) { found = shown[j] - at[i]; break }
      if (!found) missing = missing " " i; else { if (found > worst) worst = found; list = list " " found }
    }
    wheel_hide = 0
    for (j = 1; j <= h; j++) if (hidden[j] >= wheel) { wheel_hide = hidden[j] - wheel; break }
    printf "rows=%d missing=%s delays_ms=%s worst=%d gap_max_ms=%s gaps_over_200=%s wheel_hide_ms=%d\n", n, (missing == "" ? "none" : missing), list, worst, gapmax, over, wheel_hide
  }' wheel="$t_wheel" "$E2E_TMP/moves.txt" "$E2E_TMP/watch.txt")
e2e_log "tips: $report"
case "$report" in *"missing=none"*) ;; *) cat "$E2E_TMP/watch.txt" >&2; e2e_fail "a row rested on showed no tip: $report" ;; esac
case "$report" in *"gaps_over_200=0 "*) ;; *) cat "$E2E_TMP/watch.txt" >&2; e2e_fail "the window took over 200 ms to answer: $report" ;; esac
case "$report" in *"wheel_hide_ms=0") e2e_fail "the tip stayed up after the wheel turn: $report" ;; esac

e2e_click_item "$E2E_WID" 1021 7002
e2e_wait_exit "$E2E_PID" 30

# The tip of a detection with a 400-character path: wrapped, and all of it on the screen.
long="$UI_FIX/long"
mkdir -p "$long"
fix_win=$(winepath -w "$long" 2>/dev/null)
seg=$(printf 'evidence-of-a-long-folder-name-%s' 0123456789abcdef0123456789)
dir=$long
while [ $(( ${#fix_win} + (${#dir} - ${#long}) + 12 )) -lt 400 ]; do dir="$dir/$seg"; done
mkdir -p "$dir"
printf 'long path implant\n' >"$dir/implant.bin"
printf '%s;E2E.LongPath\n' "$(sha256sum "$dir/implant.bin" | cut -d' ' -f1)" >>"$UI_APP/ioc/e2e-hashes.txt"
sweep_to_end "$long"
xdotool mousemove --window "$E2E_WID" 300 140
ui_ready "the pointer away from the rows"
watch_start "$E2E_TMP/watch-long.txt" 20
t=$(ui_now_ms)
xdotool mousemove --window "$E2E_WID" 300 209
for _ in $(seq 1 100); do
  awk -v since="$t" '$1 == "tip" && $2 == "shown" && $3 >= since { f = 1 } END { exit !f }' "$WATCH" && break
  sleep 0.05
done
ui_ready "the tip of the long path"
import -window root "$E2E_SHOTS/ui-tip-wrapped.png"
watch_stop
read -r _ _ _ l t r b < <(grep '^tip shown' "$E2E_TMP/watch-long.txt" | tail -n 1)
[ -n "${b:-}" ] || e2e_fail "no tip for the long path"
eval "$(xdotool getdisplaygeometry --shell)"
e2e_log "wrapped tip: $l,$t - $r,$b on a ${WIDTH}x${HEIGHT} screen"
[ "$l" -ge 0 ] && [ "$t" -ge 0 ] && [ "$r" -le "$WIDTH" ] && [ "$b" -le "$HEIGHT" ] ||
  e2e_fail "the tip ($l,$t - $r,$b) runs off the ${WIDTH}x${HEIGHT} screen"
[ $(( b - t )) -gt 30 ] || e2e_fail "the tip of a 400-character path is one line high ($l,$t - $r,$b)"
e2e_click_item "$E2E_WID" 1021 7002
e2e_wait_exit "$E2E_PID" 30
[ "$E2E_RC" -eq 1 ] || e2e_fail "exit code $E2E_RC after 7002, expected 1"
e2e_log "ok"
