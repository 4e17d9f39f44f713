# lib.sh - helpers for whole-program tests under Wine and Xvfb. Sourced, not run.
#
#   . "$(dirname "$0")/lib.sh"
#   e2e_init                          # checks APTSWEEP_OUT, WINEPREFIX, DISPLAY; temp folder; trap
#   e2e_start AptSweep.exe [args]     # starts a program of the output folder; sets E2E_PID
#   e2e_wait_window [regex] [s]       # waits for a window (default: the main window); sets E2E_WID
#   e2e_click "$wid" X Y              # left click at X,Y relative to the window
#   e2e_click_item "$wid" 1021 7002   # left click at the centre of a layout item
#   e2e_key "$wid" Escape             # a key press with the window focused
#   e2e_screenshot FILE [wid]         # PNG of the window (and its shadow) or the whole screen
#   e2e_wait_exit [pid] [s]           # waits for the exit; sets E2E_RC (the exit code, 0..255)
#   e2e_fail "message"                # prints, screenshots, kills what was started, exits 1
#
# Environment: APTSWEEP_OUT (output folder), WINEPREFIX, DISPLAY; optional E2E_SHOTS (folder of
# screenshots, default <out>/../screenshots), E2E_TMPDIR (parent of the test's temp folder),
# E2E_KEEP (non-empty: the temp folder, with the program's output in start.log, is kept).
#
# Safe under "set -euo pipefail". Every wait has a limit (E2E_TIMEOUT seconds by default, 30). Programs started here are killed
# at exit, by their process id only. Exit codes: Wine hands the Windows exit code to the shell
# modulo 256, so -1 reads as 255.

E2E_TIMEOUT=${E2E_TIMEOUT:-30}
E2E_PIDS=()
E2E_PID=
E2E_RC=
E2E_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
E2E_SRC=${APTSWEEP_SRC:-$(cd "$E2E_LIB_DIR/../.." && pwd)}

e2e_log() { echo "[$(date +%H:%M:%S)] $*" >&2; }

e2e_init() {
  : "${APTSWEEP_OUT:?APTSWEEP_OUT must name the output folder}"
  : "${WINEPREFIX:?WINEPREFIX must name the Wine prefix of the build}"
  : "${DISPLAY:?DISPLAY must name an X display (scripts/test starts Xvfb)}"
  export WINEDEBUG=${WINEDEBUG:--all}
  export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
  E2E_SHOTS=${E2E_SHOTS:-$APTSWEEP_OUT/../screenshots}
  mkdir -p "${E2E_TMPDIR:-${TMPDIR:-/tmp}}"
  E2E_TMP=$(mktemp -d "${E2E_TMPDIR:-${TMPDIR:-/tmp}}/aptsweep-e2e.XXXXXX")
  trap e2e_cleanup EXIT
}

e2e_cleanup() {
  local p
  for p in "${E2E_PIDS[@]}"; do
    kill -0 "$p" 2>/dev/null && kill "$p" 2>/dev/null
  done
  for p in "${E2E_PIDS[@]}"; do
    for _ in $(seq 1 20); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$p" 2>/dev/null && kill -9 "$p" 2>/dev/null
  done
  E2E_PIDS=()
  [ -n "${E2E_TMP:-}" ] && [ -z "${E2E_KEEP:-}" ] && rm -rf "$E2E_TMP"
  return 0
}

e2e_fail() {
  e2e_log "FAIL: $*"
  if [ -n "${E2E_SHOTS:-}" ]; then
    mkdir -p "$E2E_SHOTS"
    e2e_screenshot "$E2E_SHOTS/failure-$(basename "$0" .sh).png" >/dev/null 2>&1 &&
      e2e_log "screenshot: $E2E_SHOTS/failure-$(basename "$0" .sh).png"
  fi
  exit 1
}

# e2e_start EXE [args...]: EXE is a name in the output folder or a path. Output goes to
# $E2E_TMP/<pid>.log.
e2e_start() {
  local exe=$1; shift
  [ -f "$exe" ] || exe=$APTSWEEP_OUT/$exe
  [ -f "$exe" ] || e2e_fail "no such program: $exe"
  wine "$exe" "$@" >"$E2E_TMP/start.log" 2>&1 &
  E2E_PID=$!
  E2E_PIDS+=("$E2E_PID")
  e2e_log "started $(basename "$exe") $* as pid $E2E_PID"
}

