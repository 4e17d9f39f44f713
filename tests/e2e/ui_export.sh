#!/usr/bin/env bash
# Export in the export edition under the Chinese ANSI code page (936), with real clicks through
# the export window and the system folder browser: three of five rows checked give exactly three
# CR LF lines in GBK (a Chinese path), without and then with copies (a second export replaces the
# log and an earlier copy), a drive's root as the folder with a copy that fails (the success box
# gains its second line), and the errors: the log held open by another program, a folder that has
# vanished - the window stays open and nothing is lost. Each export after the first finds the same
# three checked rows: exporting changes no row. Screenshots: ui-export.png (the export window),
# ui-export-copy-failed.png (the success box with its second line).
set -uo pipefail
export LC_ALL=zh_CN.UTF-8
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/ui_lib.sh"
e2e_init

ui_need_helper
ui_make_app "$E2E_TMP/app" 0
ui_short_dir
# The drive root: C:, the test prefix's own drive (inside the build folder).
croot="$WINEPREFIX/drive_c"
[ -e "$croot/ExportDanger.log" ] || [ -e "$croot/APTExportFile" ] && e2e_fail "an export is already in $croot"
trap 'e2e_cleanup; rm -rf "$croot/ExportDanger.log" "$croot/APTExportFile" "$UI_FIX"' EXIT
mkdir -p "$UI_FIX/样本/子目录" "$UI_FIX/exp1" "$UI_FIX/exp2"
python3 - "$UI_FIX" "$UI_APP/ioc/e2e-export.txt" <<'PY'
import hashlib, os, sys
root, feed = sys.argv[1], sys.argv[2]
lines = []
for i, rel in enumerate(["样本/甲.exe", "样本/乙.dll", "样本/子目录/丙.bin", "样本/丁.txt", "样本/戊.dat"]):
    data = ("export sample %d\n" % i).encode()
    open(os.path.join(root, rel), "wb").write(data)
    lines.append("%s;E2E.Export.%d" % (hashlib.sha256(data).hexdigest(), i))
for rel in ["样本/说明.txt", "样本/子目录/clean.bin"]:
    open(os.path.join(root, rel), "wb").write(b"clean\n")
open(feed, "w").write("\n".join(lines) + "\n")
PY
fix_win=$(winepath -w "$UI_FIX" 2>/dev/null)
mapfile -t rows < <(wine "$UI_HELPER" walk "$fix_win" 2>/dev/null | tr -d '\r' | grep -v -e '说明' -e 'clean\.bin')
[ "${#rows[@]}" -eq 5 ] || e2e_fail "walk order: ${rows[*]}"

# expected_log FILE ROW...: the log the checked rows give, in GBK with CR LF.
expected_log() {
  local out=$1; shift
  python3 - "$out" "$UI_FIX" "$@" <<'PY'
import hashlib, sys
out, root, paths = sys.argv[1], sys.argv[2], sys.argv[3:]
names = {}
for i in range(5):
    names[hashlib.sha256(("export sample %d\n" % i).encode()).hexdigest()] = "E2E.Export.%d" % i
data = b""
for p in paths:
    unix = "/" + p[3:].replace("\\", "/")
    threat = names[hashlib.sha256(open(unix, "rb").read()).hexdigest()]
    data += ("检测到威胁，文件路径【%s】，病毒名【%s】" % (p, threat)).encode("gbk") + b"\r\n"
open(out, "wb").write(data)
PY
}
unix_of() { local p=${1:3}; echo "/${p//\\//}"; }
copy_of() { local p=${2:3}; echo "$1/APTExportFile/Z/${p//\\//}"; }   # Z: is the Unix root

