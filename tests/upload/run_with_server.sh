#!/usr/bin/env bash
# run_with_server.sh PROGRAM [args]: runs a Windows test program under Wine (and dbgout.exe) beside a real
# collection server (collect_server.sh: nginx, the flaky, the hanging and the hostile front, a
# port nobody listens on), told about it through UPLOAD_* variables. Afterwards no output of the run (the
# program's output with its debugger lines, upload.log, the servers' logs) may hold the token.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/collect_server.sh"
mkdir -p "${UPLOAD_TMPDIR:-/tmp}"
work=$(mktemp -d "${UPLOAD_TMPDIR:-/tmp}/upload-test.XXXXXX")
trap 'cs_stop; [ -n "${UPLOAD_KEEP:-}" ] || rm -rf "$work"' EXIT
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY

token="tok-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
cs_start "$work/server" "$token" || exit 1
cs_front flaky flaky_port || exit 1
cs_front hang hang_port || exit 1
cs_front hostile hostile_port || exit 1
mkdir -p "$work/component"
export UPLOAD_TOKEN=$token UPLOAD_HTTP_PORT=$CS_HTTP_PORT UPLOAD_HTTPS_PORT=$CS_HTTPS_PORT
export UPLOAD_FLAKY_PORT=$flaky_port UPLOAD_HANG_PORT=$hang_port UPLOAD_DOWN_PORT=$(cs_free_port)
export UPLOAD_HOSTILE_PORT=$hostile_port
export UPLOAD_SERVER_ROOT=$CS_ROOT UPLOAD_ACCESS_LOG=$CS_ACCESS_LOG UPLOAD_WORK_DIR=$work/component
export UPLOAD_LOG_DIR=$CS_DIR/logs

# The program runs under dbgout.exe (beside it), which keeps its debugger output.
program=$1; shift
"$here/../../scripts/wine-run" "$(dirname "$program")/dbgout.exe" "$work/debugger.txt" "$program" "$@" \
  >"$work/output.txt" 2>&1
rc=$?
cat "$work/output.txt"
echo "debugger output: $(wc -l <"$work/debugger.txt") lines, of the component: $(grep -c '^QUploadFile: ' "$work/debugger.txt")"
if ! grep -q '^QUploadFile: .*: http 201, 1 try$' "$work/debugger.txt"; then
  echo "FAIL: no debugger line of a delivered file" >&2
  rc=1
fi
if grep -rlF --exclude=config.ini -- "$token" "$work/output.txt" "$work/debugger.txt" "$work/component" \
    "$work/server/logs"; then
  echo "FAIL: the token appears in the files above" >&2
  rc=1
fi
exit $rc
