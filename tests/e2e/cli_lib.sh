# cli_lib.sh - helpers of the console front-end's tests (cli_*.sh). Sourced, not run.
#
#   . "$(dirname "$0")/cli_lib.sh"
#   cli_init NAME            # checks the environment; TMP = a fresh folder, removed at exit
#   cli ARGS...              # runs AptSweepCli.exe (bounded); sets RC, OUT and ERR (CR dropped)
#   winpath DIR              # the Windows path of an existing folder (Z:\...)
#   fail "message"           # prints and exits 1
#
# A test that needs more at exit puts it in CLI_CLEANUP (a command line run before TMP is removed).
# Tests of the walk give their settings files [scan] live=0: the machine's running processes and
# connections are not their subject (cli_live.sh is the live step's).
set -euo pipefail
: "${APTSWEEP_OUT:?}" "${WINEPREFIX:?}"
export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
CLI_EXE=$APTSWEEP_OUT/AptSweepCli.exe
CLI_CLEANUP=:

cli_init() {
  TMP=$(mktemp -d "${E2E_TMPDIR:-${TMPDIR:-/tmp}}/$1.XXXXXX" 2>/dev/null || mktemp -d)
  trap 'eval "$CLI_CLEANUP" || true; rm -rf "$TMP"' EXIT
}

fail() { echo "FAIL: $*" >&2; exit 1; }

winpath() { local p; p=$(cd "$1" && pwd); echo "Z:${p//\//\\}"; }

cli() {
  set +e
  timeout 120 wine "$CLI_EXE" "$@" >"$TMP/out" 2>"$TMP/err" </dev/null
  RC=$?
  set -e
  OUT=$(tr -d '\r' <"$TMP/out")
  ERR=$(tr -d '\r' <"$TMP/err")
}