# key_text TEXT: types TEXT into the focused control with one key event a character.
key_text() {
  local s=$1 i c keys=()
  for (( i = 0; i < ${#s}; i++ )); do
    c=${s:i:1}
    case "$c" in
      .) keys+=(period) ;; -) keys+=(minus) ;; _) keys+=(underscore) ;; "(") keys+=(parenleft) ;;
      [A-Z]) keys+=("${c,,}") ;; *) keys+=("$c") ;;
    esac
  done
  xdotool key "${keys[@]}"
}

# tree WHAT [ARG]: waits until the folder browser's selected item is as asked (ui_probe tree: the
# root, moved off item ARG, open with its children listed, named ARG); TREE_ITEM is what the probe
# saw ("item HANDLE EXPANDED CHILDREN TEXT"). The tree expands, and searches by typed letters,
# only once it has filled a folder, which can take a moment.
tree() {
  TREE_ITEM=$(timeout 30 wine "$UI_PROBE_EXE" tree "$@" 2>&1) || { TREE_FAILED=$TREE_ITEM; return 1; }
}
tree_must() { tree "$@" || e2e_fail "the folder browser did not come to '$*': $TREE_FAILED"; }
tree_handle() { set -- $TREE_ITEM; echo "$2"; }

# browse ITEM: clicks the export window's ITEM that opens the folder browser, and waits until the
# window has taken the click (its debugger line "CExportLogDlg OnMouseLeave"); a click that did
# not reach it within 10 s is given once more.
browse() {
  local before end try
  before=$(grep -c 'CExportLogDlg OnMouseLeave' "$UI_DBG")
  for try in 1 2; do
    e2e_click_item "$exp" 1023 "$1"
    end=$(( $(date +%s) + 10 ))
    while [ "$(date +%s)" -lt "$end" ]; do
      [ "$(grep -c 'CExportLogDlg OnMouseLeave' "$UI_DBG")" -gt "$before" ] && return 0
      sleep 0.1
    done
    e2e_log "the click on item $1 did not reach the export window within 10 s (try $try)"
  done
  e2e_fail "the export window did not take two clicks on item $1; the program's windows: $(timeout 20 wine "$UI_PROBE_EXE" zorder 2>&1 | tr '\n' ';')"
}

# pick_folder ITEM...: in the folder browser that the export window opened, selects the tree item
# "/" (the Unix root, first below the desktop), or with "drive" the item of C: (the first below
# the computer, which is the last below the desktop), then each named folder below, and OK.
pick_folder() {
  local bff part typed_ms=0
  # Generous: the system's folder browser can take long to appear on a loaded two-core machine.
  # Failing, the program's windows say what was there instead.
  local end=$(( $(date +%s) + 45 ))
  bff=
  while [ -z "$bff" ] && [ "$(date +%s)" -lt "$end" ]; do
    bff=$(e2e_windows '文件夹|Folder' | head -n 1)
    [ -n "$bff" ] || sleep 0.2
  done
  [ -n "$bff" ] || e2e_fail "no folder browser within 45 s ($(grep -c 'CExportLogDlg OnMouseLeave' "$UI_DBG") browse lines on the debugger output; last lines: $(tail -n 5 "$UI_DBG" | tr '\n' ';')); the program's windows: $(timeout 20 wine "$UI_PROBE_EXE" zorder 2>&1 | tr '\n' ';')"
  # Keys go to the X focus, which Xvfb without a window manager does not move by itself; the
  # click gives the tree the focus (a first click on the window may do no more than that, hence
  # the second try).
  for try in 1 2; do
    timeout 5 xdotool windowfocus --sync "$bff" 2>/dev/null || xdotool windowfocus "$bff"
    xdotool mousemove --window "$bff" 160 250 click 1
    xdotool key Home   # the desktop, whatever the click selected
    tree root && break
    [ "$try" = 2 ] && e2e_fail "the folder browser did not select its root: $TREE_FAILED"
  done
  if [ "$1" = drive ]; then
    shift
    xdotool key End; tree_must moved "$(tree_handle)"
    xdotool key Right; tree_must open
    xdotool key Down; tree_must moved "$(tree_handle)"
  else
    xdotool key Down; tree_must moved "$(tree_handle)"
  fi
  for part in "$@"; do
    xdotool key Right; tree_must open
    # Letters typed within a moment of the last ones (Wine's tree: 450 ms) extend its search
    # instead of starting a new one.
    while [ $(( $(ui_now_ms) - typed_ms )) -lt 600 ]; do sleep 0.05; done
    key_text "$part"; tree_must is "$part"
    typed_ms=$(ui_now_ms)
  done
  xdotool key Return
  for _ in $(seq 1 100); do xdotool getwindowname "$bff" >/dev/null 2>&1 || break; sleep 0.05; done
  E2E_WID=$main
}