# Top-level windows of the display whose title matches the regex (default: any), one id a line.
e2e_windows() {
  xdotool search --onlyvisible --name "${1:-.}" 2>/dev/null || true
}

# The visible top-level windows as " [title WxH+X+Y]" each: what a failing test saw on the screen.
e2e_window_list() {
  local w g
  for w in $(e2e_windows); do
    g=$(xdotool getwindowgeometry --shell "$w" 2>/dev/null | tr '\n' ' ')
    printf ' [%s %s]' "$(xdotool getwindowname "$w" 2>/dev/null)" \
      "$(sed -E 's/.*X=([-0-9]+) Y=([-0-9]+) WIDTH=([0-9]+) HEIGHT=([0-9]+).*/\3x\4+\1+\2/' <<<"$g")"
  done
}

# e2e_wait_window [regex] [seconds]: E2E_WID = the first visible window whose title matches;
# fails the test at the time limit or when the program has ended. (Not for $(...): it must be
# able to end the test.)
E2E_WID=
e2e_wait_window() {
  local re=${1:-^AptSweep$} limit=${2:-$E2E_TIMEOUT} end wid
  end=$(( $(date +%s) + limit ))
  while [ "$(date +%s)" -lt "$end" ]; do
    wid=$(e2e_windows "$re" | head -n 1)
    if [ -n "$wid" ] && xdotool getwindowgeometry "$wid" >/dev/null 2>&1; then
      E2E_WID=$wid; return 0
    fi
    if [ -n "$E2E_PID" ] && ! kill -0 "$E2E_PID" 2>/dev/null; then
      e2e_fail "the program ended before its window appeared ($(tail -n 3 "$E2E_TMP/start.log" 2>/dev/null))"
    fi
    sleep 0.2
  done
  e2e_fail "no window matching '$re' within ${limit}s"
}

# Sets X, Y, W, H of a window (root coordinates).
e2e_geometry() {
  eval "$(xdotool getwindowgeometry --shell "$1")"
  X=$X Y=$Y W=$WIDTH H=$HEIGHT
}

e2e_click() {
  local wid=$1 x=$2 y=$3
  xdotool mousemove --window "$wid" "$x" "$y" || e2e_fail "cannot move the pointer over $wid"
  sleep 0.15  # let the program see the pointer arrive (hover) before the press
  xdotool mousedown 1 && sleep 0.05 && xdotool mouseup 1
}

# Centre of a layout item (dialog coordinates), from the skin package's layout file.
e2e_item_center() {
  python3 "$E2E_LIB_DIR/item_pos.py" "$E2E_SRC/skin/ranvik/package/$1.xml" "$2"
}

e2e_click_item() {
  local wid=$1 layout=$2 item=$3 pos
  pos=$(e2e_item_center "$layout" "$item") || e2e_fail "no item $item in layout $layout"
  e2e_click "$wid" ${pos% *} ${pos#* }
}

e2e_key() {
  local wid=$1; shift
  # --sync waits for the focus to arrive: bounded, since a window may never take it
  timeout 5 xdotool windowfocus --sync "$wid" 2>/dev/null || xdotool windowfocus "$wid" 2>/dev/null || true
  sleep 0.1
  xdotool key --clearmodifiers "$@"
}

# e2e_screenshot FILE [wid]: the window with a margin for its shadow, or the whole screen.
e2e_screenshot() {
  local file=$1 wid=${2:-} m=8
  mkdir -p "$(dirname "$file")"
  if [ -n "$wid" ] && e2e_geometry "$wid" 2>/dev/null; then
    local x=$(( X > m ? X - m : 0 )) y=$(( Y > m ? Y - m : 0 ))
    timeout 20 import -window root -crop "$(( W + 2 * m ))x$(( H + 2 * m ))+$x+$y" +repage "$file"
  else
    timeout 20 import -window root "$file"
  fi
}

# e2e_wait_exit [pid] [seconds]: E2E_RC = exit code; fails the test at the time limit.
e2e_wait_exit() {
  local pid=${1:-$E2E_PID} limit=${2:-$E2E_TIMEOUT} end
  end=$(( $(date +%s) + limit ))
  while kill -0 "$pid" 2>/dev/null; do
    [ "$(date +%s)" -lt "$end" ] || e2e_fail "pid $pid still running after ${limit}s"
    sleep 0.1
  done
  E2E_RC=0
  wait "$pid" || E2E_RC=$?
  e2e_log "pid $pid exited with $E2E_RC"
}
