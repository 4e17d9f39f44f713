# ui_lib.sh - helpers of the main-window tests (ui_*.sh). Sourced after lib.sh.

# ui_make_app DIR HANDLE_MODE [SCAN_LINES]: a program folder beside the output folder's components,
# with its own config.ini and a feed folder "ioc" (filled by ui_make_fixture). Its [scan] section
# holds SCAN_LINES (CR LF ends), by default live=0: the walk alone, as the machine's running
# processes and connections are not the subject of most window tests.
ui_make_app() {
  local dir=$1 mode=$2 scan=${3:-'live=0\r\n'} f
  mkdir -p "$dir/ioc"
  for f in "$APTSWEEP_OUT"/*; do
    case "$(basename "$f")" in config.ini|ioc|AptSweep.exe) ;; *) ln -s "$f" "$dir/" ;; esac
  done
  cp "$APTSWEEP_OUT/AptSweep.exe" "$dir/"
  printf "[handle]\r\nvalue=%s\r\n[ui]\r\nlink=\r\n[scan]\r\n$scan[engine]\r\nfeeds=ioc\r\n" "$mode" \
    >"$dir/config.ini"
  UI_APP=$dir
}

# ui_make_fixture DIR FILES BAD: FILES small files in folders of 1,000; the first BAD of them
# (in walk order: folder d000) have contents whose SHA-256 is in the feed.
ui_make_fixture() {
  local dir=$1 n=$2 bad=$3
  python3 - "$dir" "$n" "$bad" "$UI_APP/ioc/e2e-hashes.txt" <<'PY'
import hashlib, os, sys
root, n, bad, feed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
lines = []
for i in range(n):
    d = os.path.join(root, "d%03d" % (i // 1000))
    os.makedirs(d, exist_ok=True)
    data = (("implant sample %d\n" % i) if i < bad else ("clean file %d %s\n" % (i, root))).encode()
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as fh:
        fh.write(data)
    if i < bad:
        lines.append("%s;E2E.Implant.%d" % (hashlib.sha256(data).hexdigest(), i))
if lines:
    with open(feed, "a") as fh:
        fh.write("\n".join(lines) + "\n")
PY
}

# UI_FIX: a fixture folder with a short path (rows then show their whole text), removed at exit.
ui_short_dir() {
  UI_FIX=$(mktemp -d /tmp/asw.XXXXXX)
  trap 'e2e_cleanup; rm -rf "$UI_FIX"' EXIT
}

# A PNG of the main window's client area (no shadow margin).
ui_shot() {
  e2e_geometry "$E2E_WID"
  import -window root -crop "${W}x${H}+${X}+${Y}" +repage "$1" 2>/dev/null
}

# ui_same_region A B X Y W H: true when both pictures are the same in that rectangle.
ui_same_region() {
  local a=$1 b=$2 x=$3 y=$4 w=$5 h=$6 diff
  convert "$a" -crop "${w}x${h}+${x}+${y}" +repage "$E2E_TMP/cmp-a.png" || return 2
  convert "$b" -crop "${w}x${h}+${x}+${y}" +repage "$E2E_TMP/cmp-b.png" || return 2
  diff=$(compare -metric AE "$E2E_TMP/cmp-a.png" "$E2E_TMP/cmp-b.png" null: 2>&1)
  diff=${diff%% *}
  [ "$diff" = 0 ]
}

# ui_wait_region_change REF X Y W H SECONDS: waits until the window differs from REF there.
ui_wait_region_change() {
  local ref=$1 x=$2 y=$3 w=$4 h=$5 limit=$6 end
  end=$(( $(date +%s) + limit ))
  while [ "$(date +%s)" -lt "$end" ]; do
    ui_shot "$E2E_TMP/wait.png"
    ui_same_region "$ref" "$E2E_TMP/wait.png" "$x" "$y" "$w" "$h" || return 0
    sleep 0.3
  done
  return 1
}

# ui_wait_region_same REF X Y W H SECONDS: waits until the window equals REF there.
ui_wait_region_same() {
  local ref=$1 x=$2 y=$3 w=$4 h=$5 limit=$6 end
  end=$(( $(date +%s) + limit ))
  while [ "$(date +%s)" -lt "$end" ]; do
    ui_shot "$E2E_TMP/wait.png"
    ui_same_region "$ref" "$E2E_TMP/wait.png" "$x" "$y" "$w" "$h" && return 0
    sleep 0.3
  done
  return 1
}

# Number of distinct colours in a rectangle.
ui_region_colours() { convert "$1" -crop "${4}x${5}+${2}+${3}" +repage -format %k info:; }

# ui_need_helper: sets UI_HELPER to the helper program of the whole-program tests
# (tests/e2e/probe/e2e_probe.cpp), and fails the test at once when it has not been built.
ui_need_helper() {
  UI_HELPER=${APTSWEEP_TEST_BIN:-$APTSWEEP_OUT/../testbin}/e2e_probe.exe
  [ -f "$UI_HELPER" ] || e2e_fail "no helper program at $UI_HELPER"
}

# ui_probe ARGS...: the probe of the window tests (tests/e2e/probe/ui_probe.cpp) under Wine.
UI_PROBE_EXE=${E2E_PROBE:-${APTSWEEP_TEST_BIN:-$APTSWEEP_OUT/../testbin}/ui_probe.exe}
ui_probe() { wine "$UI_PROBE_EXE" "$@" 2>/dev/null; }

# ui_stack_ok WHAT: the program's shadows lie behind their windows in the system's z-order.
ui_stack_ok() {
  local out
  out=$(timeout 20 wine "$UI_PROBE_EXE" zorder 2>&1) ||
    e2e_fail "$1: $(printf '%s' "$out" | tr '\n' ' ')"
  e2e_log "$1: $(printf '%s' "$out" | tail -n 1)"
}

# ui_pixel FILE X Y: the colour of one pixel as rrggbb.
ui_pixel() { convert "$1" -format "%[hex:p{$2,$3}]" info: 2>/dev/null | cut -c1-6 | tr 'A-F' 'a-f'; }

# Clock in ms, as the probe prints it.
ui_now_ms() { date +%s%3N; }

# The program's debugger lines: ui_start runs it under dbgout.exe (tests/tools), which appends
# them to UI_DBG as UTF-8 lines. The window writes "AptSweep: state S" each time it shows the sweep
# in another state S (idle, scanning, finished, reporting, reported, cleaned); the tests wait on
# those lines, not on the picture or on the clock.
UI_DBGOUT=${APTSWEEP_TEST_BIN:-$APTSWEEP_OUT/../testbin}/dbgout.exe
UI_DBG=
UI_MARK=0   # lines of UI_DBG already looked at by ui_wait_state

# ui_start [ARGS...]: starts AptSweep.exe of UI_APP (default: the output folder) under dbgout.exe
# and waits until its main window is there, drawn and answering. E2E_PID is dbgout's process,
# which ends with the program's exit code.
ui_start() {
  [ -f "$UI_DBGOUT" ] || e2e_fail "no $UI_DBGOUT (built with the tests)"
  UI_DBG=${UI_DBG:-$E2E_TMP/debugger.txt}
  touch "$UI_DBG"
  UI_MARK=$(wc -l <"$UI_DBG")
  e2e_start "$UI_DBGOUT" "$UI_DBG" "${UI_APP:-$APTSWEEP_OUT}/AptSweep.exe" "$@"
  e2e_wait_window AptSweep
  ui_wait_active "$E2E_WID" "the main window"
  ui_ready "after the start"
}

# ui_wait_active WID WHAT: waits until the window manager has made WID the active window: it has
# placed the new window and given it the focus, so a click lands where the layout says (at most
# 20 s). Fails naming WHAT and the window that was active instead.
ui_wait_active() {
  local wid=$1 end active=
  end=$(( $(date +%s) + 20 ))
  while [ "$(date +%s)" -lt "$end" ]; do
    active=$(xdotool getactivewindow 2>/dev/null)
    [ "$active" = "$wid" ] && return 0
    sleep 0.05
  done
  e2e_fail "$2 ($wid) did not become the active window within 20 s; active: ${active:-none} [$(xdotool getwindowname "$active" 2>/dev/null)]"
}

# ui_ready WHAT: waits until the program's windows have nothing left to paint and its window
# thread answers (ui_probe ready, at most 20 s); fails the test naming WHAT otherwise.
ui_ready() {
  local out
  out=$(timeout 40 wine "$UI_PROBE_EXE" ready 2>&1) || e2e_fail "$1: $(printf '%s' "$out" | tr '\n' ' ')"
}

# ui_wait_state STATE [SECONDS] [WHAT]: waits for the next "AptSweep: state STATE" line after the
# ones already waited for (earlier states in between are passed over), then for the window to be
# drawn. Fails naming what was awaited and the states that came instead.
ui_wait_state() {
  local want="AptSweep: state $1" limit=${2:-$E2E_TIMEOUT} what=${3:-} end n seen
  end=$(( $(date +%s) + limit ))
  while :; do
    n=$(awk -v from="$UI_MARK" -v want="$want" 'NR > from && $0 == want { print NR; exit }' "$UI_DBG" 2>/dev/null)
    if [ -n "$n" ]; then
      UI_MARK=$n
      ui_ready "${what:-state $1}"
      return 0
    fi
    [ "$(date +%s)" -lt "$end" ] || break
    kill -0 "$E2E_PID" 2>/dev/null || { end=0; break; }
    sleep 0.05
  done
  seen=$(awk -v from="$UI_MARK" 'NR > from && /^AptSweep: state / { printf "%s%s", sep, $3; sep = ", " }' "$UI_DBG")
  e2e_log "the debugger output's last lines: $(tail -n 5 "$UI_DBG" | tr '\n' '|')"
  e2e_log "visible windows:$(e2e_window_list)"
  [ "$end" = 0 ] && e2e_fail "${what:+$what: }the program ended without \"$want\" (states since the last one awaited: ${seen:-none})"
  e2e_fail "${what:+$what: }no \"$want\" on the debugger output within ${limit}s (states since the last one awaited: ${seen:-none})"
}

# ui_click_start WID: a click on the start page's start control (7003). Wine has been seen to lose
# a click now and then on a loaded machine (the window thread never got it). The window writes its
# state line within the click's own handling, so when none comes within 10 s the click is logged
# as lost, with what was on the screen, and given once more. The state line is left for the test's
# own ui_wait_state.
ui_click_start() {
  local wid=$1 end
  e2e_click_item "$wid" 1021 7003
  end=$(( $(date +%s) + 10 ))
  while [ "$(date +%s)" -lt "$end" ]; do
    awk -v from="$UI_MARK" 'NR > from && /^AptSweep: state / { found = 1; exit } END { exit !found }' \
      "$UI_DBG" 2>/dev/null && return 0
    kill -0 "$E2E_PID" 2>/dev/null || return 0
    sleep 0.05
  done
  e2e_log "no state line 10 s after the click on 7003: clicking again; visible windows:$(e2e_window_list)"
  e2e_click_item "$wid" 1021 7003
}

# ui_wait_still X Y W H SECONDS: waits until two pictures of the window in a row, with the window
# thread through its loop between them, are the same there; the later one is left in still.png.
ui_wait_still() {
  local x=$1 y=$2 w=$3 h=$4 limit=$5 end
  end=$(( $(date +%s) + limit ))
  ui_shot "$E2E_TMP/still.png"
  while [ "$(date +%s)" -lt "$end" ]; do
    mv "$E2E_TMP/still.png" "$E2E_TMP/still-prev.png"
    ui_ready "waiting for the picture to stand still"
    ui_shot "$E2E_TMP/still.png"
    ui_same_region "$E2E_TMP/still-prev.png" "$E2E_TMP/still.png" "$x" "$y" "$w" "$h" && return 0
  done
  return 1
}