# answer_box CAPTION SHOT: waits for the message box, keeps its picture in SHOT, presses Enter.
answer_box() {
  local box
  e2e_wait_window "^$1\$" 15; box=$E2E_WID
  ui_ready "the message box $1"
  import -window "$box" "$2" 2>/dev/null
  e2e_key "$box" Return
  for _ in $(seq 1 50); do xdotool getwindowname "$box" >/dev/null 2>&1 || break; sleep 0.1; done
  E2E_WID=$main
}

# close_explorer TITLE: Explorer shows the log's folder; its window is closed again.
close_explorer() {
  local ex
  e2e_wait_window "^$1\$" 20; ex=$E2E_WID
  xdotool mousemove --window "$ex" 300 5 click 1
  sleep 0.3
  xdotool key alt+F4
  for _ in $(seq 1 50); do xdotool getwindowname "$ex" >/dev/null 2>&1 || break; sleep 0.1; done
  E2E_WID=$main
}

# export_window: waits for the export window, until the window manager has made it active and it
# is drawn (a click on it before then may find no item under it).
export_window() {
  e2e_wait_window '^导出检测结果$' 15; exp=$E2E_WID; E2E_WID=$main
  ui_wait_active "$exp" "the export window"
  ui_ready "the export window"
}
gone() { for _ in $(seq 1 50); do xdotool getwindowname "$1" >/dev/null 2>&1 || return 0; sleep 0.1; done; return 1; }
fix_tail=${UI_FIX#/tmp/}

ui_start "/path:$fix_win"
app_pid=$E2E_PID
main=$E2E_WID
ui_click_start "$main"
ui_wait_state finished 30 "the sweep"
# Rows 1 and 3 unchecked by hand: rows 0, 2 and 4 are exported.
for i in 1 3; do e2e_click "$main" 46 $(( 209 + 34 * i )); done
checked=("${rows[0]}" "${rows[2]}" "${rows[4]}")

# 1. Without copies into exp1.
e2e_click_item "$main" 1021 7009
export_window
browse 7010
pick_folder tmp "$fix_tail" exp1
ui_ready "the export window with its folder"
e2e_screenshot "$E2E_SHOTS/ui-export.png" "$exp"
e2e_click_item "$exp" 1023 7011
answer_box 成功 "$E2E_TMP/box.png"
close_explorer exp1
gone "$exp" || e2e_fail "the export window stayed open after an export"
expected_log "$E2E_TMP/expected.log" "${checked[@]}"
cmp "$E2E_TMP/expected.log" "$UI_FIX/exp1/ExportDanger.log" ||
  e2e_fail "log: $(od -c "$UI_FIX/exp1/ExportDanger.log" | head -5)"
[ -e "$UI_FIX/exp1/APTExportFile" ] && e2e_fail "copies were made with the check box unchecked"

# 2. Again into exp1, with copies: the log is replaced, an earlier copy too.
printf 'an earlier log that is longer than the new one will be, and then some more\n%.0s' 1 2 3 4 5 6 7 8 >"$UI_FIX/exp1/ExportDanger.log"
mkdir -p "$(dirname "$(copy_of "$UI_FIX/exp1" "${checked[0]}")")"
printf 'an earlier copy\n' >"$(copy_of "$UI_FIX/exp1" "${checked[0]}")"
e2e_click_item "$main" 1021 7009
export_window
browse 8003
pick_folder tmp "$fix_tail" exp1
e2e_click_item "$exp" 1023 7004
e2e_click_item "$exp" 1023 8002
answer_box 成功 "$E2E_TMP/box-one-line.png"
close_explorer exp1
cmp "$E2E_TMP/expected.log" "$UI_FIX/exp1/ExportDanger.log" || e2e_fail "the second export did not replace the log"
for p in "${checked[@]}"; do
  cmp "$(unix_of "$p")" "$(copy_of "$UI_FIX/exp1" "$p")" || e2e_fail "no true copy of $p"
done
[ "$(find "$UI_FIX/exp1/APTExportFile" -type f | wc -l)" -eq 3 ] || e2e_fail "copies of unchecked rows were made"

# 3. A drive's root (C:), with copies; one checked file has vanished since the sweep.
rm -f "$(unix_of "${checked[2]}")"
e2e_click_item "$main" 1021 7009
export_window
browse 7010
pick_folder drive
e2e_click_item "$exp" 1023 7004
e2e_click_item "$exp" 1023 7011
answer_box 成功 "$E2E_SHOTS/ui-export-copy-failed.png"
compare -metric AE "$E2E_SHOTS/ui-export-copy-failed.png" "$E2E_TMP/box-one-line.png" null: 2>/dev/null &&
  e2e_fail "the success box has no second line for the copy that failed"
close_explorer '.*\(C:\)'
cmp "$E2E_TMP/expected.log" "$croot/ExportDanger.log" || e2e_fail "no log in the drive's root"
cmp "$(unix_of "${checked[0]}")" "$(copy_of "$croot" "${checked[0]}")" || e2e_fail "no copy under C:\\APTExportFile"
[ -e "$(copy_of "$croot" "${checked[2]}")" ] && e2e_fail "a copy of the vanished file exists"

# 4. Errors, the window staying open: the log held open without sharing, then a vanished folder.
wine "$UI_HELPER" hold "$(winepath -w "$UI_FIX/exp1/ExportDanger.log" 2>/dev/null)" 60 >"$E2E_TMP/hold.log" 2>&1 &
holder=$!; E2E_PIDS+=("$holder")
for _ in $(seq 1 100); do grep -q held "$E2E_TMP/hold.log" 2>/dev/null && break; sleep 0.1; done
grep -q held "$E2E_TMP/hold.log" || e2e_fail "the holder did not open the log"
e2e_click_item "$main" 1021 7009
export_window
browse 7010
pick_folder tmp "$fix_tail" exp1
e2e_click_item "$exp" 1023 7011
answer_box 错误 "$E2E_TMP/box.png"
xdotool getwindowname "$exp" >/dev/null 2>&1 || e2e_fail "the export window closed after a failed log"
kill "$holder"; wait "$holder" 2>/dev/null
cmp "$E2E_TMP/expected.log" "$UI_FIX/exp1/ExportDanger.log" || e2e_fail "the failed export changed the earlier log"
browse 7010
pick_folder tmp "$fix_tail" exp2
rmdir "$UI_FIX/exp2"
e2e_click_item "$exp" 1023 7011
answer_box 提示 "$E2E_TMP/box.png"
xdotool getwindowname "$exp" >/dev/null 2>&1 || e2e_fail "the export window closed when the folder was gone"
e2e_click_item "$exp" 1023 7001
gone "$exp" || e2e_fail "7001 did not close the export window"

e2e_click_item "$main" 1021 7002
e2e_wait_exit "$app_pid" 30
[ "$E2E_RC" -eq 1 ] || e2e_fail "exit code $E2E_RC after 7002, expected 1"
e2e_log "ok"
