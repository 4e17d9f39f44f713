# Shared by scripts/test and scripts/run: build folders, Wine prefix, a private X display.
# Sourced, not run.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${APTSWEEP_BUILD:-$ROOT/build}
NATIVE=$BUILD/native
OUT=$BUILD/out
JOBS=${JOBS:-$(nproc)}
export WINEPREFIX=$BUILD/wineprefix
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

# True when scripts/setup has something to install (it checks every package it would install).
need_setup() { ! "$ROOT/scripts/setup" --check; }

build_all() {
  # The native build first: the engine's core tests and fuzz targets, which the cross build's
  # tests run.
  cmake -S "$ROOT" -B "$NATIVE" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >"$BUILD/native-configure.log" 2>&1 ||
    { cat "$BUILD/native-configure.log"; return 1; }
  cmake --build "$NATIVE" -j "$JOBS" >"$BUILD/native-build.log" 2>&1 ||
    { tail -n 60 "$BUILD/native-build.log"; return 1; }
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw32.cmake" \
    -DAPTSWEEP_NATIVE_BIN="$NATIVE/bin" >"$BUILD/configure.log" 2>&1 ||
    { cat "$BUILD/configure.log"; return 1; }
  cmake --build "$BUILD" -j "$JOBS" >"$BUILD/build.log" 2>&1 ||
    { local errors; errors=$(grep -E 'error|Error' "$BUILD/build.log" || true)
      [ -z "$errors" ] || head -n 40 <<<"$errors"; tail -n 20 "$BUILD/build.log"; return 1; }
}

wine_up() {
  mkdir -p "$WINEPREFIX"
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    # wineboot may report failure on a first start and still leave a usable prefix.
    wineboot -i >"$BUILD/wineboot.log" 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
  fi
  [ -f "$WINEPREFIX/system.reg" ] || { echo "the Wine prefix $WINEPREFIX could not be created:" >&2; tail -n 20 "$BUILD/wineboot.log" >&2; return 1; }
  wineserver -p >/dev/null 2>&1 || true
}

wine_down() { wineserver -k >/dev/null 2>&1 || true; }

XVFB_PID=
WM_PID=
# xvfb_up: a private X display (DISPLAY is exported) with a small window manager on it, as users'
# desktops have one. Without any, Wine waits up to 2 s for one each time it hides a window that
# was active (the results list's tip, a message box).
xvfb_up() {
  local n
  for n in $(seq 90 140); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    XVFB_PID=$!
    for _ in $(seq 1 50); do
      [ -e "/tmp/.X11-unix/X$n" ] && { export DISPLAY=":$n"; wm_up; return 0; }
      kill -0 "$XVFB_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill "$XVFB_PID" 2>/dev/null; XVFB_PID=
  done
  echo "no free X display for Xvfb" >&2; return 1
}

# wm_up: openbox on $DISPLAY, ready once it has announced itself on the root window (at most 5 s).
# The display stays usable without it: window tests then meet Wine's waits and say so.
wm_up() {
  command -v openbox >/dev/null 2>&1 || { echo "no openbox (scripts/setup installs it): the display has no window manager" >&2; return 0; }
  openbox --sm-disable >/dev/null 2>&1 </dev/null &
  WM_PID=$!
  local check
  for _ in $(seq 1 50); do
    check=$(xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null || true)
    grep -q 'window id' <<<"$check" && return 0
    kill -0 "$WM_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "openbox did not start on $DISPLAY: the display has no window manager" >&2
  kill "$WM_PID" 2>/dev/null; WM_PID=
  return 0
}

xvfb_down() {
  [ -n "$WM_PID" ] && kill "$WM_PID" 2>/dev/null; WM_PID=
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null; XVFB_PID=
}
